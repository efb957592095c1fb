#include "configsource.h"

#include "ambervanelogging.h"
#include "settingnames.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>

#include <algorithm>
#include <iterator>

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

bool usable(const QString &path)
{
    if (path.isEmpty())
        return false;
    const QFileInfo info(path);
    if (!info.exists())
        return false;
    QFile file(path);
    if (!info.isFile() || !file.open(QIODevice::ReadOnly)) {
        logConfigOnce(QStringLiteral("configuration file %1 cannot be read, ignored").arg(path));
        return false;
    }
    return true;
}

bool isKnown(const QString &key)
{
    return std::any_of(std::begin(SettingNames::fileSettings), std::end(SettingNames::fileSettings),
                       [&key](const char *name) { return ConfigSource::keyFor(name) == key; });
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

QString ConfigSource::locate(const Places &places)
{
    const auto inFolder = [](const QString &folder) {
        return folder.isEmpty() ? QString() : folder + QLatin1Char('/') + fileName;
    };
    for (const QString &candidate :
         {places.named, inFolder(places.userFolder), inFolder(places.libraryFolder)}) {
        if (usable(candidate))
            return candidate;
    }
    return {};
}

ConfigSource ConfigSource::load()
{
    return fromFile(locate(standardPlaces()));
}

ConfigSource ConfigSource::fromFile(const QString &path)
{
    ConfigSource source;
    if (path.isEmpty())
        return source;
    QSettings file(path, QSettings::IniFormat);
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    file.setIniCodec("UTF-8");
#endif
    const QStringList keys = file.allKeys();
    if (file.status() != QSettings::NoError) {
        logConfigOnce(QStringLiteral("configuration file %1 is not valid INI, ignored").arg(path));
        return source;
    }
    source.m_file = QFileInfo(path).absoluteFilePath();
    logConfigOnce(QStringLiteral("configuration file in use: %1").arg(source.m_file));
    for (const QString &key : keys) {
        if (!isKnown(key)) {
            logConfigOnce(QStringLiteral("configuration file %1: unknown key %2, ignored")
                              .arg(source.m_file, key));
            continue;
        }
        const QVariant value = file.value(key);
        // An unquoted value holding commas reads back as a list.
        const QString text = value.userType() == QMetaType::QStringList
            ? value.toStringList().join(QLatin1Char(','))
            : value.toString();
        source.m_values.insert(key, text.toUtf8());
    }
    return source;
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
