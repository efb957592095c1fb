// What a failed SQLite call means for the outbox: its problem, and SQLite's words for it.
#include "outboxproblem.h"

#include <sqlite3.h>

namespace Ambervane {

OutboxProblem OutboxFailure::problemOf(int code)
{
    switch (code & 0xff) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
        return OutboxProblem::None;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return OutboxProblem::Busy;
    case SQLITE_FULL:
        return OutboxProblem::Full;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return OutboxProblem::Damaged;
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_READONLY:
        return OutboxProblem::Unreadable;
    case SQLITE_IOERR:
        // A write that the file-size limit (or a quota) stopped reads as a full disk.
        return (code == SQLITE_IOERR_WRITE || code == SQLITE_IOERR_FSYNC) ? OutboxProblem::Full
                                                                          : OutboxProblem::Other;
    default:
        return OutboxProblem::Other;
    }
}

QByteArray OutboxFailure::problemName(OutboxProblem problem)
{
    switch (problem) {
    case OutboxProblem::None:
        return "no problem";
    case OutboxProblem::Busy:
        return "busy: another connection holds its write lock";
    case OutboxProblem::Full:
        return "the disk is full";
    case OutboxProblem::Damaged:
        return "damaged";
    case OutboxProblem::NotOurs:
        return "the file at its path is no outbox; left as it is";
    case OutboxProblem::Newer:
        return "an outbox of a newer version; left alone";
    case OutboxProblem::Refused:
        return "not a private file of this user (a link, FIFO, folder, device or another "
               "user's file)";
    case OutboxProblem::Unreadable:
        return "cannot be opened";
    case OutboxProblem::Other:
        break;
    }
    return "cannot be used";
}

QByteArray OutboxFailure::describe(sqlite3 *db, int code)
{
    // The connection's own words are the more precise ones ("no such table: entries"), but
    // only while its last result is still this failure: a rollback since says "not an error".
    const int last = db ? sqlite3_extended_errcode(db) : SQLITE_OK;
    const bool same = db && last != SQLITE_OK && (last & 0xff) == (code & 0xff);
    const int shown = same ? last : code;
    return QByteArray(same ? sqlite3_errmsg(db) : sqlite3_errstr(code)) + " ("
        + QByteArray::number(shown) + ')';
}

} // namespace Ambervane
