/*
 * Finds the plugin and its transport library by looking at the file system and, for a library
 * already in the process, by asking the system's loader. Where there are several candidates, the
 * first that is a file wins, and the last is returned unchecked, so a path from here need not
 * exist. The KIV_ names are fixed when kivhost is built.
 */
#include "pluginlocation.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#if defined(Q_OS_WIN)
#    include <windows.h>
#elif defined(Q_OS_UNIX)
#    include <dlfcn.h>
#endif

namespace PluginLocation {

QString defaultPath()
{
    // The installed layout first: a build tree left behind must not shadow an installation.
    QString folder = QStringLiteral(KIV_INSTALLED_PLUGIN_DIR);
    // A relative folder counts from the executable, not from the working directory: "../lib/kiv"
    // with kivhost in /opt/kiv/bin gives /opt/kiv/lib/kiv.
    if (QDir::isRelativePath(folder))
        folder = QCoreApplication::applicationDirPath() + QLatin1Char('/') + folder;
    const QString installed =
        QDir::cleanPath(folder + QLatin1Char('/') + QStringLiteral(KIV_PLUGIN_FILE_NAME));
    if (QFileInfo(installed).isFile())
        return installed;
    return QStringLiteral(KIV_BUILD_PLUGIN_FILE);
}

QString transportFolder(const QString &pluginPath)
{
#if defined(Q_OS_WIN)
    Q_UNUSED(pluginPath)
    return QCoreApplication::applicationDirPath();
#else
    const QString beside = QFileInfo(pluginPath).absolutePath();
    const QLatin1String fileName(KIV_TRANSPORT_FILE_NAME);
    if (QFileInfo(beside + QLatin1Char('/') + fileName).isFile())
        return beside;
    const QString built = QStringLiteral(KIV_BUILD_TRANSPORT_DIR);
    if (QFileInfo(built + QLatin1Char('/') + fileName).isFile())
        return built;
    return beside;
#endif
}

QString loadedTransportFolder()
{
#if defined(Q_OS_WIN)
    HMODULE module = GetModuleHandleW(
        reinterpret_cast<LPCWSTR>(QStringLiteral(KIV_TRANSPORT_FILE_NAME).utf16()));
    if (!module)
        return {};
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    // A length of MAX_PATH means that the path was cut off, and a cut path could name a wrong
    // folder.
    if (length == 0 || length == MAX_PATH)
        return {};
    return QFileInfo(QString::fromWCharArray(path, int(length))).absolutePath();
#elif defined(Q_OS_UNIX)
    // By its soname, as the plugin imported it; RTLD_NOLOAD loads nothing that is not there.
    void *library = ::dlopen(KIV_TRANSPORT_FILE_NAME, RTLD_LAZY | RTLD_NOLOAD);
    if (!library)
        return {};
    // The handle holds a reference even with RTLD_NOLOAD, so it is closed below.
    QString folder;
    Dl_info info;
    // dladdr needs an address inside the library; without this symbol the folder stays empty.
    void *entry = ::dlsym(library, "CreateExportObj");
    if (entry && ::dladdr(entry, &info) != 0 && info.dli_fname)
        folder = QFileInfo(QFile::decodeName(info.dli_fname)).absolutePath();
    ::dlclose(library);
    return folder;
#else
    return {};
#endif
}

} // namespace PluginLocation
