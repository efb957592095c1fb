#ifndef SENDER_H
#define SENDER_H

#include <QByteArray>
#include <QString>

#include <memory>
#include <thread>

namespace Ambervane {

struct SenderControl;
struct TransportSettings;

// What a sender needs to know beside its outbox.
struct SenderSettings
{
    static SenderSettings from(const TransportSettings &settings);

    QString outboxPath;
    // Where the answers of a Measurement Protocol validation server are journalled; empty:
    // nowhere.
    QString journalPath;
    // Added to each Measurement Protocol request as it is sent: the outbox never holds it.
    QByteArray ga4ApiSecret;
};

// The thread that delivers the outbox: the oldest due entry of each operation first, one
// request per operation at a time over a kept connection per endpoint, each entry removed once
// its server has answered 2xx. Measurement Protocol events go up to Ga4Batch::maxEvents to a
// request (see Ga4Delivery). A failed try puts its operation's queue on hold for the backoff
// the entry has earned, so the order within an operation holds and a failing server gets one
// request per operation per wait.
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

    // False when no thread could be started; the entries then wait for another sender.
    bool start();
    // Takes back a stop whose thread still runs: it goes on as before, what it has in flight
    // included. False when there is no such thread (never started, or ending).
    bool resume();
    // No thread runs (any more).
    bool hasEnded() const;
    // New entries of the operation are in the outbox.
    void wake(const QByteArray &operation);
    // The journal and the API secret from now on; the outbox stays the same.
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
