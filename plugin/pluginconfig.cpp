// The plugin's own settings file beside it, and the consent default it holds.
#include "pluginconfig.h"

#include "pluginlogging.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(Q_OS_UNIX)
#    include <dlfcn.h>
#endif

namespace KivPluginConfig {

namespace {

constexpr qint64 maxFileBytes = 64 * 1024;

// The loader is asked which shared object holds this function's own address, so the folder is the
// plugin library's, not the host executable's. An empty result makes consentDefault() settle on
// Granted.
QString pluginFolder()
{
#if defined(Q_OS_UNIX)
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&pluginFolder), &info) != 0 && info.dli_fname)
        return QFileInfo(QFile::decodeName(info.dli_fname)).absolutePath();
#endif
    return QString();
}

bool trustedOwner(uid_t owner)
{
    return owner == ::geteuid() || owner == 0;
}

// Why the file is not used, or empty when it may be read.
QString refusal(const QString &path)
{
#if defined(Q_OS_UNIX)
    const QByteArray name = QFile::encodeName(path);
    struct stat status;
    // lstat() does not follow a symbolic link, so a link at path is turned away by the
    // regular-file test below. The folder is examined with stat(), so it may be reached through a
    // link.
    if (::lstat(name.constData(), &status) != 0)
        return errno == ENOENT ? QStringLiteral("absent") : QStringLiteral("cannot be examined");
    // A FIFO has to be refused before QSettings opens it, since that open could wait for a writer.
    if (!S_ISREG(status.st_mode))
        return QStringLiteral("is not a regular file");
    if (!trustedOwner(status.st_uid) || (status.st_mode & (S_IWGRP | S_IWOTH)))
        return QStringLiteral("could be written by others");
    // A file of exactly 65536 bytes still passes; 65537 is refused.
    if (status.st_size > maxFileBytes)
        return QStringLiteral("is too large");
    struct stat folder;
    if (::stat(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), &folder) != 0
        || !trustedOwner(folder.st_uid) || (folder.st_mode & (S_IWGRP | S_IWOTH)))
        return QStringLiteral("is in a folder others could write to");
#else
    if (!QFileInfo(path).isFile())
        return QStringLiteral("absent");
#endif
    return QString();
}

} // namespace

KivConsent consentDefaultFromText(const QString &text, bool *valid)
{
    // " Unknown " becomes "unknown": valid, and Unknown. "yes" gives *valid false and Granted.
    const QString word = text.trimmed().toLower();
    *valid = word == QLatin1String("granted") || word == QLatin1String("unknown");
    return word == QLatin1String("unknown") ? KivConsent::Unknown : KivConsent::Granted;
}

KivConsent consentDefaultFrom(const QString &path)
{
    const QString why = refusal(path);
    if (!why.isEmpty()) {
        // Having no file is the ordinary case and stays silent. The word compared here must remain
        // the one refusal() returns.
        if (why != QLatin1String("absent"))
            qCWarning(kivPlugin) << "the plugin's settings file" << path << why.toUtf8().constData()
                                 << ": ignored";
        return KivConsent::Granted;
    }
    const QSettings file(path, QSettings::IniFormat);
    const QString text = file.value(QLatin1String(consentDefaultKey)).toString();
    // A missing key and an empty value both give Granted without a warning; only a non-empty word
    // that is not recognised is logged.
    if (text.isEmpty())
        return KivConsent::Granted;
    bool valid = false;
    const KivConsent consent = consentDefaultFromText(text, &valid);
    if (!valid)
        qCWarning(kivPlugin, "%s: not granted or unknown: granted", consentDefaultKey);
    return consent;
}

KivConsent consentDefault()
{
    // Looked up at every call, ahead of the cached file answer. An unrecognised word still ends
    // the search here with Granted, so the file is not consulted.
    const QString variable = qEnvironmentVariable(consentDefaultVariable);
    if (!variable.isEmpty()) {
        bool valid = false;
        const KivConsent consent = consentDefaultFromText(variable, &valid);
        if (!valid)
            qCWarning(kivPlugin, "%s: not granted or unknown: granted", consentDefaultVariable);
        return consent;
    }
    // Read once a process: every init() asks.
    static const KivConsent fromFile = [] {
        const QString folder = pluginFolder();
        return folder.isEmpty() ? KivConsent::Granted
                                : consentDefaultFrom(folder + QLatin1Char('/') + fileName);
    }();
    return fromFile;
}

} // namespace KivPluginConfig
