#ifndef OUTBOXWAIT_H
#define OUTBOXWAIT_H

#include "outboxprogress.h"
#include "outboxreport.h"
#include "sendersettings.h"

#include <functional>

class WaitStatus;

// A wait for the outbox to deliver: until nothing waits, or nothing more can be delivered
// within the timeout (only backoffs that end later, or entries no API secret of this run may
// go with), saying what it waits for at least once a second. The tries are either another
// sender's (the transport's thread, in the session and in validate) or passes of kivhost's own
// in this process (`kivhost outbox --flush`): a pass delivers what is due, and the next one
// follows when the earliest backoff ends.
class OutboxWait
{
public:
    // How often the outbox is looked at while waiting.
    static constexpr int pollMs = 50;
    // A pass that changed nothing is not repeated sooner than this.
    static constexpr int idlePassMs = 250;

    // How the wait passes a few milliseconds: the event loop, or a sleep.
    using Pause = std::function<void(int ms)>;

    // The counts are against start, taken when the run (or the flush) began at startWallUs.
    // patienceMs: how long without an answer before the status says so.
    OutboxWait(const Ambervane::SenderSettings &sender, const OutboxReport::Snapshot &start,
               qint64 startWallUs, WaitStatus &status, qint64 patienceMs);

    // Waits up to timeoutMs; with ownPasses, makes the tries itself. What became of the
    // entries when it ended.
    OutboxProgress run(qint64 timeoutMs, const Pause &pause, bool ownPasses);
    // Whether one of its own passes could not open the outbox for delivery.
    bool passFailed() const { return failedPass; }

    OutboxProgress progress() const;

private:
    // Prints the status line when one is due.
    void tick();
    // One Sender::flush pass on a thread of its own, bounded by boundMs, the status going on
    // meanwhile; false when it could not open the outbox.
    bool pass(qint64 boundMs);

    const Ambervane::SenderSettings sender;
    const OutboxReport::Snapshot start;
    const qint64 startWallUs;
    WaitStatus &status;
    const qint64 patienceMs;
    bool failedPass = false;
};

#endif // OUTBOXWAIT_H
