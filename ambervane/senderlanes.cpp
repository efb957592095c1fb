// The lanes a sender knows: finding, waking, holding and forgetting them.
#include "senderlanes.h"

#include "ambervanelogging.h"
#include "ga4endpoint.h"
#include "operationnames.h"
#include "sendercontrol.h"
#include "senderoutbox.h"
#include "sendersettlements.h"
#include "sendertiming.h"

#include <QUrl>

#include <algorithm>
#include <set>

namespace Ambervane {

namespace {

// A lane without entries for this long is forgotten until a store names it again.
constexpr qint64 forgetIdleLaneUs = SenderTiming::maintenanceUs;

} // namespace

SenderLanes::SenderLanes(std::shared_ptr<SenderControl> shared, SenderOutbox &store,
                         SenderSettlements &settlements)
    : control(std::move(shared))
    , store(store)
    , settlements(settlements)
{ }

SenderLanes::~SenderLanes()
{
    for (auto &entry : lanes)
        removeTransfers(*entry.second);
}

void SenderLanes::removeTransfers(SenderLane &lane)
{
    for (const auto &transfer : lane.transfers)
        curl_multi_remove_handle(control->multi, transfer->handle.get());
    lane.transfers.clear();
}

void SenderLanes::discover(qint64 nowUs)
{
    discoverAtUs = nowUs + SenderTiming::idleRescanUs;
    Outbox &outbox = store.file();
    const QByteArray application = control->currentSettings().application;
    const QVector<OutboxLane> found = outbox.lanes(application);
    if (outbox.problem() != Outbox::Problem::None && found.isEmpty()) {
        store.afterFailure("a look for lanes");
        return;
    }
    for (const OutboxLane &key : found) {
        SenderLane &lane = laneFor(key);
        if (lane.idleSinceUs >= 0)
            lane.scanAtUs = 0;
    }
}

SenderLane &SenderLanes::laneFor(const OutboxLane &key)
{
    auto found = lanes.find(key);
    if (found == lanes.end()) {
        const bool measurement = key.operation == OperationNames::ga4Hit
            && Ga4Endpoint::isMeasurementProtocol(QUrl::fromEncoded(key.url));
        found = lanes
                    .emplace(key,
                             std::make_unique<SenderLane>(key, measurement,
                                                          control->currentSettings().laneRequests))
                    .first;
        std::lock_guard<std::mutex> locker(control->lock);
        control->sleeping[key] = false;
    }
    return *found->second;
}

void SenderLanes::takeStored()
{
    std::set<OutboxLane> stored;
    bool suspected = false;
    {
        std::lock_guard<std::mutex> locker(control->lock);
        stored.swap(control->stored);
        std::swap(suspected, control->damageSuspected);
    }
    // A store found the file damaged: checked now, set aside if it is.
    Outbox &outbox = store.file();
    if (suspected && outbox.isOpen() && !outbox.quickCheck()
        && outbox.problem() == Outbox::Problem::Damaged)
        store.repair();
    for (const OutboxLane &key : stored) {
        // Another application's entries are not this sender's to send.
        if (!key.application.isEmpty() && key.application != control->currentSettings().application)
            continue;
        laneFor(key).scanAtUs = 0;
    }
}

void SenderLanes::setSleeping(const SenderLane &lane, bool sleeping)
{
    std::lock_guard<std::mutex> locker(control->lock);
    control->sleeping[lane.key] = sleeping;
}

void SenderLanes::forgetIdle(qint64 nowUs)
{
    for (auto it = lanes.begin(); it != lanes.end();) {
        SenderLane &lane = *it->second;
        if (!lane.hasOut() && lane.batch.empty() && lane.idleSinceUs >= 0
            && nowUs - lane.idleSinceUs >= forgetIdleLaneUs) {
            std::lock_guard<std::mutex> locker(control->lock);
            control->sleeping.erase(lane.key);
            it = lanes.erase(it);
        } else {
            ++it;
        }
    }
}

void SenderLanes::dropOrphans(qint64 nowUs)
{
    const SenderSettings settings = control->currentSettings();
    if (!settings.knowsConfiguration())
        return;
    for (const auto &entry : lanes) {
        const OutboxLane &lane = entry.first;
        if (settings.configures(lane))
            continue;
        qint64 removed = 0;
        if (!store.file().orphan(lane, nowUs - settings.orphanGraceMs * 1000, &removed)) {
            store.afterFailure("dropping orphaned entries");
            return;
        }
        if (removed > 0)
            qCWarning(ambervaneDelivery,
                      "%s: %lld entries to a URL no longer configured dropped after their grace "
                      "period",
                      lane.operation.constData(), static_cast<long long>(removed));
    }
}

void SenderLanes::hold(SenderLane &lane, qint64 untilUs)
{
    // The rest of the claim goes back, for the order's sake: nothing of this lane claimed
    // after the entry that failed passes it.
    lane.retryAtUs = untilUs;
    lane.scanAtUs = 0; // looked at again once the hold ends
    dropBatch(lane, true);
}

void SenderLanes::dropBatch(SenderLane &lane, bool releasing)
{
    if (releasing) {
        for (const OutboxEntry &entry : lane.batch)
            settlements.release(entry);
    }
    lane.clearBatch();
    // The next claim starts after what is still in flight, so that what went back comes next.
    lane.claimedUpToSeq = 0;
    for (const auto &transfer : lane.transfers) {
        for (const OutboxEntry &entry : transfer->entries)
            lane.claimedUpToSeq = std::max(lane.claimedUpToSeq, entry.seq);
    }
}

qint64 SenderLanes::claimAfter(const SenderLane &lane)
{
    // What is in flight is claimed already; once nothing is, what went back comes first. (An
    // answered request's outcome is committed in the same transaction, before the claim.)
    return lane.transfers.empty() ? 0 : lane.claimedUpToSeq;
}

void SenderLanes::settled()
{
    settlements.clear();
    for (auto &entry : lanes)
        entry.second->unsettledRequests = 0;
}

void SenderLanes::forgetClaims()
{
    for (auto &entry : lanes) {
        SenderLane &lane = *entry.second;
        lane.clearBatch();
        lane.retryAtUs = 0;
        lane.scanAtUs = 0;
        lane.fresh = true;
        lane.claimedUpToSeq = 0;
    }
    settled();
}

void SenderLanes::abortTransfers()
{
    for (auto &entry : lanes) {
        SenderLane &lane = *entry.second;
        for (std::size_t i = 0; i < lane.transfers.size(); ++i)
            qCWarning(ambervaneDelivery, "%s: in flight at the stop, aborted; the entry stays",
                      lane.key.operation.constData());
        removeTransfers(lane);
    }
}

} // namespace Ambervane
