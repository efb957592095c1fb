#ifndef OUTBOXPROBLEM_H
#define OUTBOXPROBLEM_H

#include <QByteArray>

struct sqlite3;

namespace Ambervane {

// Why the outbox could not be used, or the last call failed.
enum class OutboxProblem {
    None,
    Busy, // another connection held the write lock past the busy wait
    Full, // the disk (or the file-size limit) is full
    Damaged, // SQLite found the file corrupt: to be set aside (Outbox::replaceDamaged)
    NotOurs, // a file that is no outbox (no SQLite, or another program's database): left as it is
    Newer, // an outbox of a later version of the library: left alone
    Refused, // a link, FIFO, folder, device or another user's file at one of its names
    Unreadable, // the user's file cannot be opened, or its folder cannot be made
    Other,
};

// What a failed SQLite call means for the outbox, and how diagnostics and reports say it.
class OutboxFailure
{
public:
    // The problem an SQLite result code (primary or extended) stands for.
    static OutboxProblem problemOf(int code);
    // The problem's name for diagnostics and reports ("busy", "disk full", ...).
    static QByteArray problemName(OutboxProblem problem);
    // SQLite's message and extended result code of a call on db that failed with code, as
    // "database or disk is full (13)". When db has since seen another result (or there is no
    // connection), the code's own text stands in for the message.
    static QByteArray describe(sqlite3 *db, int code);
};

} // namespace Ambervane

#endif // OUTBOXPROBLEM_H
