#ifndef SENDER_H
#define SENDER_H

#include "outboxlane.h"
#include "sendersettings.h"

#include <functional>
#include <memory>
#include <thread>

namespace Ambervane {

struct SenderControl;

// The thread that delivers one outbox for this process (its loop is SenderLoop): started with
// the first object that delivers through the outbox, stopped, with a short flush window, when
// the last one goes, and taken back when an object comes again within the window.
class Sender
{
public:
    // How much longer than its flush window a stop waits for the thread.
    static constexpr int stopMarginMs = 200;

    explicit Sender(const SenderSettings &settings);
    // Stops the thread, if it runs, without a flush window.
    ~Sender();

    Sender(const Sender &) = delete;
    Sender &operator=(const Sender &) = delete;

    // False when no thread could be started; the entries then wait for another sender. The
    // thread runs first, before it delivers, what it is given (the hub opens its outbox for
    // the sends there, off the caller's thread).
    bool start(std::function<void()> first = {});
    // Takes back a stop whose thread still runs: it goes on as before, what it has in flight
    // included. False when there is no such thread (never started, or ending).
    bool resume();
    // No thread runs (any more).
    bool hasEnded() const;
    // New entries of the lane are in the outbox.
    void wake(const OutboxLane &lane);
    // A store found the outbox damaged: the thread checks it and sets it aside if it is.
    void suspectDamage();
    // The journal, the URLs and the API secret from now on; the outbox stays the same.
    void configure(const SenderSettings &settings);
    // Returns at once; the thread delivers what is due for up to flushMs more, aborts what is
    // in flight and ends. Called again, it keeps the first deadline.
    void requestStop(int flushMs);
    // Waits for the thread until the stop's deadline plus stopMarginMs. A thread that has not
    // ended by then (a call that libcurl or SQLite does not give back) is left to end alone.
    void awaitStop();
    void stop(int flushMs)
    {
        requestStop(flushMs);
        awaitStop();
    }

    // A delivery pass in the calling thread: what is due now, bounded by boundMs. False when
    // the outbox cannot be opened.
    static bool flush(const SenderSettings &settings, int boundMs);

private:
    std::shared_ptr<SenderControl> control;
    std::thread thread;
};

} // namespace Ambervane

#endif // SENDER_H
