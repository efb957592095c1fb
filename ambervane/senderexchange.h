#ifndef SENDEREXCHANGE_H
#define SENDEREXCHANGE_H

#include "outboxentry.h"

#include <QVector>
#include <QtGlobal>

#include <memory>

namespace Ambervane {

struct SenderControl;
struct SenderLane;
class SenderLanes;
class SenderOutbox;
class SenderSettlements;

// A round's one transaction with the outbox: the outcomes that came in meanwhile are settled
// and every lane that is due claims what it sends next (a Measurement Protocol lane one batch,
// made and fixed here, after a moment's wait for company), so that a round costs one commit
// however many answers and lanes it has. A lane with nothing due is looked at outside a
// transaction, so that an idle sender takes no write lock.
class SenderExchange
{
public:
    SenderExchange(std::shared_ptr<SenderControl> control, SenderOutbox &store, SenderLanes &lanes,
                   SenderSettlements &settlements);
    SenderExchange(const SenderExchange &) = delete;
    SenderExchange &operator=(const SenderExchange &) = delete;

    void run(qint64 nowUs);

private:
    // Claims what the lane sends next, in the exchange's transaction.
    bool claimFor(SenderLane &lane, qint64 nowUs);
    // Whether the lane's next Measurement Protocol request waits for more events first.
    bool lingers(SenderLane &lane, qint64 nowUs);
    bool prepareMeasurement(SenderLane &lane, QVector<OutboxEntry> claimed);

    std::shared_ptr<SenderControl> control;
    SenderOutbox &store;
    SenderLanes &lanes;
    SenderSettlements &settlements;
};

} // namespace Ambervane

#endif // SENDEREXCHANGE_H
