#ifndef CONFIGSOURCE_H
#define CONFIGSOURCE_H

#include <QByteArray>
#include <QHash>
#include <QString>

namespace Ambervane {

// Where the transport's settings come from: an environment variable that is set and not empty,
// else the key of the configuration file in use, else nothing (the caller's default).
//
// The configuration file is the first one present and trusted of: the file AMBERVANE_CONFIG
// names, ambervane.conf in the user's configuration folder ($XDG_CONFIG_HOME/Ambervane),
// ambervane.conf beside the library (the file an application ships with it). Before QSettings
// opens it, a file must be a regular file (a FIFO or a device is never opened) of at most
// maxFileBytes, owned by this user or root and writable by neither group nor others, and so
// must the folder it is named in and, reached through a link, the folder it is in. A file
// that fails, that cannot be read or that is not valid INI is ignored, with one diagnostic a
// process, and the next place is tried. A file is parsed once a process, and again only when
// it changed (another inode, size, modification or change time).
class ConfigSource
{
public:
    // A configuration file holds a few lines; a larger one is ignored unread.
    static constexpr qint64 maxFileBytes = 1024 * 1024;

    struct Places
    {
        QString named; // AMBERVANE_CONFIG
        QString userFolder;
        QString libraryFolder;
    };

    static Places standardPlaces();
    // The path of the first trusted file of the places, or empty.
    static QString locate(const Places &places);
    // The settings of the file found at the standard places now.
    static ConfigSource load();
    // The settings of the file at path; an empty, missing or ignored path gives environment
    // variables only.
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
