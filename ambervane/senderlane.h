#ifndef SENDERLANE_H
#define SENDERLANE_H

#include "curlhandles.h"
#include "outboxentry.h"
#include "outboxlane.h"
#include "sendertransfer.h"

#include <deque>
#include <memory>
#include <vector>

namespace Ambervane {

// What the sender keeps of one lane: its claimed entries, its requests in flight (a few at
// once, each over a kept connection), and when it is looked at next. A failed try holds the
// lane until the backoff its head entry earned; nothing claimed after it passes that entry.
struct SenderLane
{
    explicit SenderLane(const OutboxLane &key, bool measurement, int mostRequests)
        : key(key)
        , measurement(measurement)
        , mostRequests(mostRequests)
    { }
    SenderLane(const SenderLane &) = delete;
    SenderLane &operator=(const SenderLane &) = delete;

    const OutboxLane key;
    const bool measurement; // Measurement Protocol events, sent as batches
    // Requests in flight, and answered but not yet settled in the outbox, together at most:
    // what a kill can leave delivered and still stored.
    const int mostRequests;
    // Claimed and not yet in flight, oldest first. A Measurement Protocol lane claims one
    // batch at a time; its key is batchKey.
    std::deque<OutboxEntry> batch;
    QByteArray batchKey;
    QByteArray batchBody;
    qint64 leaseUntilUs = 0;
    std::vector<std::unique_ptr<SenderTransfer>> transfers; // in flight
    std::vector<CurlEasy> spareHandles; // of finished transfers, for the kept connections
    int unsettledRequests = 0; // answered, their outcome not yet committed
    // The newest entry claimed while requests are out: the next claim starts after it. Zero
    // once the lane has nothing out, so that what went back is claimed again first.
    qint64 claimedUpToSeq = 0;
    qint64 retryAtUs = 0; // on hold until then, for its head entry's backoff
    qint64 scanAtUs = 0; // looked at again then, when it had no entries
    qint64 idleSinceUs = -1; // since when it has had no entries; -1 while it has some
    bool fresh = true; // the first claim of a run ignores the backoff of an earlier one

    // Forgets what is claimed and not in flight, its batch's key and body with it.
    void clearBatch()
    {
        batch.clear();
        batchKey.clear();
        batchBody.clear();
    }
    bool hasOut() const { return !transfers.empty() || unsettledRequests > 0; }
    bool canStart() const { return int(transfers.size()) + unsettledRequests < mostRequests; }
};

} // namespace Ambervane

#endif // SENDERLANE_H
