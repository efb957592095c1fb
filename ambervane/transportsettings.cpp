#include "transportsettings.h"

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
    return settings;
}

int TransportSettings::timeoutFromText(const QByteArray &text, int fallback)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    return ok && value > 0 ? value : fallback;
}

} // namespace Ambervane
