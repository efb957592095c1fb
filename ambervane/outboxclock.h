#ifndef OUTBOXCLOCK_H
#define OUTBOXCLOCK_H

#include <QtGlobal>

#include <chrono>

namespace Ambervane {

// The time the outbox measures ages, backoffs and leases in: microseconds that run with the
// monotonic clock while a process runs, so that a wall clock set back or ahead neither stops
// delivery nor expires entries at once. Across runs it resumes from the pair of wall time and
// outbox time last saved in the file: a gap between the runs counts only up to largestGapUs,
// backwards not at all. So an entry never looks older than it is; after a long pause it may
// look younger, and is then tried rather than dropped.
//
// A fresh outbox starts its time at the wall clock, so that both read alike until the wall
// clock steps.
class OutboxClock
{
public:
    // The most a pause between two runs (or a wall clock set ahead meanwhile) adds.
    static constexpr qint64 largestGapUs = qint64(5) * 60 * 1000 * 1000;

    // The outbox time a run starts with, from the pair last saved and the wall clock now.
    static qint64 resumed(qint64 savedWallUs, qint64 savedOutboxUs, qint64 wallNowUs);

    OutboxClock();
    // Runs on from outboxUs, now.
    explicit OutboxClock(qint64 outboxUs);

    qint64 nowUs() const;
    // Another process saved a later time than this clock reads: it catches up, so that the
    // processes sharing a file agree on leases and backoffs.
    void catchUp(qint64 savedOutboxUs);

private:
    using Steady = std::chrono::steady_clock;

    qint64 baseUs;
    Steady::time_point baseAt;
};

} // namespace Ambervane

#endif // OUTBOXCLOCK_H
