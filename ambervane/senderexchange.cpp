// A round's transaction: the outcomes settled, the lanes' next entries claimed.
#include "senderexchange.h"

#include "ambervanelogging.h"
#include "deliveryrules.h"
#include "ga4batch.h"
#include "ga4delivery.h"
#include "sendercontrol.h"
#include "senderlanes.h"
#include "senderoutbox.h"
#include "senderrequests.h"
#include "sendersettlements.h"
#include "sendertiming.h"
#include "wallclock.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace Ambervane {

namespace {

// How many entries of a lane a sender claims at once: enough for one full request of
// Measurement Protocol events.
constexpr int batchSize = Ga4Batch::maxEvents;
// How long the oldest Measurement Protocol event waits for others to share its request.
constexpr qint64 batchLingerUs = 25 * 1000;

} // namespace

SenderExchange::SenderExchange(std::shared_ptr<SenderControl> shared, SenderOutbox &store,
                               SenderLanes &lanes, SenderSettlements &settlements)
    : control(std::move(shared))
    , store(store)
    , lanes(lanes)
    , settlements(settlements)
{ }

void SenderExchange::run(qint64 nowUs)
{
    if (nowUs < store.retryAtUs())
        return;
    Outbox &outbox = store.file();
    std::vector<SenderLane *> claiming;
    for (auto &entry : lanes) {
        SenderLane &lane = *entry.second;
        if (!lane.batch.empty() || nowUs < lane.retryAtUs)
            continue;
        if (lane.unsettledRequests > 0) {
            // Its next entries are looked for after its last outcomes are in.
            claiming.push_back(&lane);
            continue;
        }
        if (!lane.canStart() || nowUs < lane.scanAtUs)
            continue;
        // Said before the look, and taken back only once entries are claimed: a store that the
        // look or the claim misses sees it and wakes the thread.
        lanes.setSleeping(lane, true);
        const Outbox::Head head =
            outbox.head(lane.key, store.owner(), nowUs, SenderLanes::claimAfter(lane));
        if (outbox.problem() != Outbox::Problem::None && !head.exists) {
            store.afterFailure("a look at a lane");
            return;
        }
        if (!head.exists) {
            lane.scanAtUs = lanes.lookAtUs(); // looked at again with every lane
            if (lane.idleSinceUs < 0)
                lane.idleSinceUs = nowUs;
        } else if (!lane.fresh && head.nextAttemptUs > nowUs) {
            // On hold: new entries wait behind the one that failed.
            lane.retryAtUs = head.nextAttemptUs;
            lane.idleSinceUs = -1;
            lanes.setSleeping(lane, false);
        } else {
            claiming.push_back(&lane);
        }
    }
    if (settlements.empty() && claiming.empty())
        return;

    bool ok = outbox.begin() && settlements.settle(outbox, store.owner());
    for (SenderLane *lane : claiming) {
        if (!ok)
            break;
        ok = claimFor(*lane, nowUs);
    }
    ok = ok && outbox.saveClock(WallClock::nowUs(), nowUs);
    if (ok && outbox.commit()) {
        lanes.settled();
        for (SenderLane *lane : claiming) {
            lane->fresh = false;
            if (!lane->batch.empty())
                lanes.setSleeping(*lane, false);
        }
        return;
    }
    // Nothing of it happened: the settlements wait, the claims are void.
    outbox.rollback();
    for (SenderLane *lane : claiming)
        lanes.dropBatch(*lane, false);
    store.afterFailure("a claim");
    store.retryLater(nowUs);
}

