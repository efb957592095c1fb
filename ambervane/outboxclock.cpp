// The outbox's own time: monotonic within a run, resumed across runs from the pair it saved.
#include "outboxclock.h"

#include "wallclock.h"

#include <algorithm>

namespace Ambervane {

qint64 OutboxClock::resumed(qint64 savedWallUs, qint64 savedOutboxUs, qint64 wallNowUs)
{
    if (savedWallUs <= 0 && savedOutboxUs <= 0)
        return wallNowUs;
    const qint64 gap = std::clamp<qint64>(wallNowUs - savedWallUs, 0, largestGapUs);
    return savedOutboxUs + gap;
}

OutboxClock::OutboxClock()
    : OutboxClock(WallClock::nowUs())
{ }

OutboxClock::OutboxClock(qint64 outboxUs)
    : baseUs(outboxUs)
    , baseAt(Steady::now())
{ }

qint64 OutboxClock::nowUs() const
{
    using namespace std::chrono;
    return baseUs + duration_cast<microseconds>(Steady::now() - baseAt).count();
}

void OutboxClock::catchUp(qint64 savedOutboxUs)
{
    const qint64 now = nowUs();
    if (savedOutboxUs > now)
        baseUs += savedOutboxUs - now;
}

} // namespace Ambervane
