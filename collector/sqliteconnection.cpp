/*
 * Opens and closes one SQLite handle, runs SQL on it and turns failing result codes into a
 * StoreError with SQLite's text. Opening again first closes the old handle, and a failed open
 * leaves none. error() reads the message from the handle, so it must run before another call on
 * that handle replaces the text.
 */
#include "sqliteconnection.h"

#include <QFile>

#include <sqlite3.h>

void StatementFinalizer::operator()(sqlite3_stmt *statement) const
{
    sqlite3_finalize(statement);
}

SqliteConnection::~SqliteConnection()
{
    close();
}

StoreError SqliteConnection::open(const QString &path, int flags)
{
    close();
    const int result = sqlite3_open_v2(QFile::encodeName(path).constData(), &db,
                                       flags | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (result != SQLITE_OK) {
        // Built before close(), since the text comes from db. SQLite usually hands back a handle
        // even when opening fails, and that handle must be closed too.
        const StoreError failure = error(result, "open");
        close();
        return failure;
    }
    sqlite3_extended_result_codes(db, 1);
    return {};
}

void SqliteConnection::close()
{
    // With close_v2, a statement that is still alive keeps the connection until it is finalized,
    // instead of making the close fail.
    if (db)
        sqlite3_close_v2(db);
    db = nullptr;
}

StoreError SqliteConnection::exec(const char *sql)
{
    const int result = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    return result == SQLITE_OK ? StoreError() : error(result, sql);
}

SqliteStatement SqliteConnection::prepare(const char *sql, StoreError *failure)
{
    sqlite3_stmt *statement = nullptr;
    const int result =
        sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (result != SQLITE_OK) {
        *failure = error(result, "prepare");
        sqlite3_finalize(statement);
        return {};
    }
    *failure = StoreError();
    return SqliteStatement(statement);
}

StoreError SqliteConnection::error(int resultCode, const char *what) const
{
    StoreError failure;
    failure.kind = kindOf(resultCode);
    failure.message =
        QStringLiteral("%1: %2 (%3)")
            .arg(QString::fromUtf8(what),
                 QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(resultCode)))
            .arg(resultCode);
    return failure;
}

StoreError::Kind SqliteConnection::kindOf(int resultCode)
{
    // Extended codes carry the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517, and
    // 517 & 0xff is 5, SQLITE_BUSY, so it maps to Busy.
    switch (resultCode & 0xff) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
        return StoreError::None;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return StoreError::Busy;
    case SQLITE_FULL:
        return StoreError::Full;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
    case SQLITE_AUTH:
        return StoreError::ReadOnly;
    default:
        break;
    }
    return StoreError::Unavailable;
}
