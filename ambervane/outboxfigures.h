#ifndef OUTBOXFIGURES_H
#define OUTBOXFIGURES_H

#include "outboxlane.h"

#include <QByteArray>
#include <QPair>
#include <QVector>

namespace Ambervane {

class OutboxConnection;

// What an outbox holds and has done, as a report shows it.
struct OutboxTotals
{
    qint64 entries = 0;
    qint64 bytes = 0;
    // Counted since the outbox was made.
    qint64 stored = 0;
    qint64 delivered = 0;
    qint64 rejected = 0;
    qint64 expired = 0;
    qint64 evicted = 0;
    qint64 orphaned = 0; // their lane no longer configured, past the grace period
    qint64 dropped = 0; // removed on request (kivhost outbox --drop)
    QByteArray lastError; // empty when no try has failed yet
    qint64 lastErrorUs = 0;
    qint64 lastDeliveryUs = 0;
    // The earliest next try of the oldest entry of a lane, which holds back the others of
    // its lane; 0 when one is due at once, or when there is none.
    qint64 nextAttemptUs = 0;
    // How often an outbox at this path was found damaged and set aside, the last name it
    // got and when (wall clock).
    qint64 damaged = 0;
    QByteArray damagedAside;
    qint64 damagedUs = 0;
};

// The entries of one operation waiting in the outbox.
struct OutboxPending
{
    QByteArray operation;
    qint64 entries = 0;
    qint64 bytes = 0;
    qint64 oldestUs = 0; // outbox time of the oldest one's storing
    // Where its entries go, as stored (never with an API secret), and how many to each.
    QVector<QPair<QByteArray, qint64>> urls;
};

// The outbox's reads that change nothing: its totals, what waits by operation, its lanes, whether
// it holds an entry, and SQLite's quick check. Each notes a failure as the connection's problem.
class OutboxFigures
{
public:
    static bool totals(OutboxConnection &connection, OutboxTotals *totals);
    static QVector<OutboxPending> pending(OutboxConnection &connection);
    static QVector<OutboxLane> lanes(OutboxConnection &connection, const QByteArray &application);
    static bool holds(OutboxConnection &connection, const QByteArray &id);
    static bool quickCheck(OutboxConnection &connection);
};

} // namespace Ambervane

#endif // OUTBOXFIGURES_H
