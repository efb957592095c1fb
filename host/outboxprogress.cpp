/*
 * Works out what changed between two outbox snapshots and puts it into words. between() fills the
 * fields; the other members read them and change nothing, so they can be called in any order
 * afterwards. When the later snapshot is unreadable the counts stay at zero, which would look like
 * success, so status(), nextChanceMs(), reason() and failure() test readable first. failure()
 * takes its explanation from reason(), which shortens the last error through reasonOf().
 */
#include "outboxprogress.h"

#include "counted.h"

#include "ga4endpoint.h"
#include "operationnames.h"
#include "sendersettings.h"

#include <QUrl>

namespace {

// Whole seconds gone by, at least one.
QString secondsPassed(qint64 ms)
{
    // Rounded down, so no more time is claimed than has passed: 2999 ms gives 2 s, and 400 ms is
    // raised to 1 s.
    return QStringLiteral("%1 s").arg(qMax<qint64>(1, ms / 1000));
}

// Whole seconds still to come, rounded up.
QString secondsLeft(qint64 ms)
{
    // 1001 ms gives 2 s, so the time named is not too short.
    return QStringLiteral("%1 s").arg(qMax<qint64>(1, (ms + 999) / 1000));
}

// Whether a Measurement Protocol entry to the stored URL can go with the sender's secret.
bool hasSecret(const QByteArray &storedUrl, const Ambervane::SenderSettings &sender)
{
    // A secret alone is not enough: the stored URL must also belong to the sender's configured
    // target.
    return !sender.ga4ApiSecret.isEmpty() && !sender.ga4Target.isEmpty()
        && Ambervane::Ga4Endpoint::isTargetOf(QUrl::fromEncoded(storedUrl),
                                              QUrl::fromEncoded(sender.ga4Target));
}

} // namespace

OutboxProgress OutboxProgress::between(const OutboxReport::Snapshot &start, qint64 startWallUs,
                                       const OutboxReport::Snapshot &now,
                                       const Ambervane::SenderSettings &sender)
{
    OutboxProgress progress;
    progress.diskFull = now.bytesFree >= 0 && now.bytesFree < OutboxReport::fullBelowBytes;
    progress.readable = now.readable;
    if (!now.readable) {
        progress.problem =
            now.exists ? OutboxReport::problemOf(now) : QStringLiteral("there is no outbox");
        return progress;
    }
    const Ambervane::Outbox::Totals &before = start.totals;
    const Ambervane::Outbox::Totals &after = now.totals;
    // A snapshot of no outbox counts from nothing.
    progress.stored = qMax<qint64>(0, after.stored - (start.readable ? before.stored : 0));
    // Counters lower than at the start would give a negative difference; 10 before and 4 now
    // counts as 0.
    progress.delivered = qMax<qint64>(0, after.delivered - (start.readable ? before.delivered : 0));
    progress.rejected = qMax<qint64>(0, after.rejected - (start.readable ? before.rejected : 0));
    // The number of entries present now, not a difference like the three counts above.
    progress.waiting = after.entries;
    // An error left from before the wait says nothing about this one and is ignored.
    if (!after.lastError.isEmpty() && after.lastErrorUs >= startWallUs)
        progress.lastError = after.lastError;
    // Microseconds become milliseconds rounded up: 1500 gives 2, and even 1 gives 1, since 0 would
    // mean that no backoff is pending.
    if (now.waitsForBackoff())
        progress.nextTryInMs = (after.nextAttemptUs - now.outboxNowUs + 999) / 1000;
    for (const Ambervane::Outbox::Pending &row : now.pending) {
        if (row.operation != Ambervane::OperationNames::ga4Hit)
            continue;
        for (const auto &url : row.urls) {
            // url.second is the number of entries for that URL, so whole groups are added.
            if (Ambervane::Ga4Endpoint::isMeasurementProtocol(QUrl::fromEncoded(url.first))
                && !hasSecret(url.first, sender))
                progress.withoutSecret += url.second;
        }
    }
    return progress;
}

