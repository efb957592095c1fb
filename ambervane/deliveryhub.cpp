#include "deliveryhub.h"

#include "ambervanelogging.h"
#include "applicationname.h"
#include "deliveryrules.h"
#include "filesizesignal.h"
#include "outboxentry.h"
#include "sendbudget.h"
#include "transportsettings.h"
#include "wallclock.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdlib>
#include <map>

namespace Ambervane {

namespace {

// After the outbox could not be opened or written, sends post directly this long before it is
// tried again.
constexpr auto quietDelay = std::chrono::milliseconds(SendBudget::quietAfterFailureMs);
// How often a full disk is said while it stays full.
constexpr auto fullNotice = std::chrono::minutes(1);

struct Registry
{
    std::mutex lock;
    std::map<QString, DeliveryHub *> hubs;
    bool exiting = false; // no sender starts once the exit hook has run
    bool hookSet = false;
};

// Never destroyed, like the hubs.
Registry &registry()
{
    static Registry *const instance = new Registry;
    return *instance;
}

// The objects of static lifetime a sender thread uses (the logging categories and Qt's
// registry behind them, the local encoding of file names, Qt's date parsing), made now on
// this thread, so that they are destroyed only after the exit hook has waited for the senders.
void makeSendersStatics(const QString &path)
{
    ambervaneDelivery();
    (void)QFile::encodeName(path);
    (void)QFileInfo::exists(path);
    (void)DeliveryRules::retryAfterMs("Sun, 06 Nov 1994 08:49:37 GMT",
                                      QDateTime::currentDateTimeUtc());
}

} // namespace

DeliveryHub *DeliveryHub::attach(const TransportSettings &settings)
{
    if (settings.outboxPath.isEmpty())
        return nullptr;
    Registry &all = registry();
    std::lock_guard<std::mutex> locker(all.lock);
    if (!all.hookSet) {
        // Before any sender starts. Exit handlers run last registered first: what the hook
        // waits for must not find an object destroyed that was made after it was registered.
        makeSendersStatics(settings.outboxPath);
        // After libcurl's own set-up, so that this runs before anything it registered.
        all.hookSet = std::atexit(&DeliveryHub::stopAllAtExit) == 0;
    }
    DeliveryHub *&hub = all.hubs[settings.outboxPath];
    if (!hub)
        hub = new DeliveryHub(settings.outboxPath);
    if (hub->objects++ == 0) {
        // The settings of the first object of a run count until its last object is gone.
        hub->flushMs = settings.flushMs;
        {
            std::lock_guard<std::mutex> storeLocker(hub->storeLock);
            hub->limits = settings.limits;
        }
        // Entries an earlier run left are delivered from now on, before any new send.
        if (!all.exiting)
            hub->startSender(SenderSettings::from(settings, hub->application));
    }
    return hub;
}

DeliveryHub::DeliveryHub(const QString &outboxPath)
    : path(outboxPath)
    , application(ApplicationName::current())
{ }

void DeliveryHub::startSender(const SenderSettings &settings)
{
    // A sender still in its flush window goes on as if it had never been asked to stop, with
    // the secret and the journal of the new run.
    if (sender && sender->resume()) {
        sender->configure(settings);
        return;
    }
    ending.erase(std::remove_if(ending.begin(), ending.end(),
                                [](const std::unique_ptr<Sender> &old) { return old->hasEnded(); }),
                 ending.end());
    if (sender && !sender->hasEnded())
        ending.push_back(std::move(sender));
    sender = std::make_unique<Sender>(settings);
    // The outbox made and opened for the sends on the sender's thread, so that the first send
    // of a run, maybe a synchronous report on the host's thread, finds it open.
    sender->start([this] {
        std::lock_guard<std::mutex> locker(storeLock);
        const FileSizeSignalGuard guard;
        openForStore();
    });
}

void DeliveryHub::detach()
{
    Registry &all = registry();
    std::lock_guard<std::mutex> locker(all.lock);
    if (--objects > 0)
        return;
    if (sender)
        sender->requestStop(flushMs);
    // The file is not kept open between runs.
    std::lock_guard<std::mutex> storeLocker(storeLock);
    if (outbox.isOpen()) {
        const FileSizeSignalGuard guard;
        outbox.saveClock(WallClock::nowUs(), clock.nowUs());
    }
    outbox.close();
    quietUntil = {};
}

void DeliveryHub::awaitStopped(const QString &outboxPath)
{
    Registry &all = registry();
    // Held throughout, so that no object comes and replaces the sender meanwhile; the wait is
    // bounded by the flush window.
    std::lock_guard<std::mutex> locker(all.lock);
    const auto found = all.hubs.find(outboxPath);
    if (found == all.hubs.end() || found->second->objects > 0 || !found->second->sender)
        return;
    found->second->sender->awaitStop();
}

bool DeliveryHub::openForStore()
{
    const auto now = Steady::now();
    if (now < quietUntil)
        return false;
    // A file set aside meanwhile is no longer the one this connection writes to.
    if (outbox.isOpen() && outbox.setAsideSinceOpen())
        outbox.close();
    if (outbox.isOpen())
        return true;
    if (!outbox.open(path, Outbox::Purpose::Store)) {
        afterFailure(true);
        return false;
    }
    clock = outbox.clock();
    // Kept at once, so that the entries this run stores count their age in the same time in
    // the next run, whatever its wall clock says.
    outbox.saveClock(WallClock::nowUs(), clock.nowUs());
    said = Outbox::Problem::None;
    return true;
}

void DeliveryHub::afterFailure(bool opening)
{
    const Outbox::Problem problem = outbox.problem();
    const auto now = Steady::now();
    quietUntil = now + quietDelay;
    switch (problem) {
    case Outbox::Problem::Busy:
        // Kept open: the other connection's transaction ends soon.
        return;
    case Outbox::Problem::Full:
        if (said != problem || now - fullSaidAt >= fullNotice) {
            fullSaidAt = now;
            qCWarning(ambervaneDelivery,
                      "outbox: the disk is full; sends post directly until there is room (%s)",
                      outbox.problemText().constData());
        }
        break;
    case Outbox::Problem::Damaged:
        // The sender checks the file and sets it aside; the next store opens the fresh one.
        if (sender)
            sender->suspectDamage();
        if (said != problem)
            qCWarning(ambervaneDelivery, "outbox: a store found the file damaged (%s)",
                      outbox.problemText().constData());
        break;
    default:
        // Once per kind while it lasts: a file in the way stays in the way.
        if (said != problem) {
            qCWarning(ambervaneDelivery, "outbox: %s %s; sends post directly%s%s",
                      opening ? "cannot be opened:" : "cannot take an entry:",
                      Outbox::problemName(problem).constData(),
                      outbox.problemText().isEmpty() ? "" : ": ", outbox.problemText().constData());
        }
        break;
    }
    said = problem;
    outbox.close();
}

bool DeliveryHub::reject(const QByteArray &error)
{
    std::lock_guard<std::mutex> locker(storeLock);
    const FileSizeSignalGuard guard;
    if (!openForStore())
        return false;
    if (outbox.noteRejected(error))
        return true;
    afterFailure(false);
    return false;
}

bool DeliveryHub::store(OutboxEntry entry)
{
    // Group commit: the first caller commits what is queued; callers that come meanwhile wait
    // for the next commit, which the first of them makes with all of theirs. A caller alone
    // never waits for company.
    entry.application = application;
    Waiting mine{std::move(entry)};
    std::unique_lock<std::mutex> queued(queueLock);
    queue.push_back(&mine);
    while (!mine.done) {
        if (committing) {
            committed.wait(queued);
            continue;
        }
        committing = true;
        std::vector<Waiting *> batch;
        batch.swap(queue);
        queued.unlock();
        const bool ok = commit(batch);
        queued.lock();
        for (Waiting *waiting : batch) {
            waiting->ok = ok;
            waiting->done = true;
        }
        committing = false;
        committed.notify_all();
    }
    return mine.ok;
}

bool DeliveryHub::commit(const std::vector<Waiting *> &batch)
{
    QVector<OutboxEntry> entries;
    entries.reserve(int(batch.size()));
    for (const Waiting *waiting : batch)
        entries.append(waiting->entry);

    std::lock_guard<std::mutex> locker(storeLock);
    // The caller's thread: a file size limit fails the write (a full disk), never the host.
    const FileSizeSignalGuard guard;
    if (!openForStore())
        return false;
    if (!outbox.store(entries, limits, clock.nowUs())) {
        afterFailure(false);
        return false;
    }
    // The sender set the file aside while the entries went into it: they go into the fresh
    // one, but those the sender took over from the old one already.
    if (outbox.setAsideSinceOpen()) {
        outbox.close();
        if (!openForStore()) {
            afterFailure(false);
            return false;
        }
        QVector<OutboxEntry> again;
        for (const OutboxEntry &entry : entries) {
            if (!outbox.holds(entry.id))
                again.append(entry);
        }
        if (!outbox.store(again, limits, clock.nowUs())) {
            afterFailure(false);
            return false;
        }
    }
    if (sender) {
        for (const OutboxEntry &entry : entries)
            sender->wake(entry.lane());
    }
    return true;
}

void DeliveryHub::stopAllAtExit()
{
    std::vector<Sender *> senders;
    {
        Registry &all = registry();
        std::lock_guard<std::mutex> locker(all.lock);
        all.exiting = true;
        for (const auto &entry : all.hubs) {
            DeliveryHub *hub = entry.second;
            // With objects alive the window starts now; without, it runs already.
            if (hub->sender) {
                hub->sender->requestStop(hub->flushMs);
                senders.push_back(hub->sender.get());
            }
            for (const std::unique_ptr<Sender> &old : hub->ending)
                senders.push_back(old.get());
        }
    }
    // All windows run at once, so the exit waits for the longest of them. No sender is
    // replaced from now on, so the pointers stay valid without the lock.
    for (Sender *sender : senders)
        sender->awaitStop();
}

} // namespace Ambervane
