/*
 * Copies the state of the outbox into a Snapshot and renders it as the report. read() has closed
 * its own Outbox by the time it returns, so text() and problemOf() work from the copy without
 * touching the file. Two flags tell how much of a snapshot counts: without exists nothing else was
 * filled in, and without readable the problem fields apply instead of the pending rows.
 */
#include "outboxreport.h"

#include "ga4endpoint.h"

#include <QFileInfo>
#include <QStorageInfo>
#include <QUrl>

OutboxReport::Snapshot OutboxReport::read(const QString &path)
{
    Snapshot snapshot;
    // Settled before opening, so an empty path or a missing file is an ordinary state with no
    // problem attached.
    snapshot.exists = !path.isEmpty() && QFileInfo::exists(path);
    if (!snapshot.exists)
        return snapshot;
    // Asked before the outbox is opened, so the free space is known even if opening fails, and
    // text() can then report a full disk beside the read error.
    const QStorageInfo storage(QFileInfo(path).absolutePath());
    if (storage.isValid())
        snapshot.bytesFree = storage.bytesAvailable();
    Ambervane::Outbox outbox;
    if (!outbox.open(path, Ambervane::Outbox::Purpose::Read) || !outbox.totals(&snapshot.totals)) {
        snapshot.problem = outbox.problem();
        snapshot.problemText = outbox.problemText();
        return snapshot;
    }
    snapshot.pending = outbox.pending();
    // Pending entries are timed by the outbox's own clock. Its reading is kept with them, because
    // their ages must be taken against this value and not the wall clock.
    snapshot.outboxNowUs = outbox.clock().nowUs();
    // Set last, once the totals and rows are in place.
    snapshot.readable = true;
    return snapshot;
}

QString OutboxReport::problemOf(const Snapshot &snapshot)
{
    QString text = QString::fromUtf8(Ambervane::Outbox::problemName(snapshot.problem));
    if (!snapshot.problemText.isEmpty())
        text += QStringLiteral(" (%1)").arg(QString::fromUtf8(snapshot.problemText));
    return text;
}

QString OutboxReport::text(const QString &path, const Snapshot &snapshot, qint64 wallNowUs)
{
    if (path.isEmpty())
        return QStringLiteral("outbox: none (no data location and no AMBERVANE_OUTBOX)\n");
    QString lines = QStringLiteral("outbox: %1\n").arg(path);
    if (!snapshot.exists)
        return lines + QStringLiteral("pending: none (no outbox yet)\n");
    // A negative value means the free space is not known and must not pass for a full disk.
    if (snapshot.bytesFree >= 0 && snapshot.bytesFree < fullBelowBytes)
        lines += QStringLiteral("  the disk is full: %1 bytes free; nothing more can be stored\n")
                     .arg(snapshot.bytesFree);
    if (!snapshot.readable)
        return lines + QStringLiteral("  cannot be read: %1\n").arg(problemOf(snapshot));

    const Ambervane::Outbox::Totals &totals = snapshot.totals;
    lines += QStringLiteral("pending: %1 %2, %3 bytes\n")
                 .arg(totals.entries)
                 .arg(totals.entries == 1 ? QStringLiteral("entry") : QStringLiteral("entries"))
                 .arg(totals.bytes);
    // A first pass finds the longest operation name, so the counts in the second line up.
    int width = 0;
    for (const Ambervane::Outbox::Pending &row : snapshot.pending)
        width = qMax(width, row.operation.size());
    for (const Ambervane::Outbox::Pending &row : snapshot.pending) {
        // The negative field width pads on the right, which aligns the names to the left.
        lines += QStringLiteral("  %1  %2 %3, oldest %4 old\n")
                     .arg(QString::fromLatin1(row.operation), -width)
                     .arg(row.entries)
                     .arg(row.entries == 1 ? QStringLiteral("entry") : QStringLiteral("entries"))
                     .arg(age(snapshot.outboxNowUs - row.oldestUs));
        // As the outbox holds them: a Measurement Protocol URL without its secret, which is
        // added only as a request leaves.
        for (const auto &url : row.urls) {
            lines += QStringLiteral("    %1 %2 to %3\n")
                         .arg(url.second)
                         .arg(url.second == 1 ? QStringLiteral("entry") : QStringLiteral("entries"))
                         .arg(Ambervane::Ga4Endpoint::shown(QUrl::fromEncoded(url.first)));
        }
    }
    lines += QStringLiteral("delivered: %1\nrejected: %2\nexpired: %3\nevicted: %4\norphaned: "
                            "%5\ndropped: %6\n")
                 .arg(totals.delivered)
                 .arg(totals.rejected)
                 .arg(totals.expired)
                 .arg(totals.evicted)
                 .arg(totals.orphaned)
                 .arg(totals.dropped);
    // Unlike the counters above, which are printed even at zero, this line appears only after
    // damage. Its age, like that of the last error, is taken against the wall clock passed in.
    if (totals.damaged > 0) {
        lines +=
            QStringLiteral("damaged: set aside %1 %2, last as %3 (%4 ago)\n")
                .arg(totals.damaged)
                .arg(totals.damaged == 1 ? QStringLiteral("time") : QStringLiteral("times"))
                .arg(QString::fromUtf8(totals.damagedAside), age(wallNowUs - totals.damagedUs));
    }
    if (totals.lastError.isEmpty()) {
        lines += QStringLiteral("last delivery error: none\n");
    } else {
        lines += QStringLiteral("last delivery error: %1 (%2 ago)\n")
                     .arg(QString::fromUtf8(totals.lastError), age(wallNowUs - totals.lastErrorUs));
    }
    return lines;
}

QString OutboxReport::age(qint64 us)
{
    // A time that lies ahead of the clock would give a negative age and is shown as 0 s.
    const qint64 seconds = qMax<qint64>(0, us / 1000000);
    const qint64 minutes = seconds / 60;
    const qint64 hours = minutes / 60;
    const qint64 days = hours / 24;
    // Each unit holds the whole age, so the smaller one shown is the remainder. 93784 seconds are
    // 1563 minutes, 26 hours and 1 day, which gives "1 d 2 h"; the minutes are dropped.
    if (days > 0)
        return QStringLiteral("%1 d %2 h").arg(days).arg(hours % 24);
    if (hours > 0)
        return QStringLiteral("%1 h %2 min").arg(hours).arg(minutes % 60);
    if (minutes > 0)
        return QStringLiteral("%1 min %2 s").arg(minutes).arg(seconds % 60);
    return QStringLiteral("%1 s").arg(seconds);
}
