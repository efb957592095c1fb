#ifndef SENDERLOOP_H
#define SENDERLOOP_H

#include "senderanswers.h"
#include "senderexchange.h"
#include "senderlanes.h"
#include "senderoutbox.h"
#include "senderrequests.h"
#include "sendersettlements.h"

#include <chrono>
#include <memory>

namespace Ambervane {

struct SenderControl;

// The sender's work, on its thread (or, for a flush, on the caller's): each lane's oldest due
// entries first, a few requests per lane at a time (SenderSettings::laneRequests) over the
// lane's kept connections, each entry removed once its server has answered 2xx. Answered
// requests count against that number until their outcome is committed, in one transaction for
// all that came in meanwhile, so that a kill leaves at most that many delivered entries per
// lane behind. Runs until its control asks it to stop, then until its deadline or, in a flush,
// until nothing more is due. This class keeps the rounds going and ends them; its parts do the
// work of each round.
class SenderLoop
{
public:
    explicit SenderLoop(std::shared_ptr<SenderControl> control);
    SenderLoop(const SenderLoop &) = delete;
    SenderLoop &operator=(const SenderLoop &) = delete;

    void run();
    bool opened() const { return wasOpened; }

private:
    using Steady = std::chrono::steady_clock;

    bool leave();
    void maintain(qint64 nowUs);
    bool busy(qint64 nowUs) const;
    long waitMs(qint64 nowUs, Steady::time_point deadline, bool isStopping) const;
    void finish();

    std::shared_ptr<SenderControl> control;
    SenderSettlements settlements;
    SenderOutbox store;
    SenderLanes lanes;
    SenderExchange exchange;
    SenderRequests requests;
    SenderAnswers answers;
    qint64 maintainAtUs = 0;
    bool wasOpened = false;
};

} // namespace Ambervane

#endif // SENDERLOOP_H