bool SenderExchange::claimFor(SenderLane &lane, qint64 nowUs)
{
    if (lane.measurement
        && !SenderRequests::measurementTarget(control->currentSettings(), lane.key, nullptr)) {
        // Not the entries' fault: they wait for a sender that has the secret for their URL.
        qCWarning(ambervaneDelivery,
                  "%s: no API secret for the Measurement Protocol URL of waiting entries; they "
                  "wait",
                  lane.key.operation.constData());
        lane.retryAtUs = nowUs + SenderTiming::noSecretHoldUs;
        return true;
    }
    if (lane.measurement && !lane.fresh && lingers(lane, nowUs))
        return true;
    Outbox &outbox = store.file();
    const qint64 dueByUs = lane.fresh ? std::numeric_limits<qint64>::max() : nowUs;
    const QVector<OutboxEntry> claimed = outbox.claim(lane.key, store.owner(), nowUs, dueByUs,
                                                      batchSize, SenderLanes::claimAfter(lane));
    if (outbox.problem() != Outbox::Problem::None && claimed.isEmpty())
        return false;
    lane.leaseUntilUs = nowUs + DeliveryRules::leaseMs * 1000;
    if (claimed.isEmpty()) {
        // Looked at again after the outcome just settled: the backoff is its head entry's now.
        lanes.setSleeping(lane, true);
        const Outbox::Head head =
            outbox.head(lane.key, store.owner(), nowUs, SenderLanes::claimAfter(lane));
        if (outbox.problem() != Outbox::Problem::None && !head.exists)
            return false;
        if (head.exists && head.nextAttemptUs > nowUs) {
            lane.retryAtUs = head.nextAttemptUs;
            lane.idleSinceUs = -1;
            lanes.setSleeping(lane, false);
        } else {
            lane.scanAtUs = lanes.lookAtUs();
            if (lane.idleSinceUs < 0)
                lane.idleSinceUs = nowUs;
        }
        return true;
    }
    lane.idleSinceUs = -1;
    lane.scanAtUs = 0;
    if (lane.measurement)
        return prepareMeasurement(lane, claimed);
    lane.batch.assign(claimed.begin(), claimed.end());
    lane.claimedUpToSeq = claimed.last().seq;
    return true;
}

bool SenderExchange::lingers(SenderLane &lane, qint64 nowUs)
{
    // A Measurement Protocol request waits a moment for company when its oldest event is
    // young: one request of many events costs far less than many of one. Never while
    // stopping, and never for a request made before (it goes again as it was).
    if (control->isStopping())
        return false;
    const Outbox::Head head =
        store.file().head(lane.key, store.owner(), nowUs, SenderLanes::claimAfter(lane));
    if (!head.exists || !head.batch.isEmpty() || head.storedUs + batchLingerUs <= nowUs)
        return false;
    lane.scanAtUs = head.storedUs + batchLingerUs;
    lane.idleSinceUs = -1;
    lanes.setSleeping(lane, false);
    return true;
}

bool SenderExchange::prepareMeasurement(SenderLane &lane, QVector<OutboxEntry> claimed)
{
    // A batch made before goes again whole, under its key; otherwise the next one is made of
    // the oldest events now and fixed before it leaves.
    Outbox &outbox = store.file();
    const QByteArray fixedKey = claimed.first().batch;
    const Ga4Delivery::Request request = Ga4Delivery::next(claimed, !fixedKey.isEmpty());
    for (int index : request.damaged) {
        // They can never be sent.
        Outbox::Settlement rejected =
            SenderSettlements::of(claimed.at(index), Outbox::Settlement::Rejected);
        rejected.error = lane.key.operation + ": the entry holds no Measurement Protocol event";
        SenderSettlements::note(rejected, rejected.error, claimed.at(index).attempts + 1, 1, 0);
        if (!outbox.settle(rejected, store.owner()))
            return false;
    }
    QVector<OutboxEntry> picked;
    for (int i = 0; i < claimed.size(); ++i) {
        if (request.picked.contains(i))
            picked.append(claimed.at(i));
        else if (!request.damaged.contains(i)
                 && !outbox.settle(
                     SenderSettlements::of(claimed.at(i), Outbox::Settlement::Release),
                     store.owner()))
            return false; // for a later request
    }
    if (picked.isEmpty())
        return true;
    QVector<QByteArray> ids;
    for (const OutboxEntry &entry : picked)
        ids.append(entry.id);
    lane.batchKey = fixedKey.isEmpty() ? Ga4Delivery::requestKey(ids) : fixedKey;
    if (fixedKey.isEmpty() && !outbox.fixBatch(picked, lane.batchKey))
        return false;
    lane.batchBody = request.body;
    lane.batch.assign(picked.begin(), picked.end());
    for (const OutboxEntry &entry : picked)
        lane.claimedUpToSeq = std::max(lane.claimedUpToSeq, entry.seq);
    return true;
}

} // namespace Ambervane
