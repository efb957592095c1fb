#ifndef CONFIGSOURCE_H
#define CONFIGSOURCE_H

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

namespace Ambervane {

// Where the transport's settings come from: an environment variable that is set and not empty,
// else the key of the last configuration file that sets it, else nothing (the caller's
// default).
//
// The configuration files are merged key by key, in this order, each present and trusted one
// setting only the keys it names: ambervane.conf beside the library (the file an application
// ships with it), ambervane.conf in the user's configuration folder ($XDG_CONFIG_HOME/Ambervane),
// the file AMBERVANE_CONFIG names. So a user's one-line file changes that one key and leaves
// the application's URLs in force. Before QSettings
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
    // The path of the trusted file of the places that is merged last, or empty.
    static QString locate(const Places &places);
    // The settings of the files found at the standard places now.
    static ConfigSource load();
    // The same at the places given (kivhost: beside the transport it loads). say: whether what
    // is ignored and what is in use is said in ambervane.config (the library says it once a
    // process; a host that reads the same files says nothing twice).
    static ConfigSource load(const Places &places, bool say = true);
    // The settings of the file at path; an empty, missing or ignored path gives environment
    // variables only.
    static ConfigSource fromFile(const QString &path);
    // The files merged in the order given.
    static ConfigSource fromFiles(const QStringList &paths, bool say = true);

    // "AMBERVANE_GA3_URL" -> "ga3_url".
    static QString keyFor(const char *variable);

    QByteArray value(const char *variable) const;
    // Where the value of a setting came from: "environment (AMBERVANE_...)", the file that set
    // it, or empty for the default. Never the value.
    QString origin(const char *variable) const;
    // The files in use, in the order merged; the last one's keys win.
    QStringList filesInUse() const { return m_files; }
    QString fileInUse() const { return m_files.isEmpty() ? QString() : m_files.constLast(); }

private:
    QStringList m_files;
    QHash<QString, QByteArray> m_values; // by file key
    QHash<QString, QString> m_origins; // by file key: the file that set it
};

} // namespace Ambervane

#endif // CONFIGSOURCE_H
