#include "transportsettings.h"

#include "ambervanelogging.h"
#include "configsource.h"
#include "settingnames.h"

#include <QStandardPaths>

namespace Ambervane {

namespace {

// A timeout from the settings; a value that is there but not valid is said once.
int timeoutSetting(const ConfigSource &config, const char *variable, int fallback)
{
    const QByteArray text = config.value(variable);
    if (text.isEmpty())
        return fallback;
    const int value = TransportSettings::timeoutFromText(text, 0);
    if (value > 0)
        return value;
    logConfigOnce(QStringLiteral("%1 = \"%2\" is not valid, %3 used")
                      .arg(ConfigSource::keyFor(variable), QString::fromUtf8(text))
                      .arg(fallback));
    return fallback;
}

} // namespace

TransportSettings TransportSettings::fromEnvironment()
{
    return fromSource(ConfigSource::load());
}

TransportSettings TransportSettings::fromSource(const ConfigSource &config)
{
    TransportSettings settings;
    settings.journalPath = QString::fromUtf8(config.value(SettingNames::journal));
    if (settings.journalPath.isEmpty()) {
        const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
        // Without a data location the journal fails rather than landing in the root folder.
        if (!data.isEmpty())
            settings.journalPath = data + QLatin1String("/Ambervane/journal.jsonl");
    }
    settings.ga3Url = config.value(SettingNames::ga3Url);
    settings.ga4Url = config.value(SettingNames::ga4Url);
    settings.reportUrl = config.value(SettingNames::reportUrl);
    settings.connectTimeoutMs =
        timeoutSetting(config, SettingNames::connectTimeoutMs, defaultConnectTimeoutMs);
    settings.timeoutMs = timeoutSetting(config, SettingNames::timeoutMs, defaultTimeoutMs);
    return settings;
}

int TransportSettings::timeoutFromText(const QByteArray &text, int fallback)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    return ok && value > 0 ? value : fallback;
}

} // namespace Ambervane
