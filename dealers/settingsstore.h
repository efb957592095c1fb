#ifndef SETTINGSSTORE_H
#define SETTINGSSTORE_H

#include <QSettings>
#include <QStandardPaths>
#include <QString>
#include <QVariant>

// The settings store of the plugin and the own dealer: QSettings of organisation() and
// application(), a fresh instance from open() for every access.
//
// Where the store is a file (Linux and the other Unix systems but macOS:
// $XDG_CONFIG_HOME/molvera/Qt.conf), nothing here lets QSettings near the file, which it reads
// and parses as soon as it is constructed, before the path has been looked at: only when
// nothing is there, or a regular file of the user no larger than maxFileBytes, is it read;
// anything else (a FIFO, a device, a socket, a folder, a link, another user's file, a file over
// the limit) makes the store unusable: reads give their fallback and writes are skipped, as
// with a store that cannot be written. The same holds for writes when the lock path holds
// anything but nothing or a small regular file of the user.
//
// QSettings also waits without end for the lock of its file before a write (a lock of another
// host on a shared home folder is never taken). Every write here first makes sure that the
// lock can be had within a short wait; when it cannot, the write is skipped, and the caller
// behaves as with a store that cannot be written. Reads take no lock.
namespace KivSettingsStore {

// The longest a write waits for the store's lock.
constexpr int lockWaitMs = 200;
// The largest store file that is read. A real store holds the few short keys below per product.
constexpr qint64 maxFileBytes = 1024 * 1024;
// The largest lock file: QLockFile reads it whole to tell whose it is.
constexpr qint64 maxLockBytes = 64 * 1024;

// The keys of a product's state, under the names every user's store already holds them by:
// the version stored at the last install or update, the day whose first run delivered its
// first report, and the user's consent.
inline QString versionKey(const QString &productName)
{
    return productName + QLatin1String("_version");
}

inline QString dateKey(const QString &productName)
{
    return productName + QLatin1String("_date");
}

inline QString consentKey(const QString &productName)
{
    return productName + QLatin1String("_consent");
}

inline QString organisation()
{
    return QStringLiteral("molvera");
}

inline QString application()
{
    return QStringLiteral("Qt");
}

// The store's file where it is one, and empty where the store is the registry (Windows) or
// the preferences system (macOS). The file QSettings(organisation(), application()) names,
// found without QSettings, which would read it.
inline QString filePath()
{
#if defined(Q_OS_WIN) || defined(Q_OS_DARWIN)
    return QString();
#else
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (folder.isEmpty())
        return QString();
    return folder + QLatin1Char('/') + organisation() + QLatin1Char('/') + application()
        + QLatin1String(".conf");
#endif
}

// The store, as everything that reads or writes it opens it: the plugin, the own dealer, and
// the tests and benchmarks that look into it. Opening reads the file: the plugin and the
// dealer go through access() first. Where the store is a file, exactly that file, without the
// fallbacks QSettings reads besides (molvera.conf, the system's folders).
inline QSettings open()
{
    const QString file = filePath();
    if (file.isEmpty())
        return QSettings(organisation(), application());
    return QSettings(file, QSettings::NativeFormat);
}

// What the store allows now, found from its file and lock path without opening either.
enum class Access {
    None, // its file is not one to read: no read, no write
    Read, // readable, but its lock path is not one to lock: no write
    ReadWrite,
};
Access access();

QVariant value(const QString &key, const QVariant &fallback = QVariant());

// Whether a write would be kept now: the store can be written and its lock had.
bool writable();

// Writes the value, waiting up to waitMs for the store's lock; false when it was skipped or
// the store reported an error.
bool setValue(const QString &key, const QVariant &value, int waitMs = lockWaitMs);

} // namespace KivSettingsStore

#endif // SETTINGSSTORE_H
