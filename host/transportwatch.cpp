#include "transportwatch.h"

#include "transportsettings.h"
#include "wallclock.h"

#include "journalformat.h"
#include "kivcontrol.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

namespace {

// How often the journal and the outbox are looked at while waiting.
constexpr int pollIntervalMs = 10;

} // namespace

TransportWatch::TransportWatch(int timeoutMs)
    : timeoutMs(timeoutMs)
    , journal(JournalReader::defaultPath())
    , outbox(Ambervane::TransportSettings::fromEnvironment().outboxPath)
    , atStart(OutboxReport::read(outbox))
    , startedUs(Ambervane::WallClock::nowUs())
{ }

void TransportWatch::skipExistingLines()
{
    journal.skipExisting();
}

QList<QByteArray> TransportWatch::newLines()
{
    return journal.readNew();
}

QList<QByteArray> TransportWatch::awaitSends(int expected)
{
    QList<QByteArray> lines = journal.readNew();
    QElapsedTimer clock;
    clock.start();
    while (JournalFormat::sendCount(lines) < expected && clock.elapsed() < timeoutMs) {
        pause();
        lines += journal.readNew();
    }
    return lines;
}

qint64 TransportWatch::storedSinceStart() const
{
    const OutboxReport::Snapshot now = outboxNow();
    return now.readable ? now.totals.stored - atStart.totals.stored : 0;
}

qint64 TransportWatch::awaitStored(qint64 count, KivControl *control)
{
    // Once every send has returned, the count is what it will be.
    if (control) {
        control->flush(timeoutMs);
        return storedSinceStart();
    }
    QElapsedTimer clock;
    clock.start();
    qint64 stored = storedSinceStart();
    while (stored < count && clock.elapsed() < timeoutMs) {
        pause();
        stored = storedSinceStart();
    }
    return stored;
}

void TransportWatch::awaitDelivery()
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const OutboxReport::Snapshot now = outboxNow();
        // Done when nothing is due any more: what failed waits for its backoff, for a later
        // run to deliver.
        if (!now.readable || now.totals.entries == 0 || now.waitsForBackoff()
            || clock.elapsed() >= timeoutMs)
            return;
        pause();
    }
}

OutboxReport::Snapshot TransportWatch::outboxNow() const
{
    return OutboxReport::read(outbox);
}

void TransportWatch::pause()
{
    QEventLoop loop;
    QTimer::singleShot(pollIntervalMs, &loop, &QEventLoop::quit);
    loop.exec();
}
