#ifndef SENDERLANES_H
#define SENDERLANES_H

#include "outboxlane.h"
#include "senderlane.h"

#include <QtGlobal>

#include <map>
#include <memory>

namespace Ambervane {

struct SenderControl;
class SenderOutbox;
class SenderSettlements;

// The lanes one sender knows, each with its claim and its requests: found by a look into the
// outbox or named by a store, told to the stores as sleeping or not, held back after a failed
// try, forgotten after a while without entries, their entries dropped once their URL has gone
// from the configuration for long enough. Their transfers leave libcurl with them.
class SenderLanes
{
public:
    using Map = std::map<OutboxLane, std::unique_ptr<SenderLane>>;

    SenderLanes(std::shared_ptr<SenderControl> control, SenderOutbox &store,
                SenderSettlements &settlements);
    ~SenderLanes();
    SenderLanes(const SenderLanes &) = delete;
    SenderLanes &operator=(const SenderLanes &) = delete;

    Map::iterator begin() { return lanes.begin(); }
    Map::iterator end() { return lanes.end(); }
    Map::const_iterator begin() const { return lanes.begin(); }
    Map::const_iterator end() const { return lanes.end(); }

    // When the outbox is looked at for new lanes next; lanes without entries wait for it.
    qint64 lookAtUs() const { return discoverAtUs; }
    void discover(qint64 nowUs);
    // The lanes the stores named since the last time, and a damage they suspected.
    void takeStored();
    // Whether a store to the lane is to wake the thread.
    void setSleeping(const SenderLane &lane, bool sleeping);

    // The lanes that have had no entries for a while go, with their connections.
    void forgetIdle(qint64 nowUs);
    // A lane whose URL is no longer configured for its operation (an old report_url, a typo)
    // is still tried for a while, then its entries go.
    void dropOrphans(qint64 nowUs);

    // The lane waits until then, its claim given back.
    void hold(SenderLane &lane, qint64 untilUs);
    // Forgets the lane's claimed entries that are not in flight; releasing: their leases end
    // with the next settlements (else their claim was rolled back).
    void dropBatch(SenderLane &lane, bool releasing);
    // Where the lane's next claim starts: after what it has in flight.
    static qint64 claimAfter(const SenderLane &lane);

    // The outcomes waiting for the outbox are committed.
    void settled();
    // Every claim is void, the outcomes too: the file they were made in is gone.
    void forgetClaims();
    // What is still in flight is given up and stays in the outbox.
    void abortTransfers();

private:
    SenderLane &laneFor(const OutboxLane &key);
    void removeTransfers(SenderLane &lane);

    std::shared_ptr<SenderControl> control;
    SenderOutbox &store;
    SenderSettlements &settlements;
    Map lanes;
    qint64 discoverAtUs = 0;
};

} // namespace Ambervane

#endif // SENDERLANES_H
