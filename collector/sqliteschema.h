#ifndef SQLITESCHEMA_H
#define SQLITESCHEMA_H

// The SQLite engine's tables, the statement that stores a row and the connection settings:
// read by the engine and by the benchmark's bare insert loop, so that both write the same.

#include "eventrow.h"

#include <QByteArray>

struct sqlite3_stmt;

namespace SqliteSchema {

// PRAGMA user_version of a store this build makes and reads.
constexpr int version = 1;

// The statements that make an empty store, in order.
QByteArray create();
// INSERT OR IGNORE of one row, its parameters bound in EventRow's order (see bindRow()).
extern const char insertEvent[];
// Binds the row to insertEvent's parameters; false when SQLite refused a value.
bool bindRow(sqlite3_stmt *statement, const EventRow &row);
// Adds ?2 to the counter ?1.
extern const char addCounter[];
// The pragmas of every connection; full: synchronous = FULL, else NORMAL.
QByteArray pragmas(bool full);
// The pragmas of a connection that only reads, for the questions.
QByteArray readerPragmas();

} // namespace SqliteSchema

#endif // SQLITESCHEMA_H
