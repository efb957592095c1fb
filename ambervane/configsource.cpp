#include "configsource.h"

#include "ambervanelogging.h"
#include "privatefile.h"
#include "settingnames.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>

#include <mutex>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(Q_OS_WIN)
#    include <windows.h>
#elif defined(Q_OS_UNIX)
#    include <dlfcn.h>
#endif

namespace Ambervane {

namespace {

const QLatin1String fileName("ambervane.conf");

// The folder of the module that holds this code: libAmbervane, or a test linking the logic.
QString libraryFolder()
{
#if defined(Q_OS_WIN)
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS
                                | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&libraryFolder), &module))
        return {};
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    if (length == 0 || length == MAX_PATH)
        return {};
    return QFileInfo(QString::fromWCharArray(path, int(length))).absolutePath();
#elif defined(Q_OS_UNIX)
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&libraryFolder), &info) == 0 || !info.dli_fname)
        return {};
    return QFileInfo(QFile::decodeName(info.dli_fname)).absolutePath();
#else
    return {};
#endif
}

// A file's identity and version: a file changed since it was read is read again.
struct FileStamp
{
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;

    bool operator==(const FileStamp &other) const
    {
        return device == other.device && inode == other.inode && size == other.size
            && modifiedNs == other.modifiedNs && changedNs == other.changedNs;
    }
};

// What the checks found at a path: nothing, a file that is ignored for a reason, or a file
// that may be read.
struct Examined
{
    bool exists = false;
    QString refusal; // how the diagnostic goes on after the file's name
    FileStamp stamp;
};

qint64 nanoseconds(const timespec &time)
{
    return qint64(time.tv_sec) * 1000000000 + time.tv_nsec;
}

bool trustedOwner(uid_t owner)
{
    return owner == ::geteuid() || owner == 0;
}

// Why a configuration file's folder is not trusted, or empty.
QString folderRefusal(const QString &folder)
{
    struct stat status;
    if (::stat(QFile::encodeName(folder).constData(), &status) != 0 || !S_ISDIR(status.st_mode))
        return QStringLiteral("cannot be read (its folder %1 cannot be examined)").arg(folder);
    if (!trustedOwner(status.st_uid))
        return QStringLiteral("is not trusted: its folder %1 belongs to another user").arg(folder);
    if (status.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("is not trusted: its folder %1 is writable by group or others")
            .arg(folder);
    return {};
}

// The checks a configuration file passes before QSettings opens it, each without blocking: a
// FIFO or a device is never opened, a file is opened with O_NONBLOCK.
Examined examine(const QString &path)
{
    Examined found;
    // Links followed: an installed configuration file may be one. The folders it is named in
    // and reached through are checked below.
    struct stat status;
    const int fd = PrivateFile::openToRead(path, PrivateFile::Links::Followed, &status);
    if (fd < 0) {
        const int error = errno;
        found.exists = error != ENOENT && error != ENOTDIR;
        if (found.exists) {
            found.refusal = error == EPERM ? QStringLiteral("cannot be read (not a regular file)")
                                           : QStringLiteral("cannot be read (%1)")
                                                 .arg(QString::fromLocal8Bit(std::strerror(error)));
        }
        return found;
    }
    ::close(fd);
    found.exists = true;
    if (!trustedOwner(status.st_uid)) {
        found.refusal = QStringLiteral("is not trusted: it belongs to another user");
        return found;
    }
    if (status.st_mode & (S_IWGRP | S_IWOTH)) {
        found.refusal = QStringLiteral("is not trusted: it is writable by group or others");
        return found;
    }
    if (status.st_size > ConfigSource::maxFileBytes) {
        found.refusal = QStringLiteral("is larger than %1 bytes").arg(ConfigSource::maxFileBytes);
        return found;
    }
    // The folder it is named in, and the folder it is in when it is reached through a link:
    // whoever may write to either could put another file in its place.
    const QFileInfo info(path);
    const QString named = info.absolutePath();
    const QString real = QFileInfo(info.canonicalFilePath()).absolutePath();
    found.refusal = folderRefusal(named);
    if (found.refusal.isEmpty() && !real.isEmpty() && real != named)
        found.refusal = folderRefusal(real);
    found.stamp = {quint64(status.st_dev), quint64(status.st_ino), qint64(status.st_size),
                   nanoseconds(status.st_mtim), nanoseconds(status.st_ctim)};
    return found;
}

// A configuration file as QSettings read it, and when.
struct Parsed
{
    FileStamp stamp;
    qint64 parsedMs = 0;
    bool valid = false;
    QHash<QString, QByteArray> values; // by file key
};

// File times tick coarsely (a kernel tick, two seconds on FAT): a file changed within this
// long before it was read might change again without a new time, so its parse is not reused.
constexpr qint64 timeGrainMs = 2000;

bool reusable(const Parsed &parsed, const FileStamp &stamp)
{
    return parsed.stamp == stamp && parsed.parsedMs - stamp.modifiedNs / 1000000 > timeGrainMs;
}

bool isKnown(const QString &key)
{
    // Never destroyed, like the parsed files: objects may be made while the process runs its
    // static destructors.
    static const QSet<QString> *const known = [] {
        auto *keys = new QSet<QString>;
        for (const char *name : SettingNames::fileSettings)
            keys->insert(ConfigSource::keyFor(name));
        return keys;
    }();
    return known->contains(key);
}

// The keys of a file that are no settings (a typo), each said once; a file full of them says
// the first few.
void sayUnknownKeys(const QString &file, const QStringList &keys)
{
    constexpr int mostNamed = 10;
    for (int i = 0; i < keys.size() && i < mostNamed; ++i)
        logConfigOnce(
            QStringLiteral("configuration file %1: unknown key %2, ignored").arg(file, keys.at(i)));
    if (keys.size() > mostNamed)
        logConfigOnce(QStringLiteral("configuration file %1: %2 more unknown keys, ignored")
                          .arg(file)
                          .arg(keys.size() - mostNamed));
}

} // namespace

