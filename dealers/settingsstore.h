#ifndef SETTINGSSTORE_H
#define SETTINGSSTORE_H

#include <QSettings>
#include <QString>
#include <QVariant>

// The settings store of the plugin and the own dealer: QSettings of organisation() and
// application(), a fresh instance from open() for every access.
//
// QSettings waits without end for the lock of its file before a write (a lock of another host
// on a shared home folder, or a folder at the lock path, is never taken). Every write here
// first makes sure that the lock can be had within a short wait; when it cannot, or the store
// is not writable, the write is skipped, and the caller behaves as with a store that cannot be
// written. Reads take no lock.
namespace KivSettingsStore {

// The longest a write waits for the store's lock.
constexpr int lockWaitMs = 200;

inline QString organisation()
{
    return QStringLiteral("molvera");
}

inline QString application()
{
    return QStringLiteral("Qt");
}

// The store, as everything that reads or writes it opens it: the plugin, the own dealer, and
// the tests and benchmarks that look into it.
inline QSettings open()
{
    return QSettings(organisation(), application());
}

QVariant value(const QString &key, const QVariant &fallback = QVariant());

// Whether a write would be kept now: the store can be written and its lock had.
bool writable();

// Writes the value; false when it was skipped or the store reported an error.
bool setValue(const QString &key, const QVariant &value);

} // namespace KivSettingsStore

#endif // SETTINGSSTORE_H
