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
        Ambervane::Outbox::Totals totals;
        QVector<Ambervane::Outbox::Pending> pending;
    };

    static Snapshot read(const QString &path);

    // The lines of `kivhost outbox`, ages as of nowUs (microseconds since the epoch).
    static QString text(const QString &path, const Snapshot &snapshot, qint64 nowUs);

    // "45 s", "3 min 20 s", "2 h 5 min", "3 d 4 h".
    static QString age(qint64 us);
};

#endif // OUTBOXREPORT_H
