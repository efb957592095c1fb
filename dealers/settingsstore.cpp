#include "settingsstore.h"

#include <QLockFile>

namespace {

// QSettings locks "<file>.lock" for every write of a file-based store. Taken and given back
// at once: QSettings then finds it free, unless another writer took it in between, and that
// writer is one that gives it back.
bool lockAvailable(const QSettings &settings)
{
#if defined(Q_OS_WIN) || defined(Q_OS_DARWIN)
    // The native store there is the registry or CFPreferences, neither with a lock file.
    if (settings.format() == QSettings::NativeFormat)
        return true;
#endif
    QLockFile lock(settings.fileName() + QLatin1String(".lock"));
    if (!lock.tryLock(KivSettingsStore::lockWaitMs))
        return false;
    lock.unlock();
    return true;
}

} // namespace

namespace KivSettingsStore {

QVariant value(const QString &key, const QVariant &fallback)
{
    const QSettings settings = open();
    return settings.value(key, fallback);
}

bool writable()
{
    const QSettings settings = open();
    return settings.isWritable() && lockAvailable(settings);
}

bool setValue(const QString &key, const QVariant &value)
{
    QSettings settings = open();
    if (!settings.isWritable() || !lockAvailable(settings))
        return false;
    settings.setValue(key, value);
    settings.sync();
    return settings.status() == QSettings::NoError;
}

} // namespace KivSettingsStore
