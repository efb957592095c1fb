#ifndef SQLITECONNECTION_H
#define SQLITECONNECTION_H

// One SQLite connection, closed with its owner, and its statements, finalized with theirs;
// SQLite's result codes turned into the store's error kinds.

#include "storeerror.h"

#include <QString>

#include <memory>

struct sqlite3;
struct sqlite3_stmt;

struct StatementFinalizer
{
    void operator()(sqlite3_stmt *statement) const;
};
using SqliteStatement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

class SqliteConnection
{
public:
    SqliteConnection() = default;
    ~SqliteConnection();
    SqliteConnection(const SqliteConnection &) = delete;
    SqliteConnection &operator=(const SqliteConnection &) = delete;

    // flags: SQLITE_OPEN_* (NOFOLLOW is always added).
    StoreError open(const QString &path, int flags);
    void close();
    sqlite3 *handle() const { return db; }

    StoreError exec(const char *sql);
    SqliteStatement prepare(const char *sql, StoreError *error);
    // The error of a result code, with the connection's message.
    StoreError error(int resultCode, const char *what) const;

    static StoreError::Kind kindOf(int resultCode);

private:
    sqlite3 *db = nullptr;
};

#endif // SQLITECONNECTION_H
