// The sender thread's next wake-up, from its lanes' times and its next look for new lanes.
#include "senderschedule.h"

#include "senderlane.h"
#include "sendertiming.h"

#include <algorithm>
#include <limits>

namespace Ambervane {

SenderSchedule::SenderSchedule(qint64 nowUs, qint64 lookAtUs)
    : nowUs(nowUs)
    , lookAtUs(lookAtUs)
    , untilUs(std::numeric_limits<qint64>::max())
{ }

void SenderSchedule::add(const SenderLane &lane)
{
    // A full lane waits for its answers (they wake the poll) or its settlements.
    if (!lane.canStart())
        return;
    if (nowUs < lane.retryAtUs)
        untilUs = std::min(untilUs, lane.retryAtUs);
    else if (!lane.batch.empty())
        untilUs = nowUs;
    else if (lane.scanAtUs < lookAtUs)
        untilUs = std::min(untilUs, std::max(lane.scanAtUs, nowUs));
}

void SenderSchedule::addSettlements(qint64 outboxRetryAtUs)
{
    untilUs = std::min(untilUs, std::max(outboxRetryAtUs, nowUs));
}

qint64 SenderSchedule::atUs() const
{
    // The next look for new lanes (lanes without entries are looked at with it); a look that
    // has been put off wakes no later than a period from now.
    const qint64 lookUs = std::min(nowUs + SenderTiming::idleRescanUs, lookAtUs);
    // A lane backing off from a server that is down wakes the thread anyway: the look goes
    // along with its next try when that comes within lookCarriedUs of the look's time.
    if (untilUs > lookUs + SenderTiming::lookCarriedUs)
        return lookUs;
    // Maintenance wakes no one: it runs at the first wake-up after it is due, at the latest
    // with the next look for new lanes.
    return untilUs;
}

long SenderSchedule::waitMs() const
{
    return long(std::max<qint64>(0, (atUs() - nowUs + 999) / 1000));
}

} // namespace Ambervane
