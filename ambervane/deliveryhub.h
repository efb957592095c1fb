#ifndef DELIVERYHUB_H
#define DELIVERYHUB_H

#include "outbox.h"
#include "outboxclock.h"
#include "outboxentry.h"
#include "outboxlimits.h"
#include "sender.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace Ambervane {

struct TransportSettings;

// What the objects of a process that deliver through one outbox share: the connection their
// sends store with, and the sender. The first object starts the sender; when the last one
// goes, the sender gets its flush window and stops on its own, without holding up the caller
// (the library stays loaded for it, see CMakeLists.txt). An object made again meanwhile takes
// the stop back. A process that exits gets the same bounded stop from the exit hook, which
// waits for every sender's window.
//
// A store waits at most SendBudget::storeWaitMs for the outbox. When it cannot take an entry
// (busy, full, damaged, not an outbox), the sends post directly; after a busy or full outbox
// they do so at once for a while rather than waiting again.
//
// One hub per outbox file and process, never destroyed: objects may still be destroyed while
// the process runs its static destructors.
class DeliveryHub
{
public:
    // Counts an object of the hub of the outbox the settings name. Null when they name none.
    static DeliveryHub *attach(const TransportSettings &settings);
    // The object is gone.
    void detach();
    // Once the last object of the outbox is gone: waits until its sender has ended, at most for
    // its flush window and Sender::stopMarginMs. For a caller that removes the outbox next.
    static void awaitStopped(const QString &outboxPath);

    DeliveryHub(const DeliveryHub &) = delete;
    DeliveryHub &operator=(const DeliveryHub &) = delete;

    // True once the entry is durably stored, as this application's; false when the outbox
    // cannot take it.
    bool store(OutboxEntry entry);
    // Counts a request that was refused before it could be stored as rejected, with its
    // error; false when the outbox cannot be written.
    bool reject(const QByteArray &error);

private:
    using Steady = std::chrono::steady_clock;

    explicit DeliveryHub(const QString &outboxPath);
    ~DeliveryHub() = default;
    // With the registry's lock held.
    void startSender(const SenderSettings &settings);
    // With storeLock held: the outbox open for storing, or false.
    bool openForStore();
    // With storeLock held: what a failed store or open means for the next sends.
    void afterFailure(bool opening);

    // A store waiting for the commit that takes its entry.
    struct Waiting
    {
        OutboxEntry entry;
        bool done = false;
        bool ok = false;
    };
    // One transaction for the entries of the waiting stores.
    bool commit(const std::vector<Waiting *> &batch);
    static void stopAllAtExit();

    const QString path;

    // Guarded by the registry's lock, like the senders.
    int objects = 0;
    int flushMs = 0;

    // The stores waiting for a commit, and whether one is being made.
    std::mutex queueLock;
    std::condition_variable committed;
    std::vector<Waiting *> queue;
    bool committing = false;

    std::mutex storeLock;
    Outbox outbox; // guarded by storeLock, like everything down to said
    OutboxClock clock;
    Steady::time_point quietUntil; // sends post directly until then
    OutboxLimits limits;
    QByteArray application;
    Outbox::Problem said = Outbox::Problem::None; // the last problem said, said once
    Steady::time_point fullSaidAt;

    // Replaced only while no object exists, so the sends never see it change.
    std::unique_ptr<Sender> sender;
    // Senders that were ending when an object came again: joined once they have.
    std::vector<std::unique_ptr<Sender>> ending;
};

} // namespace Ambervane

#endif // DELIVERYHUB_H
