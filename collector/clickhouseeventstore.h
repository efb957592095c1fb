#ifndef CLICKHOUSEEVENTSTORE_H
#define CLICKHOUSEEVENTSTORE_H

// The engine for more than one machine: ClickHouse over its HTTP interface, on one server or
// over a cluster of shards through Distributed tables sharded by installation. Rows go in as
// JSONEachRow, answers come back as JSON. A key is stored once: the writer's recent keys and a
// look-up in the store tell copies from new rows, ReplacingMergeTree drops the copies that
// still get in (two collectors racing, a collector killed before its answer), and the
// questions count with FINAL. The retention drops whole months. The process keeps nothing
// another collector needs: several may write the same store at once.

#include "clickhouseclient.h"
#include "eventstore.h"
#include "recentkeys.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class ClickHouseEventStore : public EventStore
{
public:
    struct Options
    {
        QByteArray server; // http://HOST:PORT: inserts and questions go there
        QByteArray database;
        QByteArray cluster; // the cluster of the servers' remote_servers; empty: one server
        // Every shard's server, for the tables, the retention and the size; empty: server.
        QList<QByteArray> shards;
        ClickHouseHttp::Credentials credentials;
        bool readOnly = false; // an existing store, for questions only
        // The first day the retention keeps, for the questions; null: every day.
        std::function<qint64()> firstKeptDay;
        int connectTimeoutMs = 2000;
        int writeTimeoutMs = 10000;
        int queryTimeoutMs = 60000;
        int recentKeys = 200000;
    };

    // "clickhouse:http://HOST:PORT/DATABASE": true when the store names ClickHouse at all.
    static bool names(const QString &store);
    // The server and database of such a store; false with what to fix.
    static bool parse(const QString &store, QByteArray *server, QByteArray *database,
                      QString *error);

    // Makes the database and the tables when there are none (on every shard) and checks
    // those there are. Null on failure, with what to fix.
    static std::unique_ptr<ClickHouseEventStore> open(const Options &options, QString *error);
    ~ClickHouseEventStore() override;

    StoreError write(const std::vector<EventRow> &rows, const HealthCounts &counts,
                     std::vector<bool> *inserted) override;
    StoreError deleteBefore(qint64 firstKeptDay, int maxRows, int *deleted) override;
    StoreError ask(const QuestionQuery &query, ResultTable *table) override;
    StoreError counts(HealthCounts *counts) override;
    qint64 sizeBytes() override;
    QString location() const override;

private:
    explicit ClickHouseEventStore(const Options &options);
    StoreError storedKeys(const std::vector<EventRow> &rows, const std::vector<size_t> &which,
                          QSet<QByteArray> *stored);
    void refreshSize();
    void saveCounts();
    QList<QByteArray> shardServers() const;

    const Options options;
    ClickHouseClient client;
    // The writer's own, used by its thread only.
    RecentKeys recent;
    HealthCounts unsavedCounts; // counted, not inserted yet
    qint64 countsSavedMs = 0;
    qint64 sizeCheckedMs = 0;
    std::atomic<qint64> size{0};
};

#endif // CLICKHOUSEEVENTSTORE_H
