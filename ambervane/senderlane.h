#ifndef SENDERLANE_H
#define SENDERLANE_H

#include "curlhandles.h"
#include "outboxentry.h"
#include "outboxlane.h"
#include "sendertransfer.h"

#include <deque>
#include <memory>

namespace Ambervane {

// What the sender keeps of one lane: its claimed entries, its request in flight, its kept
// connection, and when it is looked at next. A failed try holds the lane until the backoff its
// head entry earned; nothing of the lane passes that entry.
struct SenderLane
{
    explicit SenderLane(const OutboxLane &key, bool measurement)
        : key(key)
        , measurement(measurement)
    { }
    SenderLane(const SenderLane &) = delete;
    SenderLane &operator=(const SenderLane &) = delete;

    const OutboxLane key;
    const bool measurement; // Measurement Protocol events, sent as batches
    // Claimed and not yet in flight, oldest first. A Measurement Protocol lane claims one
    // batch at a time; its key is batchKey.
    std::deque<OutboxEntry> batch;
    QByteArray batchKey;
    QByteArray batchBody;
    qint64 leaseUntilUs = 0;
    std::unique_ptr<SenderTransfer> transfer;
    CurlEasy handle; // kept for the lane's connection
    qint64 retryAtUs = 0; // on hold until then, for its head entry's backoff
    qint64 scanAtUs = 0; // looked at again then, when it had no entries
    qint64 idleSinceUs = -1; // since when it has had no entries; -1 while it has some
    bool fresh = true; // the first claim of a run ignores the backoff of an earlier one
};

} // namespace Ambervane

#endif // SENDERLANE_H
