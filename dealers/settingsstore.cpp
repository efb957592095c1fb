#include "settingsstore.h"

#include <QFile>
#include <QLockFile>

#if !defined(Q_OS_WIN) && !defined(Q_OS_DARWIN)
#    include <cerrno>
#    include <sys/stat.h>
#    include <unistd.h>
#endif

namespace {

#if !defined(Q_OS_WIN) && !defined(Q_OS_DARWIN)

enum class Found { Nothing, OwnFile, Other };

// What is at the path, looked at without following a link or opening anything: a FIFO there
// would block the open for ever, a folder or a device could never be parsed.
Found lookAt(const QString &path, qint64 maxBytes)
{
    struct stat info = {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return errno == ENOENT ? Found::Nothing : Found::Other;
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || info.st_size > maxBytes)
        return Found::Other;
    return Found::OwnFile;
}

#endif

// QSettings locks "<file>.lock" for every write of a file-based store. Taken and given back
// at once: QSettings then finds it free, unless another writer took it in between, and that
// writer is one that gives it back.
bool lockAvailable(const QSettings &settings, int waitMs)
{
#if defined(Q_OS_WIN) || defined(Q_OS_DARWIN)
    // The native store there is the registry or CFPreferences, neither with a lock file.
    if (settings.format() == QSettings::NativeFormat)
        return true;
#endif
    QLockFile lock(settings.fileName() + QLatin1String(".lock"));
    if (!lock.tryLock(waitMs))
        return false;
    lock.unlock();
    return true;
}

} // namespace

namespace KivSettingsStore {

Access access()
{
#if defined(Q_OS_WIN) || defined(Q_OS_DARWIN)
    return Access::ReadWrite;
#else
    const QString file = filePath();
    if (file.isEmpty() || lookAt(file, maxFileBytes) == Found::Other)
        return Access::None;
    if (lookAt(file + QLatin1String(".lock"), maxLockBytes) == Found::Other)
        return Access::Read;
    return Access::ReadWrite;
#endif
}

QVariant value(const QString &key, const QVariant &fallback)
{
    if (access() == Access::None)
        return fallback;
    const QSettings settings = open();
    return settings.value(key, fallback);
}

bool writable()
{
    if (access() != Access::ReadWrite)
        return false;
    const QSettings settings = open();
    return settings.isWritable() && lockAvailable(settings, lockWaitMs);
}

bool setValue(const QString &key, const QVariant &value, int waitMs)
{
    if (access() != Access::ReadWrite)
        return false;
    QSettings settings = open();
    if (!settings.isWritable() || !lockAvailable(settings, waitMs))
        return false;
    settings.setValue(key, value);
    settings.sync();
    return settings.status() == QSettings::NoError;
}

} // namespace KivSettingsStore
