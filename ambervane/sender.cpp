// The sender object: its thread's start, wake-ups, configuration and bounded stop.
#include "sender.h"

#include "filesizesignal.h"
#include "httppost.h"
#include "sendercontrol.h"
#include "senderloop.h"

#include <pthread.h>

namespace Ambervane {

// Runs one delivery loop on a thread of its own and lets other threads steer it through a shared
// SenderControl. Calls such as wake() and requestStop() change that state under its lock and then
// end the loop's poll. Stopping has two steps: a deadline is set, then the thread is awaited for a
// bounded time. flush() runs the same loop in the calling thread, with the stop already set.
SenderControl::SenderControl(const SenderSettings &settings)
    : path(settings.outboxPath)
    , multi(HttpPost::globalInit() ? curl_multi_init() : nullptr)
    , settings(settings)
{ }

SenderControl::~SenderControl()
{
    // Runs when the last holder lets go, which can be the thread itself after it was detached.
    if (multi)
        curl_multi_cleanup(multi);
}

namespace {

void runThread(const std::shared_ptr<SenderControl> &control, const std::function<void()> &first)
{
    {
        // Every write of this thread is the outbox's: a file size limit fails them, never the
        // process.
        const FileSizeSignalGuard guard;
#ifdef Q_OS_LINUX
        // Recognisable in top, perf and a debugger.
        pthread_setname_np(pthread_self(), "ambervane-send");
#endif
        if (first)
            first();
        SenderLoop loop(control);
        loop.run();
    }
    // The loop is destroyed before finished is set, so a waiter that sees the flag finds none of
    // its work still going on.
    std::lock_guard<std::mutex> locker(control->lock);
    control->finished = true;
    control->ended.notify_all();
}

} // namespace

Sender::Sender(const SenderSettings &settings)
    : control(std::make_shared<SenderControl>(settings))
{ }

Sender::~Sender()
{
    stop(0);
}

bool Sender::start(std::function<void()> first)
{
    if (thread.joinable() || !control->multi)
        return false;
    try {
        // The thread gets its own reference to the control and none to this object, because a
        // detached thread may outlive the Sender.
        std::shared_ptr<SenderControl> shared = control;
        thread = std::thread([shared, first = std::move(first)] { runThread(shared, first); });
    } catch (...) {
        return false;
    }
    return true;
}

bool Sender::resume()
{
    if (!thread.joinable())
        return false;
    std::lock_guard<std::mutex> locker(control->lock);
    if (control->leaving || control->finished)
        return false;
    // With the flag cleared, a later requestStop() sets a fresh deadline instead of keeping the
    // old one.
    control->stopping = false;
    return true;
}

bool Sender::hasEnded() const
{
    if (!thread.joinable())
        return true;
    std::lock_guard<std::mutex> locker(control->lock);
    return control->finished;
}

void Sender::wake(const OutboxLane &lane)
{
    bool wakeUp = false;
    {
        std::lock_guard<std::mutex> locker(control->lock);
        control->stored.insert(lane);
        // Only a lane that sleeps for want of entries (or one the thread does not know yet)
        // needs the thread woken, and only once until it has looked.
        auto found = control->sleeping.find(lane);
        wakeUp = found == control->sleeping.end() || found->second;
        // Of two stores in a row to a sleeping lane, the first finds true and wakes the thread;
        // the second finds false and only adds to stored.
        control->sleeping[lane] = false;
    }
    if (wakeUp)
        control->wake();
}

void Sender::suspectDamage()
{
    {
        std::lock_guard<std::mutex> locker(control->lock);
        control->damageSuspected = true;
    }
    control->wake();
}

void Sender::configure(const SenderSettings &settings)
{
    std::lock_guard<std::mutex> locker(control->lock);
    // The outbox and the application stay the sender's own.
    const QString path = control->settings.outboxPath;
    const QByteArray application = control->settings.application;
    // This overwrites the whole struct, so the two values to keep are copied out before it and put
    // back after.
    control->settings = settings;
    control->settings.outboxPath = path;
    control->settings.application = application;
}

void Sender::requestStop(int flushMs)
{
    {
        std::lock_guard<std::mutex> locker(control->lock);
        if (!control->stopping) {
            control->stopping = true;
            control->deadline = SenderControl::Clock::now() + std::chrono::milliseconds(flushMs);
        }
    }
    control->wake();
}

void Sender::awaitStop()
{
    if (!thread.joinable())
        return;
    std::unique_lock<std::mutex> locker(control->lock);
    // After requestStop(500) this is 700 ms from that request, even if the destructor's stop(0)
    // comes in between.
    const SenderControl::Clock::time_point until =
        control->deadline + std::chrono::milliseconds(stopMarginMs);
    const bool ended =
        control->ended.wait_until(locker, until, [this] { return control->finished; });
    locker.unlock();
    // Setting finished is the thread's last step, so the join is short.
    if (ended)
        thread.join();
    else
        thread.detach();
}

bool Sender::flush(const SenderSettings &settings, int boundMs)
{
    // A control of this call's own, so the stop set on it does not reach a running Sender.
    auto control = std::make_shared<SenderControl>(settings);
    {
        std::lock_guard<std::mutex> locker(control->lock);
        control->stopping = true;
        control->deadline = SenderControl::Clock::now() + std::chrono::milliseconds(boundMs);
    }
    const FileSizeSignalGuard guard;
    SenderLoop loop(control);
    loop.run();
    return loop.opened();
}

} // namespace Ambervane
