#ifndef OUTBOXEVICTION_H
#define OUTBOXEVICTION_H

#include <QByteArray>
#include <QHash>
#include <QPair>

namespace Ambervane {

class OutboxConnection;
struct OutboxLimits;

// Making room in a full outbox: which operation gives up its oldest entry, and the entries and
// oldest seq of each operation that decide it, kept while data_version says no other connection
// changed the file (a full outbox asks for them at every store).
class OutboxEviction
{
public:
    // Entries and the oldest seq by operation.
    using Counts = QHash<QByteArray, QPair<qint64, qint64>>;

    // Which operation gives up its oldest entry first when the outbox is full: the one that
    // holds the most (on a tie, the one whose oldest entry is older), so that no backend is
    // emptied by another's flood.
    static QByteArray victim(const Counts &counts);
    // Says that evicted entries made room, once their transaction is committed.
    static void say(qint64 evicted);

    // In a store's transaction: removes the oldest entries of the victims until an entry of
    // incoming bytes fits, *entries and *bytes (what the outbox holds) following, and counts
    // them in *evicted. False (with the connection's problem noted) on a failure.
    bool makeRoom(OutboxConnection &connection, qint64 *entries, qint64 *bytes, qint64 incoming,
                  const OutboxLimits &limits, qint64 *evicted);
    // An entry of that operation stored at seq in the same transaction.
    void noteStored(const QByteArray &operation, qint64 seq);
    // The counts are read again next time (a rollback voids what they counted).
    void forget();

private:
    bool readCounts(OutboxConnection &connection);

    Counts counts;
    qint64 countsVersion = -1;
};

} // namespace Ambervane

#endif // OUTBOXEVICTION_H
