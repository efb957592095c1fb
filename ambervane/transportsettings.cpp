#include "transportsettings.h"

#include <QFileInfo>
#include <QStandardPaths>

namespace Ambervane {

TransportSettings TransportSettings::fromEnvironment()
{
    TransportSettings settings;
    settings.journalPath = qEnvironmentVariable("AMBERVANE_JOURNAL");
    if (settings.journalPath.isEmpty()) {
        const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
        // Without a data location the journal fails rather than landing in the root folder.
        if (!data.isEmpty())
            settings.journalPath = data + QLatin1String("/Ambervane/journal.jsonl");
    }
    settings.ga3Url = qgetenv("AMBERVANE_GA3_URL");
    settings.ga4Url = qgetenv("AMBERVANE_GA4_URL");
    settings.reportUrl = qgetenv("AMBERVANE_REPORT_URL");
    settings.connectTimeoutMs =
        timeoutFromText(qgetenv("AMBERVANE_CONNECT_TIMEOUT_MS"), defaultConnectTimeoutMs);
    settings.timeoutMs = timeoutFromText(qgetenv("AMBERVANE_TIMEOUT_MS"), defaultTimeoutMs);

    settings.outboxPath =
        outboxPathFor(qEnvironmentVariable("AMBERVANE_OUTBOX"), settings.journalPath);
    settings.limits.maxEntries =
        numberFromText(qgetenv("AMBERVANE_OUTBOX_MAX_ENTRIES"), OutboxLimits::leastMaxEntries,
                       OutboxLimits::mostMaxEntries, OutboxLimits::defaultMaxEntries);
    settings.limits.maxBytes =
        numberFromText(qgetenv("AMBERVANE_OUTBOX_MAX_BYTES"), OutboxLimits::leastMaxBytes,
                       OutboxLimits::mostMaxBytes, OutboxLimits::defaultMaxBytes);
    settings.flushMs =
        int(numberFromText(qgetenv("AMBERVANE_FLUSH_MS"), 0, mostFlushMs, defaultFlushMs));
    return settings;
}

int TransportSettings::timeoutFromText(const QByteArray &text, int fallback)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    return ok && value > 0 ? value : fallback;
}

qint64 TransportSettings::numberFromText(const QByteArray &text, qint64 least, qint64 most,
                                         qint64 fallback)
{
    bool ok = false;
    const qint64 value = text.trimmed().toLongLong(&ok);
    return ok && value >= least && value <= most ? value : fallback;
}

QString TransportSettings::outboxPathFor(const QString &variable, const QString &journalPath)
{
    if (!variable.isEmpty())
        return variable;
    if (journalPath.isEmpty())
        return {};
    return QFileInfo(journalPath).absolutePath() + QLatin1String("/outbox.sqlite");
}

} // namespace Ambervane
