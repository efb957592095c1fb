#ifndef TRANSPORTSETTINGS_H
#define TRANSPORTSETTINGS_H

#include <QByteArray>
#include <QString>

namespace Ambervane {

class ConfigSource;

// Where each operation goes, as the settings say when an object is created.
struct TransportSettings
{
    // Three JSON attempts in a row must end well inside the 2000 ms the plugin waits for a
    // worker before terminating it.
    static constexpr int defaultConnectTimeoutMs = 500;
    static constexpr int defaultTimeoutMs = 600;

    // From the environment and the configuration file in use.
    static TransportSettings fromEnvironment();
    static TransportSettings fromSource(const ConfigSource &config);
    // A positive number of milliseconds, or the fallback for anything else.
    static int timeoutFromText(const QByteArray &text, int fallback);

    QString journalPath; // empty when no location is known
    QByteArray ga3Url; // empty: journal instead
    QByteArray ga4Url;
    QByteArray reportUrl;
    int connectTimeoutMs = defaultConnectTimeoutMs;
    int timeoutMs = defaultTimeoutMs;
};

} // namespace Ambervane

#endif // TRANSPORTSETTINGS_H
