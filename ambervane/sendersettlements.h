#ifndef SENDERSETTLEMENTS_H
#define SENDERSETTLEMENTS_H

#include "outbox.h"
#include "outboxentry.h"

#include <QByteArray>

#include <vector>

namespace Ambervane {

// The outcomes of answered requests, and the claims given back, waiting for the outbox: all
// that came in meanwhile are committed in the next round's one transaction, and at the stop
// those of the deliveries. Says what a failed try or a rejection did, once per request.
class SenderSettlements
{
public:
    // The settlement of one entry, of the kind given.
    static Outbox::Settlement of(const OutboxEntry &entry, Outbox::Settlement::Kind kind);
    // The warning for a request's outcome (entries: how many it carried; tries: counting this
    // one): the operation and the answer only, nothing of the request, its URL or its entry.
    static void note(const Outbox::Settlement &settlement, const QByteArray &failure, int tries,
                     int entries, qint64 nowUs);

    void add(const Outbox::Settlement &settlement) { waiting.push_back(settlement); }
    // The entry goes back as it was, for any sender.
    void release(const OutboxEntry &entry) { add(of(entry, Outbox::Settlement::Release)); }
    bool empty() const { return waiting.empty(); }

    // Settles every outcome in the outbox's open transaction; false at the first that failed.
    bool settle(Outbox &outbox, const QByteArray &owner) const;
    // The same without the releases, when every lease of the owner ends in the same
    // transaction.
    bool settleOutcomes(Outbox &outbox, const QByteArray &owner) const;
    // They are committed (or void with the file they were for).
    void clear() { waiting.clear(); }

private:
    std::vector<Outbox::Settlement> waiting;
};

} // namespace Ambervane

#endif // SENDERSETTLEMENTS_H
