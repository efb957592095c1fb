#ifndef SQLITEREADERPOOL_H
#define SQLITEREADERPOOL_H

// The SQLite store's query-only connections for the questions, from any thread: one borrowed
// for each question, opened when none is idle, and kept when given back, so that questions
// asked at once each read a committed snapshot of their own while the writer goes on.

#include "sqliteconnection.h"

#include <QString>

#include <memory>
#include <mutex>
#include <vector>

class SqliteReaderPool
{
public:
    SqliteReaderPool(const QString &path, int busyTimeoutMs);

    // An idle reader, or a new one; null with the error when it cannot be opened.
    std::unique_ptr<SqliteConnection> borrow(StoreError *error);
    void giveBack(std::unique_ptr<SqliteConnection> reader);

private:
    const QString path;
    const int busyTimeoutMs;
    std::mutex lock;
    std::vector<std::unique_ptr<SqliteConnection>> idle;
};

#endif // SQLITEREADERPOOL_H
