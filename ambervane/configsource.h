#ifndef CONFIGSOURCE_H
#define CONFIGSOURCE_H

#include <QByteArray>
#include <QHash>
#include <QString>

namespace Ambervane {

// Where the transport's settings come from: an environment variable that is set and not empty,
// else the key of the configuration file in use, else nothing (the caller's default).
//
// The configuration file is the first readable one of: the file AMBERVANE_CONFIG names,
// ambervane.conf in the user's configuration folder ($XDG_CONFIG_HOME/Ambervane), ambervane.conf
// beside the library (the file an application ships with it). A file that cannot be read, or
// is not valid INI, counts as absent.
class ConfigSource
{
public:
    struct Places
    {
        QString named; // AMBERVANE_CONFIG
        QString userFolder;
        QString libraryFolder;
    };

    static Places standardPlaces();
    // The path of the first usable file of the places, or empty.
    static QString locate(const Places &places);
    // Reads the file found at the standard places now.
    static ConfigSource load();
    // Reads the file at path; an empty or unusable path gives environment variables only.
    static ConfigSource fromFile(const QString &path);

    // "AMBERVANE_GA3_URL" -> "ga3_url".
    static QString keyFor(const char *variable);

    QByteArray value(const char *variable) const;
    QString fileInUse() const { return m_file; }

private:
    QString m_file;
    QHash<QString, QByteArray> m_values; // by file key
};

} // namespace Ambervane

#endif // CONFIGSOURCE_H
