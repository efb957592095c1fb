#include "kivdealer.h"

#include "consentgate.h"
#include "dealerlogging.h"
#include "workermarks.h"

#include <QThread>

namespace {

// How much longer than the wait's deadline a worker that has just finished its event loop may
// take for its last steps (Qt's own clean-up of the thread).
constexpr int finishGraceMs = 150;
static_assert(Kivdealer::drainTimeoutMs < Kivdealer::waitTimeoutMs
                  && Kivdealer::waitTimeoutMs + finishGraceMs < Kivdealer::stopTimeoutMs,
              "the teardown's steps fit in its bound");

} // namespace

Kivdealer::Kivdealer(QObject *parent)
    : QObject(parent)
    , transport(createExportObj())
    , marks(new WorkerMarks(this))
{ }

Kivdealer::~Kivdealer()
{
    if (!thread)
        return;
    disconnect(finishedConnection);
    // Deleted while its worker runs, which no teardown does: the thread object is given up
    // rather than destroyed running.
    if (thread->isRunning())
        (void)thread.release();
}

void Kivdealer::setData(KivBag report)
{
    if (pastDrainDeadline()) {
        drop("still waiting at the teardown's drain deadline");
    } else if (!consentLets()) {
        drop("consent denied");
    } else {
        send(report, Queued);
    }
    // Counted until its send has returned, so that a report inside a stalled transport call
    // counts as waiting too.
    waiting.fetch_sub(1, std::memory_order_relaxed);
}

void Kivdealer::setSyncData(KivBag report)
{
    send(report, Synchronous);
}

void Kivdealer::setTrackId(QString id)
{
    const std::lock_guard<TurnLock> locker(transportLock);
    trackId = std::move(id);
}

bool Kivdealer::admit()
{
    if (waiting.fetch_add(1, std::memory_order_relaxed) >= waitingLimit) {
        waiting.fetch_sub(1, std::memory_order_relaxed);
        static const QByteArray why = QByteArray::number(waitingLimit) + " reports already wait";
        drop(why.constData());
        return false;
    }
    // A revocation of consent since the last report goes into the queue ahead of this one, so
    // that the worker tells the reports posted before it from those posted after.
    if (consent && thread)
        marks->postRevocations(consent->revocations());
    return true;
}

void Kivdealer::setConsentGate(std::shared_ptr<const KivConsentGate> gate)
{
    consent = std::move(gate);
}

bool Kivdealer::consentLets() const
{
    if (!consent)
        return true;
    // Without a worker a report is carried out as it is posted: none waits at a revocation.
    const quint64 passed = thread ? marks->passedRevocations() : consent->revocations();
    return consent->lets(passed);
}

quint64 Kivdealer::markQueue()
{
    return thread ? marks->post() : 0;
}

bool Kivdealer::waitForMark(quint64 mark, QDeadlineTimer deadline)
{
    return mark == 0 || marks->waitFor(mark, deadline);
}

void Kivdealer::enableThread()
{
    thread = std::make_unique<QThread>();
    // Recognisable in top, perf and a debugger: kiv-google, kiv-own.
    const QLatin1String className(metaObject()->className());
    thread->setObjectName(
        className == QLatin1String("KivGoogleDealer")          ? QStringLiteral("kiv-google")
            : className == QLatin1String("KivTessarineDealer") ? QStringLiteral("kiv-own")
                                                               : QStringLiteral("kiv-dealer"));
    moveToThread(thread.get());
    // Direct: runs on the worker once its event loop has returned, whoever holds the dealer.
    finishedConnection = connect(
        thread.get(), &QThread::finished, thread.get(), [this] { workerFinished(); },
        Qt::DirectConnection);
    thread->start(QThread::InheritPriority);
}

void Kivdealer::requestStop(QDeadlineTimer drainDeadline)
{
    if (!thread || stopping.load(std::memory_order_relaxed))
        return;
    drainDeadlineNs.store(drainDeadline.deadlineNSecs(), std::memory_order_relaxed);
    stopping.store(true, std::memory_order_release);
    // Queued like every report, so it runs once the reports posted before it have been
    // carried out. quit() instead would end the loop after the current event and drop the
    // rest, or, before the loop has started, keep it from running at all.
    marks->postQuit();
}

bool Kivdealer::stopThread(QDeadlineTimer deadline)
{
    if (!thread)
        return true;
    requestStop(QDeadlineTimer(drainTimeoutMs));
    if (!thread->wait(deadline)) {
        int running = Running;
        if (lifecycle.compare_exchange_strong(running, Abandoned))
            return false;
        // It finished its event loop just now and is taking its last steps. Counted from the
        // deadline, not from now, so that dealers taken down together share the grace too.
        if (!thread->wait(deadline + finishGraceMs)) {
            // Never destroyed while it runs: the thread object is given up instead.
            disconnect(finishedConnection);
            (void)thread.release();
            return true;
        }
    }
    // Pairs with the worker's last write in workerFinished(): wait() orders it too, but may
    // return at once through a lock the thread sanitizer cannot see into.
    (void)lifecycle.load(std::memory_order_acquire);
    thread.reset();
    return true;
}

void Kivdealer::takeDown(std::initializer_list<Kivdealer *> dealers)
{
    const QDeadlineTimer drainDeadline(drainTimeoutMs);
    const QDeadlineTimer deadline(waitTimeoutMs);
    for (Kivdealer *dealer : dealers) {
        if (dealer)
            dealer->requestStop(drainDeadline);
    }
    for (Kivdealer *dealer : dealers) {
        if (dealer && dealer->stopThread(deadline))
            delete dealer;
    }
}

bool Kivdealer::pastDrainDeadline() const
{
    return stopping.load(std::memory_order_acquire)
        && QDeadlineTimer::current().deadlineNSecs()
        >= drainDeadlineNs.load(std::memory_order_relaxed);
}

void Kivdealer::drop(const char *why)
{
    dropped.fetch_add(1, std::memory_order_relaxed);
    qCWarning(kivDealer, "%s: report dropped unsent: %s", metaObject()->className(), why);
}

void Kivdealer::workerFinished()
{
    if (lifecycle.exchange(Finished) != Abandoned)
        return;
    // Left behind by its teardown: nobody holds the dealer any more. The transport object goes
    // now that no call on it runs; the thread object goes on its own thread's event loop.
    thread.release()->deleteLater();
    delete this;
}

ExportObj *Kivdealer::transportObject()
{
    if (!transport)
        transport = createExportObj();
    return transport.get();
}
