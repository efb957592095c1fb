#ifndef OUTBOXSCHEMA_H
#define OUTBOXSCHEMA_H

#include <QByteArray>

struct sqlite3;

namespace Ambervane {

// The outbox's tables and their version: made in a file that holds none, brought up from an
// earlier version in place, and left alone in a file of a newer version or of another program.
class OutboxSchema
{
public:
    // PRAGMA user_version of the tables this library makes: the one place it is written (the
    // SQL notes it from here; outboxschema.cpp holds one upgrade step per earlier version).
    static constexpr int version = 2;

    enum class Found {
        Ours, // the tables of this version, ready (made or brought up now)
        NotOurs, // a database with other tables: another program's, not to be changed
        Newer, // an outbox of a later version
        Unreadable, // SQLite could not read it; the connection's error says why
    };

    // With a connection that may write: makes or upgrades the tables, under the write lock so
    // that two processes doing it at once do it once. When Unreadable, SQLite's result code in
    // *code and its message with the code in *failure.
    static Found prepare(sqlite3 *db, int *code, QByteArray *failure);
    // With a read-only connection: whether the tables are this version's.
    static Found inspect(sqlite3 *db, int *code, QByteArray *failure);

    // The SQL of the whole schema, its version noted at the end, for the tests.
    static const char *text();
};

} // namespace Ambervane

#endif // OUTBOXSCHEMA_H
