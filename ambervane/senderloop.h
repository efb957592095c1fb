#ifndef SENDERLOOP_H
#define SENDERLOOP_H

#include "outbox.h"
#include "outboxclock.h"
#include "senderlane.h"

#include <QByteArray>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace Ambervane {

struct SenderControl;
struct SenderTransfer;

// The sender's work, on its thread (or, for a flush, on the caller's): each lane's oldest due
// entries first, a few requests per lane at a time (SenderSettings::laneRequests) over the
// lane's kept connections, each entry removed once its server has answered 2xx. Answered
// requests count against that number until their outcome is committed, in one transaction for
// all that came in meanwhile, so that a kill leaves at most that many delivered entries per
// lane behind. Runs until its control asks it to stop, then until its deadline or, in a flush,
// until nothing more is due.
class SenderLoop
{
public:
    explicit SenderLoop(std::shared_ptr<SenderControl> control);
    ~SenderLoop();
    SenderLoop(const SenderLoop &) = delete;
    SenderLoop &operator=(const SenderLoop &) = delete;

    void run();
    bool opened() const { return wasOpened; }

private:
    using Steady = std::chrono::steady_clock;
    enum class Start { Started, Failed, Deferred };

    bool stopping(Steady::time_point *deadline);
    bool leave();
    bool openOutbox();
    void maintain(qint64 nowUs);
    void discoverLanes(qint64 nowUs);
    void dropOrphans(qint64 nowUs);
    SenderLane &laneFor(const OutboxLane &key);
    void takeStoredLanes();
    void setSleeping(const SenderLane &lane, bool sleeping);
    void collect(qint64 nowUs);
    void settleTransfer(SenderTransfer &transfer, CURLcode code, long status, qint64 nowUs);
    void exchange(qint64 nowUs);
    // Claims what the lane sends next, in the exchange's transaction.
    bool claimFor(SenderLane &lane, qint64 nowUs);
    bool prepareMeasurement(SenderLane &lane, QVector<OutboxEntry> claimed);
    // Whether the lane's next Measurement Protocol request waits for more events first.
    bool lingers(SenderLane &lane, qint64 nowUs);
    // Where the lane's next claim starts: after what it has in flight.
    qint64 claimAfter(const SenderLane &lane) const;
    // The outcomes waiting for the outbox are committed.
    void settled();
    void startTransfers(qint64 nowUs);
    // Starts the lane's next request; false when none started.
    bool startOne(SenderLane &lane, qint64 nowUs);
    Start start(SenderLane &lane);
    bool measurementTarget(const SenderLane &lane, QByteArray *postUrl);
    bool appendReportHeaders(SenderTransfer &transfer);
    // A spare handle of the lane, or a new one; null when none can be made.
    CurlEasy handleFor(SenderLane &lane);
    void holdLane(SenderLane &lane, qint64 untilUs);
    // Forgets the lane's claimed entries that are not in flight; releasing: their leases end
    // with the next settlements (else their claim was rolled back).
    void dropBatch(SenderLane &lane, bool releasing);
    void release(const OutboxEntry &entry);
    void afterFailure(const char *what);
    void repair();
    void journalAnswer(const SenderTransfer &transfer, long status);
    void note(const Outbox::Settlement &settlement, const QByteArray &failure, int tries,
              int entries, qint64 nowUs) const;
    bool busy(qint64 nowUs) const;
    long waitMs(qint64 nowUs, Steady::time_point deadline, bool isStopping) const;
    void finish();

    std::shared_ptr<SenderControl> control;
    Outbox outbox;
    OutboxClock clock;
    QByteArray owner;
    std::map<OutboxLane, std::unique_ptr<SenderLane>> lanes;
    // Outcomes waiting for the outbox, with the lane each belongs to.
    std::vector<std::pair<Outbox::Settlement, SenderLane *>> unsettled;
    qint64 outboxRetryAtUs = 0;
    qint64 maintainAtUs = 0;
    qint64 discoverAtUs = 0;
    qint64 fullSaidAtUs = -1;
    bool wasOpened = false;
    std::mt19937_64 random;
    QByteArray clientId; // for the own backend's reports, read on their first request
};

} // namespace Ambervane

#endif // SENDERLOOP_H
