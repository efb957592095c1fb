#ifndef KIVDEALER_H
#define KIVDEALER_H

#include "exportobjptr.h"
#include "kivinterface.h"
#include "turnlock.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QString>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <mutex>

class KivConsentGate;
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
// Lifecycle. The dealer owns its transport object (from the library when it is constructed,
// or again when a send finds none; back to the library in its destructor), its worker thread
// object and its queue marks. Whoever made it owns the dealer until stopThread() (or
// takeDown()) says otherwise:
//
// - stopThread() true: the worker has finished, or never ran. The owner deletes the dealer.
// - stopThread() false: the worker is still inside a transport call past the deadline. A
//   dealer is never ended by force: from then on it owns itself, and deletes itself, with its
//   transport object, on its worker once that call has returned and the reports still waiting
//   have been dropped; its thread object goes on that thread's event loop. The owner must
//   forget the pointer at once. Such a dealer may outlive the plugin that made it, which is why
//   it holds the consent gate by a shared pointer and the plugin stays mapped (docs/design.md).
//
// Either way the teardown lets the worker carry out what was posted before the stop, up to a
// drain deadline past which the rest is dropped unsent.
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
    // because the consent gate did not let them go.
    quint64 droppedReports() const { return dropped.load(std::memory_order_relaxed); }

    // The gate every queued report is asked past before it is carried out (see
    // KivConsentGate::lets()). Set once, before enableThread(); without one every report goes.
    void setConsentGate(std::shared_ptr<const KivConsentGate> gate);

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
    // deletes the dealer. False when the worker is still inside a call: the dealer now owns
    // itself and deletes itself once that call returns (see Lifecycle above); the caller must
    // forget it.
    [[nodiscard]] bool stopThread(QDeadlineTimer deadline = QDeadlineTimer(waitTimeoutMs));

    // Takes dealers down under one deadline, in the order given: every worker is asked to stop
    // first, then each is waited for and deleted, or left to delete itself.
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
    // On the thread of setData(): whether the consent gate lets the report go.
    bool consentLets() const;
    // Counts a report dropped unsent, with one line of diagnostics saying why.
    void drop(const char *why);
    // Runs on the worker thread once its event loop has ended.
    void workerFinished();

    // Null until enableThread(); given up, never destroyed, while it still runs.
    std::unique_ptr<QThread> thread;
    ExportObjPtr transport;
    // Shared with the plugin, which a dealer that deletes itself may outlive.
    std::shared_ptr<const KivConsentGate> consent;

    std::atomic<int> waiting{0};
    std::atomic<quint64> dropped{0};
    // Set by requestStop(): QDeadlineTimer's nanoseconds of the drain deadline.
    std::atomic<bool> stopping{false};
    std::atomic<qint64> drainDeadlineNs{0};
    std::atomic<int> lifecycle{Running};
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