ConfigSource::Places ConfigSource::standardPlaces()
{
    Places places;
    places.named = qEnvironmentVariable(SettingNames::configFile);
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (!config.isEmpty())
        places.userFolder = config + QLatin1String("/Ambervane");
    places.libraryFolder = libraryFolder();
    return places;
}

namespace {

// The files of the places in the order they are merged, those present and trusted; the others
// are said once (when say) and left out.
QStringList filesOf(const ConfigSource::Places &places, bool say)
{
    const auto inFolder = [](const QString &folder) {
        return folder.isEmpty() ? QString() : folder + QLatin1Char('/') + fileName;
    };
    QStringList files;
    for (const QString &candidate :
         {inFolder(places.libraryFolder), inFolder(places.userFolder), places.named}) {
        if (candidate.isEmpty() || files.contains(QFileInfo(candidate).absoluteFilePath()))
            continue;
        const Examined found = examine(candidate);
        if (!found.exists)
            continue;
        if (found.refusal.isEmpty())
            files.append(QFileInfo(candidate).absoluteFilePath());
        else if (say)
            logConfigOnce(
                QStringLiteral("configuration file %1 %2, ignored").arg(candidate, found.refusal));
    }
    return files;
}

// The settings of one file, parsed once a process (every transport object asks, on the host's
// thread) and again when it changed; false when it cannot be used.
bool parseFile(const QString &path, bool say, QHash<QString, QByteArray> *values)
{
    const Examined found = examine(path);
    if (!found.exists)
        return false;
    if (!found.refusal.isEmpty()) {
        if (say)
            logConfigOnce(
                QStringLiteral("configuration file %1 %2, ignored").arg(path, found.refusal));
        return false;
    }
    const QString absolute = QFileInfo(path).absoluteFilePath();
    Parsed parsed;
    {
        static std::mutex lock;
        static QHash<QString, Parsed> *const files = new QHash<QString, Parsed>;
        std::lock_guard<std::mutex> locker(lock);
        auto cached = files->find(absolute);
        if (cached == files->end() || !reusable(*cached, found.stamp)) {
            Parsed fresh;
            fresh.stamp = found.stamp;
            fresh.parsedMs = QDateTime::currentMSecsSinceEpoch();
            QSettings file(path, QSettings::IniFormat);
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
            file.setIniCodec("UTF-8");
#endif
            const QStringList keys = file.allKeys();
            fresh.valid = file.status() == QSettings::NoError;
            QStringList unknown;
            for (const QString &key : keys) {
                if (!fresh.valid)
                    break;
                if (!isKnown(key)) {
                    unknown << key;
                    continue;
                }
                const QVariant value = file.value(key);
                // An unquoted value holding commas reads back as a list.
                const QString text = value.userType() == QMetaType::QStringList
                    ? value.toStringList().join(QLatin1Char(','))
                    : value.toString();
                fresh.values.insert(key, text.toUtf8());
            }
            if (fresh.valid && say)
                sayUnknownKeys(absolute, unknown);
            cached = files->insert(absolute, fresh);
        }
        parsed = *cached;
    }
    if (!parsed.valid) {
        if (say)
            logConfigOnce(
                QStringLiteral("configuration file %1 is not valid INI, ignored").arg(path));
        return false;
    }
    *values = parsed.values;
    return true;
}

} // namespace

QString ConfigSource::locate(const Places &places)
{
    const QStringList files = filesOf(places, true);
    return files.isEmpty() ? QString() : files.constLast();
}

ConfigSource ConfigSource::load()
{
    return load(standardPlaces());
}

ConfigSource ConfigSource::load(const Places &places, bool say)
{
    return fromFiles(filesOf(places, say), say);
}

ConfigSource ConfigSource::fromFile(const QString &path)
{
    return fromFiles(path.isEmpty() ? QStringList() : QStringList{path}, true);
}

ConfigSource ConfigSource::fromFiles(const QStringList &paths, bool say)
{
    ConfigSource source;
    for (const QString &path : paths) {
        QHash<QString, QByteArray> values;
        if (!parseFile(path, say, &values))
            continue;
        const QString absolute = QFileInfo(path).absoluteFilePath();
        source.m_files.append(absolute);
        // Key by key: a later file sets only the keys it names.
        for (auto it = values.cbegin(); it != values.cend(); ++it) {
            source.m_values.insert(it.key(), it.value());
            source.m_origins.insert(it.key(), absolute);
        }
        if (say)
            logConfigOnce(QStringLiteral("configuration file in use: %1").arg(absolute));
    }
    return source;
}

QString ConfigSource::origin(const char *variable) const
{
    if (!qgetenv(variable).isEmpty())
        return QStringLiteral("environment (%1)").arg(QString::fromLatin1(variable));
    return m_origins.value(keyFor(variable));
}

QString ConfigSource::keyFor(const char *variable)
{
    static const QLatin1String prefix("AMBERVANE_");
    QString key = QString::fromLatin1(variable);
    if (key.startsWith(prefix))
        key.remove(0, prefix.size());
    return key.toLower();
}

QByteArray ConfigSource::value(const char *variable) const
{
    const QByteArray fromEnvironment = qgetenv(variable);
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    return m_values.value(keyFor(variable));
}

} // namespace Ambervane
