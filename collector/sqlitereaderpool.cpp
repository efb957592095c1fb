/*
 * Hands out connections that each serve one borrower at a time, as SQLITE_OPEN_NOMUTEX requires;
 * the lock guards only the idle list, so a slow open holds up no other borrower.
 */
#include "sqlitereaderpool.h"

#include "sqliteschema.h"

#include <sqlite3.h>

SqliteReaderPool::SqliteReaderPool(const QString &path, int busyTimeoutMs)
    : path(path)
    , busyTimeoutMs(busyTimeoutMs)
{ }

std::unique_ptr<SqliteConnection> SqliteReaderPool::borrow(StoreError *error)
{
    {
        std::lock_guard<std::mutex> locker(lock);
        if (!idle.empty()) {
            std::unique_ptr<SqliteConnection> reader = std::move(idle.back());
            idle.pop_back();
            return reader;
        }
    }
    auto reader = std::make_unique<SqliteConnection>();
    *error = reader->open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (error->failed())
        return nullptr;
    sqlite3_busy_timeout(reader->handle(), busyTimeoutMs);
    *error = reader->exec(SqliteSchema::readerPragmas().constData());
    if (error->failed())
        return nullptr;
    return reader;
}

void SqliteReaderPool::giveBack(std::unique_ptr<SqliteConnection> reader)
{
    std::lock_guard<std::mutex> locker(lock);
    idle.push_back(std::move(reader));
}
