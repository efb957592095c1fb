#include "deliveryhub.h"

#include "outboxentry.h"
#include "transportsettings.h"

#include <cstdlib>
#include <map>
#include <vector>

namespace Ambervane {

namespace {

// After the outbox could not be opened, sends post directly this long before it is tried again.
constexpr auto reopenDelay = std::chrono::seconds(1);

struct Registry
{
    std::mutex lock;
    std::map<QString, std::weak_ptr<DeliveryHub>> hubs;
    bool exiting = false; // no sender starts once the exit hook has run
    bool hookSet = false;
};

// Never destroyed: objects may still send while the process runs its static destructors.
Registry &registry()
{
    static Registry *const instance = new Registry;
    return *instance;
}

} // namespace

std::shared_ptr<DeliveryHub> DeliveryHub::attach(const TransportSettings &settings)
{
    if (settings.outboxPath.isEmpty())
        return nullptr;
    Registry &hubs = registry();
    std::lock_guard<std::mutex> locker(hubs.lock);
    std::shared_ptr<DeliveryHub> hub = hubs.hubs[settings.outboxPath].lock();
    if (hub)
        return hub;
    hub.reset(new DeliveryHub(settings, !hubs.exiting));
    hubs.hubs[settings.outboxPath] = hub;
    if (!hubs.hookSet) {
        // After libcurl's own set-up, so that this runs before anything it registered.
        hubs.hookSet = std::atexit(&DeliveryHub::stopAllAtExit) == 0;
    }
    return hub;
}

DeliveryHub::DeliveryHub(const TransportSettings &settings, bool withSender)
    : path(settings.outboxPath)
    , limits(settings.limits)
    , flushMs(settings.flushMs)
    , sender(settings.outboxPath)
{
    // Entries an earlier run left are delivered from now on, before any new send.
    if (withSender)
        sender.start();
}

DeliveryHub::~DeliveryHub()
{
    sender.stop(flushMs);
    Registry &hubs = registry();
    std::lock_guard<std::mutex> locker(hubs.lock);
    const auto found = hubs.hubs.find(path);
    if (found != hubs.hubs.end() && found->second.expired())
        hubs.hubs.erase(found);
}

bool DeliveryHub::store(const OutboxEntry &entry)
{
    {
        std::lock_guard<std::mutex> locker(storeLock);
        const auto now = std::chrono::steady_clock::now();
        if (!outbox.isOpen()) {
            if (now < nextOpen)
                return false;
            if (!outbox.open(path, Outbox::Purpose::Store)) {
                nextOpen = now + reopenDelay;
                return false;
            }
        }
        if (!outbox.store(entry, limits)) {
            // Opened afresh next time: the file may have been replaced or repaired meanwhile.
            outbox.close();
            return false;
        }
    }
    sender.wake();
    return true;
}

void DeliveryHub::stopAllAtExit()
{
    std::vector<std::shared_ptr<DeliveryHub>> live;
    {
        Registry &hubs = registry();
        std::lock_guard<std::mutex> locker(hubs.lock);
        hubs.exiting = true;
        for (const auto &entry : hubs.hubs) {
            if (std::shared_ptr<DeliveryHub> hub = entry.second.lock())
                live.push_back(hub);
        }
    }
    // All flush windows run at once, so the exit waits for one of them.
    for (const auto &hub : live)
        hub->sender.requestStop(hub->flushMs);
    for (const auto &hub : live)
        hub->sender.awaitStop();
}

} // namespace Ambervane
