// Making room in a full outbox, fairly among the operations.
#include "outboxeviction.h"

#include "ambervanelogging.h"
#include "outboxconnection.h"
#include "outboxlimits.h"
#include "outboxrow.h"

#include <sqlite3.h>

namespace Ambervane {

// One pass keeps the best candidate so far. With a holding 5 entries (oldest seq 40), b 5 (oldest
// 12) and c 3 (oldest 1), b wins: it ties with a on entries and is older, while c's older entry
// counts for nothing. Empty when no operation has entries.
QByteArray OutboxEviction::victim(const Counts &counts)
{
    QByteArray victim;
    qint64 most = 0;
    qint64 oldest = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        const qint64 entries = it.value().first;
        // makeRoom sets an operation's count to 0 once nothing of it is left; skipping it here is
        // what lets that loop end.
        if (entries <= 0)
            continue;
        if (entries > most || (entries == most && it.value().second < oldest)) {
            victim = it.key();
            most = entries;
            oldest = it.value().second;
        }
    }
    return victim;
}

void OutboxEviction::say(qint64 evicted)
{
    if (evicted <= 0)
        return;
    qCWarning(ambervaneDelivery,
              "outbox full: the oldest %lld entries of the operations holding the most dropped",
              static_cast<long long>(evicted));
    qCDebug(ambervaneOutbox, "outbox: %lld entries evicted", static_cast<long long>(evicted));
}

bool OutboxEviction::readCounts(OutboxConnection &connection)
{
    qint64 version = -1;
    connection.each(
        OutboxStatement::DataVersion, nullptr,
        [&](const OutboxRow &row) { version = row.integer("data_version"); },
        OutboxConnection::OnFailure::Say);
    // SQLite's data_version moves only when another connection commits. This connection's own
    // stores and evictions leave it alone, so noteStored and makeRoom adjust the counts
    // themselves. A version that could not be read stays -1 and forces a new reading.
    if (version >= 0 && version == countsVersion)
        return true;
    counts.clear();
    const bool read =
        connection.each(OutboxStatement::CountsByOperation, nullptr, [&](const OutboxRow &row) {
            counts.insert(row.bytes("operation"),
                          {row.integer("entries"), row.integer("oldest_seq")});
        });
    if (!read)
        return false;
    countsVersion = version;
    return true;
}

bool OutboxEviction::makeRoom(OutboxConnection &connection, qint64 *entries, qint64 *bytes,
                              qint64 incoming, const OutboxLimits &limits, qint64 *evicted)
{
    if (!limits.needsRoom(*entries, *bytes, incoming))
        return true;
    if (!readCounts(connection))
        return false;
    // With maxEntries 10 and 10 held, 10 + 1 is over the bound, so one entry goes; at 9 the new
    // one fits, unless the bytes still exceed theirs.
    while (limits.needsRoom(*entries, *bytes, incoming)) {
        const QByteArray operation = victim(counts);
        if (operation.isEmpty())
            return true; // the counts found nothing to remove: let the entry in
        qint64 size = -1;
        if (!connection.each(
                OutboxStatement::EvictOldestOf,
                [&](sqlite3_stmt *s) { OutboxRow::bindText(s, 1, operation); },
                [&](const OutboxRow &row) { size = row.integer("size"); }))
            return false;
        auto &count = counts[operation];
        // No row came back, so size kept its -1.
        if (size < 0) {
            count.first = 0; // none left after all: the counts were out of date
            continue;
        }
        --count.first;
        // The oldest seq of the operation is unknown now, but later than before.
        ++count.second;
        *bytes -= size;
        --*entries;
        // Added to, not set, so a caller can sum over several calls.
        ++*evicted;
    }
    return true;
}

void OutboxEviction::noteStored(const QByteArray &operation, qint64 seq)
{
    auto found = counts.find(operation);
    // A known operation keeps its oldest seq, since the new entry is stored behind it.
    if (found != counts.end())
        ++found->first;
    else if (countsVersion >= 0)
        counts.insert(operation, {1, seq});
}

void OutboxEviction::forget()
{
    counts.clear();
    // readCounts accepts kept counts only for a version of 0 or more, so -1 never matches.
    countsVersion = -1;
}

} // namespace Ambervane
