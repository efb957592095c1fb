#ifndef KIVDEALER_H
#define KIVDEALER_H

#include "kivinterface.h"
#include "turnlock.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QString>

#include <atomic>
#include <initializer_list>
#include <mutex>

class ExportObj;
class QThread;
class WorkerMarks;

// The base of the report dealers: a worker object on a thread of its own that turns reports
// into payloads and hands them to its transport object.
//
// Reports arrive on two paths: queued, through setData() posted by name to the worker thread,
// and synchronous, through setSyncData() on the caller's thread. Either hands its report to
// send() with the path it came by, and nothing of a report outlives its send(): the two
// threads share only the transport object and the cross-end id, both guarded by the dealer's
// mutex, and what a concrete dealer guards with it besides.
//
// A dealer is never ended by force. Its teardown lets the worker carry out what was posted
// before the stop, up to a drain deadline past which the rest is dropped unsent; a worker that
// is still inside a transport call when its time is up is left to finish that call, and the
// dealer, its transport object and its thread object are released when it has.
class Kivdealer : public QObject
{
    Q_OBJECT
public:
    // The most reports that may wait for one dealer; a report past it is dropped and counted.
    static constexpr int waitingLimit = 10000;
    // From the start of a teardown: the longest it takes in all; the moment from which the
    // reports still waiting are dropped without a transport call; and the moment the wait for
    // a worker still inside a transport call gives up. What comes after that wait (a worker
    // past its event loop taking its last steps, releasing the dealers and their threads) fits
    // in the rest, so a teardown ends within stopTimeoutMs whatever the transport does.
    static constexpr int stopTimeoutMs = 2000;
    static constexpr int drainTimeoutMs = 1500;
    static constexpr int waitTimeoutMs = 1800;

    explicit Kivdealer(QObject *parent = nullptr);
    ~Kivdealer() override;

    Q_INVOKABLE void setData(KivBag data);
    Q_INVOKABLE void setTrackId(QString id);

    void setSyncData(KivBag data);

    // Counts a report about to be posted to setData(), from any thread. False, and the report
    // counted as dropped, when waitingLimit reports already wait.
    bool admit();
    // Reports dropped since construction: past waitingLimit, past the drain deadline, or
    // while the user's consent was denied.
    quint64 droppedReports() const { return dropped.load(std::memory_order_relaxed); }

    // The user's consent, from any thread. While it is denied every report that reaches the
    // dealer is dropped unsent; revoking it drops the reports waiting now as well, even when it
    // is granted again before their turn.
    void setConsent(bool granted);

    // A mark behind every report posted so far, for waitForMark(); 0 when the dealer has no
    // worker, whose reports are carried out as they are posted.
    quint64 markQueue();
    // Waits until every report posted before the mark has been carried out or dropped.
    bool waitForMark(quint64 mark, QDeadlineTimer deadline);

    // Moves the dealer to a new worker thread and starts it.
    void enableThread();
    // Queues the end of the worker behind everything posted so far. From drainDeadline on,
    // reports still waiting are dropped unsent.
    void requestStop(QDeadlineTimer drainDeadline);
    // Ends the worker thread: requestStop() with the drain deadline, if not asked yet, then
    // waits for the worker until the deadline (a worker that has just left its event loop gets
    // a little longer for its last steps). True when it has finished, or never ran: the caller
    // releases the dealer. False when the worker is still inside a call: the dealer now
    // releases itself once that call returns, and the caller must forget it.
    [[nodiscard]] bool stopThread(QDeadlineTimer deadline = QDeadlineTimer(waitTimeoutMs));

    // Takes dealers down under one deadline, in the order given: every worker is asked to stop
    // first, then each is waited for and released.
    static void takeDown(std::initializer_list<Kivdealer *> dealers);

protected:
    // The path a report came by.
    enum Path { Queued, Synchronous };

    // Delivers one report, on the thread of its path.
    virtual void send(const KivBag &report, Path path) = 0;

    // Whether the dealer has a worker thread, where work posted to it runs.
    bool hasWorker() const { return thread != nullptr; }

    // The transport object, requested once from the library when the dealer holds none.
    // Null when the library gives none. Callers hold transportLock.
    ExportObj *transportObject();

private:
    enum Lifecycle { Running, Finished, Abandoned };

    bool pastDrainDeadline() const;
    // Counts a report dropped unsent, with one line of diagnostics saying why.
    void drop(const char *why);
    // Runs on the worker thread once its event loop has ended.
    void workerFinished();

    QThread *thread = nullptr;
    ExportObj *transport = nullptr;

    std::atomic<int> waiting{0};
    std::atomic<quint64> dropped{0};
    // Set by requestStop(): QDeadlineTimer's nanoseconds of the drain deadline.
    std::atomic<bool> stopping{false};
    std::atomic<qint64> drainDeadlineNs{0};
    std::atomic<int> lifecycle{Running};
    std::atomic<bool> consented{true};
    // The queue's mark of the last revocation of consent: the reports ahead of it were posted
    // before the revocation.
    std::atomic<quint64> revocationMark{0};
    // A child: moves to the worker thread with the dealer.
    WorkerMarks *marks = nullptr;
    QMetaObject::Connection finishedConnection;

protected:
    // The cross-end id; read with transportLock held.
    QString trackId;
    // Guards the transport pointer, every call into the transport object, trackId and
    // whatever a concrete dealer shares between its two paths. Handed over in turn, so that a
    // synchronous report waits for the one call the worker is in, never for its backlog.
    TurnLock transportLock;
};

#endif // KIVDEALER_H
