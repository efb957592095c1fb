#ifndef SQLITEEVENTSTORE_H
#define SQLITEEVENTSTORE_H

// The embedded engine: one SQLite file in WAL mode. One writer connection, used by the writer
// thread only; a pool of query-only connections for the questions, which read a committed
// snapshot while the writer goes on.

#include "eventstore.h"
#include "sqliteconnection.h"
#include "sqlitereaderpool.h"

#include <QString>

#include <memory>
#include <vector>

class SqliteEventStore : public EventStore
{
public:
    struct Options
    {
        QString path;
        bool fullSync = true; // synchronous = FULL, else NORMAL
        bool readOnly = false; // an existing store, for questions only
        int busyTimeoutMs = 1000; // how long a write waits for another writer's lock
    };

    // Makes the file (mode 0600, its folder 0700) and the tables when there are none. Null on
    // failure, with what to fix.
    static std::unique_ptr<SqliteEventStore> open(const Options &options, QString *error);
    ~SqliteEventStore() override;

    StoreError write(const std::vector<EventRow> &rows, const HealthCounts &counts,
                     std::vector<bool> *inserted) override;
    StoreError deleteBefore(qint64 firstKeptDay, int maxRows, int *deleted) override;
    StoreError ask(const QuestionQuery &query, ResultTable *table) override;
    StoreError counts(HealthCounts *counts) override;
    qint64 sizeBytes() override;
    QString location() const override { return options.path; }

    QString path() const { return options.path; }

private:
    explicit SqliteEventStore(const Options &options);
    bool openWriter(QString *error);
    StoreError rollback(const StoreError &cause);

    const Options options;
    SqliteConnection writer;
    SqliteStatement insert;
    SqliteStatement addCounter;
    SqliteReaderPool readers;
};

#endif // SQLITEEVENTSTORE_H
