#include "outboxwait.h"

#include "waitstatus.h"

#include "sender.h"

#include <QThread>

#include <atomic>
#include <climits>
#include <thread>

namespace {

// What a pass changes when it tries anything.
bool sameTotals(const Ambervane::Outbox::Totals &a, const Ambervane::Outbox::Totals &b)
{
    return a.entries == b.entries && a.delivered == b.delivered && a.rejected == b.rejected
        && a.lastErrorUs == b.lastErrorUs && a.nextAttemptUs == b.nextAttemptUs;
}

} // namespace

OutboxWait::OutboxWait(const Ambervane::SenderSettings &sender, const OutboxReport::Snapshot &start,
                       qint64 startWallUs, WaitStatus &status, qint64 patienceMs)
    : sender(sender)
    , start(start)
    , startWallUs(startWallUs)
    , status(status)
    , patienceMs(patienceMs)
{ }

OutboxProgress OutboxWait::progress() const
{
    return OutboxProgress::between(start, startWallUs, OutboxReport::read(sender.outboxPath),
                                   sender);
}

OutboxProgress OutboxWait::run(qint64 timeoutMs, const Pause &pause, bool ownPasses)
{
    qint64 nextPassAtMs = 0;
    bool passed = false;
    for (;;) {
        const OutboxReport::Snapshot now = OutboxReport::read(sender.outboxPath);
        const OutboxProgress progress = OutboxProgress::between(start, startWallUs, now, sender);
        const qint64 leftMs = timeoutMs - status.elapsedMs();
        qint64 chanceMs = leftMs > 0 ? progress.nextChanceMs(leftMs) : -1;
        // Passes of its own try what waits at once, backoff or not; then as the backoffs say.
        if (ownPasses && !passed && leftMs > 0 && progress.readable
            && progress.waiting > progress.withoutSecret)
            chanceMs = 0;
        if (chanceMs < 0)
            return progress;
        status.tick([&] { return progress.status(status.elapsedMs(), patienceMs); });
        if (ownPasses && chanceMs == 0 && status.elapsedMs() >= nextPassAtMs) {
            passed = true;
            if (!pass(leftMs)) {
                failedPass = true;
                return this->progress();
            }
            // Due entries that a pass leaves as they were (another process holds them, or
            // they are another application's) are not tried again at once.
            const OutboxReport::Snapshot after = OutboxReport::read(sender.outboxPath);
            if (after.readable && sameTotals(now.totals, after.totals))
                nextPassAtMs = status.elapsedMs() + idlePassMs;
            continue;
        }
        // A backoff that ends sooner is waited for to its end; otherwise the next look.
        pause(int(qMin<qint64>(qMin<qint64>(pollMs, leftMs), chanceMs > 0 ? chanceMs : pollMs)));
    }
}

void OutboxWait::tick()
{
    status.tick([this] { return progress().status(status.elapsedMs(), patienceMs); });
}

bool OutboxWait::pass(qint64 boundMs)
{
    std::atomic<bool> done{false};
    bool opened = false;
    std::thread worker([&] {
        opened = Ambervane::Sender::flush(sender, int(qMin<qint64>(boundMs, INT_MAX)));
        done = true;
    });
    while (!done) {
        QThread::msleep(pollMs / 5);
        tick();
    }
    worker.join();
    return opened;
}
