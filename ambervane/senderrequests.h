#ifndef SENDERREQUESTS_H
#define SENDERREQUESTS_H

#include "curlhandles.h"

#include <QByteArray>
#include <QtGlobal>

#include <memory>

namespace Ambervane {

struct OutboxLane;
struct SenderControl;
struct SenderLane;
struct SenderSettings;
struct SenderTransfer;
class SenderLanes;
class SenderOutbox;

// The lanes' next requests, a few per lane at once (answered ones until their outcome is
// committed included) over the lane's kept connections: one entry, or a Measurement Protocol
// batch posted with the API secret; their headers (the key that makes a repeat harmless, and a
// report's time and client id) and the handles libcurl reports their answers through.
class SenderRequests
{
public:
    SenderRequests(std::shared_ptr<SenderControl> control, SenderOutbox &store, SenderLanes &lanes);
    SenderRequests(const SenderRequests &) = delete;
    SenderRequests &operator=(const SenderRequests &) = delete;

    // Whether the settings hold an API secret for the lane's Measurement Protocol URL, and the
    // URL to post to with it.
    static bool measurementTarget(const SenderSettings &settings, const OutboxLane &lane,
                                  QByteArray *postUrl);

    // Starts what every lane can start now.
    void startTransfers(qint64 nowUs);

private:
    enum class Start { Started, Failed, Deferred };

    // Starts the lane's next request; false when none started.
    bool startOne(SenderLane &lane, qint64 nowUs);
    Start start(SenderLane &lane);
    bool appendReportHeaders(SenderTransfer &transfer);
    // A spare handle of the lane, or a new one; null when none can be made.
    CurlEasy handleFor(SenderLane &lane);

    std::shared_ptr<SenderControl> control;
    SenderOutbox &store;
    SenderLanes &lanes;
    QByteArray clientId; // for the own backend's reports, read on their first request
};

} // namespace Ambervane

#endif // SENDERREQUESTS_H
