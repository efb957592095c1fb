#ifndef SENDERSCHEDULE_H
#define SENDERSCHEDULE_H

#include <QtGlobal>

namespace Ambervane {

struct SenderLane;

// When the sender's thread wakes next, from the lanes' times and the next look for new lanes:
// a lane with a claim due wakes it at once, one on hold at its retry, one lingering at the end
// of its wait; a lane with all its requests out waits for their answers, which wake the poll
// themselves. Everything else waits for the look, and the look for a retry that comes
// within SenderTiming::lookCarriedUs after it. Nothing but times: no thread, no outbox.
class SenderSchedule
{
public:
    // lookAtUs: when the loop looks for new lanes next (and at the lanes without entries).
    SenderSchedule(qint64 nowUs, qint64 lookAtUs);

    void add(const SenderLane &lane);
    // Outcomes wait to be committed, which the outbox allows again from outboxRetryAtUs.
    void addSettlements(qint64 outboxRetryAtUs);

    qint64 atUs() const;
    // From now until atUs(), in whole milliseconds rounded up, for libcurl's poll.
    long waitMs() const;

private:
    const qint64 nowUs;
    const qint64 lookAtUs;
    qint64 untilUs;
};

} // namespace Ambervane

#endif // SENDERSCHEDULE_H
