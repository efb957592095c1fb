// The sender's loop: its rounds, their wake-ups, and the stop.
#include "senderloop.h"

#include "sendercontrol.h"
#include "senderschedule.h"
#include "sendertiming.h"
#include "wallclock.h"

#include <algorithm>

namespace Ambervane {

namespace {

// A wake-up for other work this close before the next look for new lanes takes that look
// along, so that the looks stay at least five seconds apart and need no wake-up of their own.
constexpr qint64 rescanEarlyUs = 1000 * 1000;
// After the deadline, the time left to note what was delivered and to release the rest.
constexpr auto settleGrace = std::chrono::milliseconds(20);

} // namespace

SenderLoop::SenderLoop(std::shared_ptr<SenderControl> shared)
    : control(std::move(shared))
    , store(control, [this] { lanes.forgetClaims(); })
    , lanes(control, store, settlements)
    , exchange(control, store, lanes, settlements)
    , requests(control, store, lanes)
    , answers(control, lanes, settlements)
{
    store.file().setGiveUp([this] {
        Steady::time_point deadline;
        return control->isStopping(&deadline) && Steady::now() >= deadline + settleGrace;
    });
}

bool SenderLoop::leave()
{
    // Decided under the lock that resume() takes: a stop taken back meanwhile keeps the loop.
    std::lock_guard<std::mutex> locker(control->lock);
    if (!control->stopping)
        return false;
    control->leaving = true;
    return true;
}

void SenderLoop::run()
{
    if (!control->multi)
        return;
    // An outbox that cannot be opened yet (none stored so far, a full disk, a file in the way)
    // is tried again every second, and at once when a send has stored an entry, until the stop.
    while (!store.open()) {
        if (control->isStopping() && leave())
            return;
        {
            std::lock_guard<std::mutex> locker(control->lock);
            control->sleeping.clear(); // unknown lanes wake the thread
        }
        curl_multi_poll(control->multi, nullptr, 0, int(SenderTiming::outboxRetryUs / 1000),
                        nullptr);
        if (control->isStopping() && leave())
            return;
    }
    wasOpened = true;
    Outbox &outbox = store.file();
    // A file damaged while no sender ran is found before anything is claimed from it.
    if (!outbox.quickCheck() && outbox.problem() == Outbox::Problem::Damaged)
        store.repair();

    for (;;) {
        Steady::time_point deadline;
        const bool isStopping = control->isStopping(&deadline);
        if (isStopping && Steady::now() >= deadline && leave())
            break;
        const qint64 nowUs = store.nowUs();
        if (nowUs + rescanEarlyUs >= lanes.lookAtUs())
            lanes.discover(nowUs);
        if (!isStopping && nowUs >= maintainAtUs)
            maintain(nowUs);

        answers.collect(nowUs);
        lanes.takeStored();
        exchange.run(nowUs);
        requests.startTransfers(nowUs);
        // In a flush, or once stopping: nothing in flight and nothing more due.
        const bool working = busy(store.nowUs());
        if (isStopping && !working && leave())
            break;
        // The log into the file when there is a moment, or when it has grown large: never
        // on a send's thread, never per delivery.
        if (outbox.walFrames() >= Outbox::checkpointFrames
            || (!working && outbox.walFrames() >= Outbox::idleCheckpointFrames))
            outbox.checkpoint();

        curl_multi_poll(control->multi, nullptr, 0, int(waitMs(nowUs, deadline, isStopping)),
                        nullptr);
        int running = 0;
        curl_multi_perform(control->multi, &running);
    }
    finish();
}

void SenderLoop::maintain(qint64 nowUs)
{
    if (!store.maintain(nowUs)) {
        maintainAtUs = nowUs + SenderTiming::outboxRetryUs;
        return;
    }
    maintainAtUs = nowUs + SenderTiming::maintenanceUs;
    lanes.dropOrphans(nowUs);
    lanes.forgetIdle(nowUs);
}

bool SenderLoop::busy(qint64 nowUs) const
{
    for (const auto &entry : lanes) {
        const SenderLane &lane = *entry.second;
        if (!lane.transfers.empty() || (!lane.batch.empty() && nowUs >= lane.retryAtUs))
            return true;
    }
    return !settlements.empty() && nowUs >= store.retryAtUs();
}

long SenderLoop::waitMs(qint64 nowUs, Steady::time_point deadline, bool isStopping) const
{
    SenderSchedule schedule(nowUs, lanes.lookAtUs());
    for (const auto &entry : lanes)
        schedule.add(*entry.second);
    if (!settlements.empty())
        schedule.addSettlements(store.retryAtUs());
    long ms = schedule.waitMs();
    if (isStopping) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
        ms = std::min<long>(ms, std::max<long>(0, long(left.count()) + 1));
    }
    return ms;
}

void SenderLoop::finish()
{
    // Whatever is still in flight stays for the next run.
    control->abort = true;
    int running = 0;
    curl_multi_perform(control->multi, &running);
    answers.collect(store.nowUs());
    lanes.abortTransfers();
    // What was delivered is noted; every lease of this sender ends.
    Outbox &outbox = store.file();
    bool ok = outbox.begin() && settlements.settleOutcomes(outbox, store.owner());
    ok = ok && outbox.releaseLeases(store.owner());
    ok = ok && outbox.saveClock(WallClock::nowUs(), store.nowUs());
    if (!ok || !outbox.commit())
        outbox.rollback();
    if (outbox.walFrames() > 0)
        outbox.checkpoint();
    lanes.settled();
    outbox.close();
}

} // namespace Ambervane
