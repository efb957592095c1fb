#ifndef DELIVERYHUB_H
#define DELIVERYHUB_H

#include "outbox.h"
#include "outboxlimits.h"
#include "sender.h"

#include <QString>

#include <chrono>
#include <memory>
#include <mutex>

namespace Ambervane {

struct OutboxEntry;
struct TransportSettings;

// What the objects of a process that deliver through one outbox share: the connection their
// sends store with, and the sender. Made with the first such object, which starts the sender;
// gone with the last, which gives the sender its flush window and stops it. A process that
// exits with objects alive gets the same bounded stop from the exit hook.
class DeliveryHub
{
public:
    // The hub of the outbox the settings name. Null when they name none.
    static std::shared_ptr<DeliveryHub> attach(const TransportSettings &settings);
    ~DeliveryHub();

    DeliveryHub(const DeliveryHub &) = delete;
    DeliveryHub &operator=(const DeliveryHub &) = delete;

    // True once the entry is durably stored; false when the outbox cannot take it.
    bool store(const OutboxEntry &entry);

private:
    DeliveryHub(const TransportSettings &settings, bool withSender);
    static void stopAllAtExit();

    const QString path;
    const OutboxLimits limits;
    const int flushMs;

    std::mutex storeLock;
    Outbox outbox; // guarded by storeLock, like nextOpen
    std::chrono::steady_clock::time_point nextOpen;

    Sender sender;
};

} // namespace Ambervane

#endif // DELIVERYHUB_H
