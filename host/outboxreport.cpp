#include "outboxreport.h"

#include "ga4endpoint.h"

#include <QFileInfo>
#include <QUrl>

OutboxReport::Snapshot OutboxReport::read(const QString &path)
{
    Snapshot snapshot;
    snapshot.exists = !path.isEmpty() && QFileInfo::exists(path);
    if (!snapshot.exists)
        return snapshot;
    Ambervane::Outbox outbox;
    if (!outbox.open(path, Ambervane::Outbox::Purpose::Read) || !outbox.totals(&snapshot.totals))
        return snapshot;
    snapshot.pending = outbox.pending();
    snapshot.readable = true;
    return snapshot;
}

QString OutboxReport::text(const QString &path, const Snapshot &snapshot, qint64 nowUs)
{
    if (path.isEmpty())
        return QStringLiteral("outbox: none (no data location and no AMBERVANE_OUTBOX)\n");
    QString lines = QStringLiteral("outbox: %1\n").arg(path);
    if (!snapshot.exists)
        return lines + QStringLiteral("pending: none (no outbox yet)\n");
    if (!snapshot.readable)
        return lines
            + QStringLiteral("  cannot be read: no outbox of this version, or no file of "
                             "this user\n");

    const Ambervane::Outbox::Totals &totals = snapshot.totals;
    lines += QStringLiteral("pending: %1 %2, %3 bytes\n")
                 .arg(totals.entries)
                 .arg(totals.entries == 1 ? QStringLiteral("entry") : QStringLiteral("entries"))
                 .arg(totals.bytes);
    int width = 0;
    for (const Ambervane::Outbox::Pending &row : snapshot.pending)
        width = qMax(width, row.operation.size());
    for (const Ambervane::Outbox::Pending &row : snapshot.pending) {
        lines += QStringLiteral("  %1  %2 %3, oldest %4 old\n")
                     .arg(QString::fromLatin1(row.operation), -width)
                     .arg(row.entries)
                     .arg(row.entries == 1 ? QStringLiteral("entry") : QStringLiteral("entries"))
                     .arg(age(nowUs - row.oldestUs));
        // As the outbox holds them: a Measurement Protocol URL without its secret, which is
        // added only as a request leaves.
        for (const auto &url : row.urls) {
            lines += QStringLiteral("    %1 %2 to %3\n")
                         .arg(url.second)
                         .arg(url.second == 1 ? QStringLiteral("entry") : QStringLiteral("entries"))
                         .arg(Ambervane::Ga4Endpoint::shown(QUrl::fromEncoded(url.first)));
        }
    }
    lines += QStringLiteral("delivered: %1\nrejected: %2\nexpired: %3\nevicted: %4\n")
                 .arg(totals.delivered)
                 .arg(totals.rejected)
                 .arg(totals.expired)
                 .arg(totals.evicted);
    if (totals.lastError.isEmpty()) {
        lines += QStringLiteral("last delivery error: none\n");
    } else {
        lines += QStringLiteral("last delivery error: %1 (%2 ago)\n")
                     .arg(QString::fromUtf8(totals.lastError), age(nowUs - totals.lastErrorUs));
    }
    return lines;
}

QString OutboxReport::age(qint64 us)
{
    const qint64 seconds = qMax<qint64>(0, us / 1000000);
    const qint64 minutes = seconds / 60;
    const qint64 hours = minutes / 60;
    const qint64 days = hours / 24;
    if (days > 0)
        return QStringLiteral("%1 d %2 h").arg(days).arg(hours % 24);
    if (hours > 0)
        return QStringLiteral("%1 h %2 min").arg(hours).arg(minutes % 60);
    if (minutes > 0)
        return QStringLiteral("%1 min %2 s").arg(minutes).arg(seconds % 60);
    return QStringLiteral("%1 s").arg(seconds);
}