QString OutboxProgress::reasonOf(const QByteArray &lastError)
{
    // "operation: what happened"; the operation is not part of the reason.
    const int colon = lastError.indexOf(": ");
    // For "sendGa3Event: HTTP 400" the colon is at 12, so the text from 14 on, "HTTP 400", remains
    // and becomes "server answered 400". Text that matches no case below is returned unchanged.
    const QString what = QString::fromUtf8(colon < 0 ? lastError : lastError.mid(colon + 2));
    if (what.contains(QLatin1String("no API secret")))
        return QStringLiteral("no API secret");
    if (what.startsWith(QLatin1String("HTTP ")))
        return QStringLiteral("server answered ") + what.mid(5);
    if (what.startsWith(QLatin1String("Couldn't connect"))
        || what.startsWith(QLatin1String("Couldn't resolve")))
        return QStringLiteral("the server could not be reached");
    if (what.startsWith(QLatin1String("Timeout")))
        return QStringLiteral("no answer in time (the request timed out)");
    return what;
}

QString OutboxProgress::counts() const
{
    return QStringLiteral("%1 stored, %2 delivered, %3 rejected, %4 waiting")
        .arg(stored)
        .arg(delivered)
        .arg(rejected)
        .arg(waiting);
}

QString OutboxProgress::status(qint64 waitedMs, qint64 patienceMs) const
{
    if (!readable)
        return QStringLiteral("the outbox cannot be read: ") + problem;
    QString text = counts();
    if (diskFull)
        text += QStringLiteral("; the disk is full");
    // With nothing waiting, an error or a next try no longer matters to the status line.
    if (waiting == 0)
        return text;
    if (withoutSecret > 0)
        text += QStringLiteral("; no API secret for %1").arg(Counted::entries(withoutSecret));
    if (!lastError.isEmpty())
        text += QStringLiteral("; last error: ") + QString::fromUtf8(lastError);
    // Silence is reported only without a backoff or an error, and when some waiting entry could be
    // sent. With a patience of 5000 ms nothing is added at 4000 ms, and "no answer within 5 s" at
    // 5200 ms.
    if (nextTryInMs > 0)
        text += QStringLiteral("; next try in ") + secondsLeft(nextTryInMs);
    else if (lastError.isEmpty() && withoutSecret < waiting && waitedMs >= patienceMs
             && waitedMs >= 1000)
        text += QStringLiteral("; no answer within ") + secondsPassed(waitedMs);
    return text;
}

qint64 OutboxProgress::nextChanceMs(qint64 leftMs) const
{
    if (!readable || waiting == 0 || withoutSecret >= waiting)
        return -1;
    // A try due exactly at the limit is too late as well. With 5000 ms left, a backoff of 8000
    // gives -1 and one of 3000 gives 3000.
    if (nextTryInMs >= leftMs)
        return -1;
    return nextTryInMs;
}

QString OutboxProgress::reason(qint64 waitedMs) const
{
    if (!readable)
        return QStringLiteral("the outbox cannot be read: ") + problem;
    // The first test matters when nothing waits: 0 >= 0 would otherwise blame a missing secret.
    if (withoutSecret > 0 && withoutSecret >= waiting)
        return QStringLiteral("no API secret");
    if (!lastError.isEmpty() && waiting > 0 && nextTryInMs > 0)
        return reasonOf(lastError)
            + QStringLiteral(" (next try in %1)").arg(secondsLeft(nextTryInMs));
    if (!lastError.isEmpty())
        return reasonOf(lastError);
    if (waiting > 0)
        return QStringLiteral("no answer within ") + secondsPassed(waitedMs);
    return {};
}

QString OutboxProgress::failure(qint64 waitedMs) const
{
    if (!readable)
        return reason(waitedMs);
    if (rejected == 0 && waiting == 0)
        return {};
    QString what;
    if (rejected > 0)
        what = Counted::entries(rejected) + QStringLiteral(" rejected");
    if (waiting > 0) {
        // After a rejected count the noun is already given, so a bare number follows; alone, the
        // waiting count brings its own.
        what += rejected > 0 ? QStringLiteral(", %1 still waiting").arg(waiting)
                             : Counted::entries(waiting) + QStringLiteral(" still waiting");
    }
    QString why = reason(waitedMs);
    // why can be empty here, when entries were rejected, none wait and no error was recorded since
    // the start.
    if (diskFull)
        why += why.isEmpty() ? QStringLiteral("the disk is full")
                             : QStringLiteral("; the disk is full");
    return why.isEmpty() ? what : what + QStringLiteral(": ") + why;
}
