/*
 * Measures what a run adds to the transport's journal and outbox, by reading both again and again.
 * The constructor takes the outbox's state as the baseline for delivery, while storedSeen moves on
 * with each hand-over, so that an arrival counts only what is new. skipExistingLines() belongs
 * before the first action, or older journal lines would count as this run's. newLines() and
 * awaitHandOver() share one reader: lines taken by one are not seen by the other.
 */
#include "transportwatch.h"

#include "counted.h"

#include "outboxwait.h"
#include "waitstatus.h"

#include "applicationname.h"
#include "wallclock.h"

#include "journalformat.h"
#include "kivcontrol.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

namespace {

// How often the journal and the outbox are looked at while waiting without KivControl.
constexpr int pollIntervalMs = 10;

} // namespace

// The members' order matters: sender is built from settings, and storedSeen from atStart.
TransportWatch::TransportWatch(const Ambervane::TransportSettings &settings, int timeoutMs,
                               QTextStream &err)
    : settings(settings)
    , sender(Ambervane::SenderSettings::from(settings, Ambervane::ApplicationName::current()))
    , timeoutMs(timeoutMs)
    , err(err)
    , journal(settings.journalPath)
    , atStart(OutboxReport::read(settings.outboxPath))
    , startedUs(Ambervane::WallClock::nowUs())
    , storedSeen(atStart.readable ? atStart.totals.stored : 0)
{ }

void TransportWatch::skipExistingLines()
{
    journal.skipExisting();
}

QList<QByteArray> TransportWatch::newLines()
{
    return journal.readNew();
}

qint64 TransportWatch::storedNow() const
{
    const OutboxReport::Snapshot now = OutboxReport::read(settings.outboxPath);
    // An outbox that cannot be read now counts as unchanged, not as emptied.
    return now.readable ? now.totals.stored : storedSeen;
}

TransportWatch::Arrival TransportWatch::awaitHandOver(KivControl *control)
{
    Arrival arrival;
    WaitStatus status(err, QStringLiteral("for the plugin to hand its reports to the transport"));
    const auto progress = [&] {
        QString text = Counted::records(JournalFormat::sendCount(arrival.lines))
            + QStringLiteral(" journalled");
        if (!settings.outboxPath.isEmpty())
            text += QStringLiteral(", %1 stored in the outbox").arg(storedNow() - storedSeen);
        return text + QStringLiteral(" so far");
    };
    if (control) {
        // Once flush() answers true, every send of the reports made so far has returned: the
        // journal has its lines, the outbox its entries.
        for (;;) {
            // The last slice shrinks to the time left: with a timeout of 5000 ms and 4950 ms gone,
            // flush() may block for 50 ms, not 100.
            const qint64 leftMs = qMax<qint64>(0, timeoutMs - status.elapsedMs());
            if (control->flush(int(qMin<qint64>(flushSliceMs, leftMs))))
                break;
            // Read in every round, so that the status line's count grows while the wait lasts.
            arrival.lines += journal.readNew();
            if (status.elapsedMs() >= timeoutMs) {
                arrival.handedOver = false;
                break;
            }
            QCoreApplication::processEvents();
            status.tick(progress);
        }
    } else {
        // No way to ask the plugin: until the transport has been quiet for a while.
        QElapsedTimer quiet;
        quiet.start();
        qint64 stored = storedNow();
        // Any new line or stored entry starts the quiet time over; a transport that never rests is
        // left at the timeout.
        while (quiet.elapsed() < quietMs && status.elapsedMs() < timeoutMs) {
            pause(pollIntervalMs);
            const QList<QByteArray> lines = journal.readNew();
            const qint64 storedAgain = storedNow();
            if (!lines.isEmpty() || storedAgain != stored)
                quiet.restart();
            arrival.lines += lines;
            stored = storedAgain;
            status.tick(progress);
        }
    }
    // Catches the lines written between the last read in the loop and its end.
    arrival.lines += journal.readNew();
    const qint64 stored = storedNow();
    // Never negative, even if the outbox's count has fallen: 12 seen before and 15 now give 3, 12
    // and then 4 give 0. The new count is the next baseline either way.
    arrival.stored = qMax<qint64>(0, stored - storedSeen);
    storedSeen = stored;
    return arrival;
}

OutboxProgress TransportWatch::awaitDelivery()
{
    WaitStatus status(err, QStringLiteral("for the outbox to deliver"));
    OutboxWait wait(sender, atStart, startedUs, status, settings.timeoutMs);
    // Two limits are at work: timeoutMs ends the wait, while the transport's own timeout, passed
    // above, is only the patience before the status mentions a missing answer.
    const OutboxProgress progress = wait.run(
        timeoutMs, [this](int ms) { pause(ms); }, false);
    lastDeliveryWaitMs = status.elapsedMs();
    return progress;
}

OutboxProgress TransportWatch::outboxProgress() const
{
    return OutboxProgress::between(atStart, startedUs, OutboxReport::read(settings.outboxPath),
                                   sender);
}

void TransportWatch::pause(int ms)
{
    // A nested event loop instead of a sleep, so that timers and queued calls of this thread still
    // run.
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}
