#ifndef OUTBOXREPORT_H
#define OUTBOXREPORT_H

#include "outbox.h"

#include <QString>
#include <QVector>

// What kivhost says about the transport's outbox: the entries that wait, per operation and how
// old the oldest of each is and where they go, what became of the others and the last error
// of a try.
class OutboxReport
{
public:
    // The outbox as it was when read. Read-only: nothing is created or changed.
    struct Snapshot
    {
        bool exists = false; // a file is there
        bool readable = false; // and it is an outbox this build can read
        // Why it cannot be read, when it cannot.
        Ambervane::Outbox::Problem problem = Ambervane::Outbox::Problem::None;
        QByteArray problemText;
        Ambervane::Outbox::Totals totals;
        QVector<Ambervane::Outbox::Pending> pending;
        // The outbox's own time when it was read (its ages count in it), and the bytes free
        // on its disk (-1: unknown).
        qint64 outboxNowUs = 0;
        qint64 bytesFree = -1;

        // The oldest entry of a lane waits for a later try.
        bool waitsForBackoff() const { return totals.nextAttemptUs > outboxNowUs; }
    };

    static Snapshot read(const QString &path);
    // Why a snapshot's outbox cannot be read: the problem's name and what SQLite said.
    static QString problemOf(const Snapshot &snapshot);

    // Below this many bytes free, the report says the disk is full.
    static constexpr qint64 fullBelowBytes = 1024 * 1024;

    // The lines of `kivhost outbox`; the times of errors as of wallNowUs (microseconds since
    // the epoch).
    static QString text(const QString &path, const Snapshot &snapshot, qint64 wallNowUs);

    // "45 s", "3 min 20 s", "2 h 5 min", "3 d 4 h".
    static QString age(qint64 us);
};

#endif // OUTBOXREPORT_H
