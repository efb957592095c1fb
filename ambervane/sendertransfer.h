#ifndef SENDERTRANSFER_H
#define SENDERTRANSFER_H

#include "curlhandles.h"
#include "outboxentry.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace Ambervane {

struct SenderLane;

// One request of a lane in flight: what it carries (one entry, or the Measurement Protocol
// events of one batch) and what its answer said so far.
struct SenderTransfer
{
    SenderTransfer() = default;
    SenderTransfer(const SenderTransfer &) = delete;
    SenderTransfer &operator=(const SenderTransfer &) = delete;

    SenderLane *lane = nullptr;
    CurlEasy handle; // back to the lane's spares once done
    std::vector<OutboxEntry> entries;
    QByteArray url; // as posted (with the API secret for the Measurement Protocol)
    QByteArray body;
    CurlHeaders headers;
    QByteArray retryAfter;
    QByteArray location;
    bool redirected = false; // followed a 307 or 308 once already
    bool validation = false; // to a validation server: the answer goes to the journal
    QString shownUrl; // validation: without the API secret
    QByteArray answer;
};

} // namespace Ambervane

#endif // SENDERTRANSFER_H
