// The outcomes waiting for the outbox, and the warnings they give.
#include "sendersettlements.h"

#include "ambervanelogging.h"

namespace Ambervane {

// Only kind, seq and id are filled in. For a Retry the caller has to set nextAttemptUs as well,
// since note() works out the announced wait from it.
Outbox::Settlement SenderSettlements::of(const OutboxEntry &entry, Outbox::Settlement::Kind kind)
{
    Outbox::Settlement settlement;
    settlement.kind = kind;
    settlement.seq = entry.seq;
    settlement.id = entry.id;
    return settlement;
}

void SenderSettlements::note(const Outbox::Settlement &settlement, const QByteArray &failure,
                             int tries, int entries, qint64 nowUs)
{
    switch (settlement.kind) {
    case Outbox::Settlement::Retry:
        if (entries == 1) {
            // Microseconds to whole milliseconds, the rest cut off: nextAttemptUs 5500900 at nowUs
            // 2000000 is logged as 3500 ms.
            qCWarning(ambervaneDelivery, "%s (try %d); next try in %lld ms", failure.constData(),
                      tries, static_cast<long long>((settlement.nextAttemptUs - nowUs) / 1000));
        } else {
            qCWarning(ambervaneDelivery, "%s (try %d, %d entries); next try in %lld ms",
                      failure.constData(), tries, entries,
                      static_cast<long long>((settlement.nextAttemptUs - nowUs) / 1000));
        }
        break;
    case Outbox::Settlement::Rejected:
        if (entries == 1)
            qCWarning(ambervaneDelivery, "%s: rejected, the entry is dropped", failure.constData());
        else
            qCWarning(ambervaneDelivery, "%s: rejected, its %d entries are dropped",
                      failure.constData(), entries);
        break;
    // These give no warning; they are listed instead of using a default, so that a compiler's
    // switch warning can point out a kind added later.
    case Outbox::Settlement::Delivered:
    case Outbox::Settlement::Release:
    case Outbox::Settlement::Orphaned:
        break;
    }
}

// The list stays as it is on success and on failure: outcomes settled before a failing one are
// still in it, and clear() is left to the caller once the transaction is committed.
bool SenderSettlements::settle(Outbox &outbox, const QByteArray &owner) const
{
    for (const Outbox::Settlement &settlement : waiting) {
        if (!outbox.settle(settlement, owner))
            return false;
    }
    return true;
}

bool SenderSettlements::settleOutcomes(Outbox &outbox, const QByteArray &owner) const
{
    for (const Outbox::Settlement &settlement : waiting) {
        // A release is passed over and does not count as a failure: Delivered, Release, Retry
        // makes two calls to the outbox.
        if (settlement.kind != Outbox::Settlement::Release && !outbox.settle(settlement, owner))
            return false;
    }
    return true;
}

} // namespace Ambervane
