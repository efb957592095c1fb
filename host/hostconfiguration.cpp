/*
 * Reads the transport's settings once and explains where they came from. read() keeps both the
 * merged source and the settings derived from it, because origins() needs the source to trace each
 * setting, which the derived values alone would not show.
 */
#include "hostconfiguration.h"

#include "hostlogging.h"
#include "settingnames.h"

HostConfiguration HostConfiguration::read(const QString &transportFolder)
{
    HostConfiguration made;
    made.folder = transportFolder;
    Ambervane::ConfigSource::Places places = Ambervane::ConfigSource::standardPlaces();
    // Must be set before load(), which takes its places from here.
    places.libraryFolder = transportFolder;
    made.config = Ambervane::ConfigSource::load(places, false);
    made.transport = Ambervane::TransportSettings::fromSource(made.config);
    return made;
}

QStringList HostConfiguration::origins() const
{
    QStringList lines;
    const QStringList files = config.filesInUse();
    lines.append(files.isEmpty()
                     ? QStringLiteral("transport configuration: no file in use (looked beside "
                                      "the transport in %1, in the user's folder and at "
                                      "AMBERVANE_CONFIG)")
                           .arg(folder)
                     : QStringLiteral("transport configuration: %1 (merged in this order)")
                           .arg(files.join(QLatin1String(", "))));
    for (const char *variable : Ambervane::SettingNames::fileSettings) {
        // An empty origin means nothing set it, so the closing line about defaults covers it.
        const QString origin = config.origin(variable);
        if (!origin.isEmpty())
            lines.append(QStringLiteral("  %1 from %2")
                             .arg(Ambervane::ConfigSource::keyFor(variable), origin));
    }
    lines.append(QStringLiteral("  every other setting: its default"));
    return lines;
}

void HostConfiguration::logOrigins() const
{
    // The category is off by default even for warnings, so these lines appear only once it is
    // enabled.
    for (const QString &line : origins())
        qCWarning(kivHost).noquote() << line;
}
