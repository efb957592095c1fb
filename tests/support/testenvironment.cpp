#include "testenvironment.h"

#include <QDesktopServices>
#include <QSettings>
#include <QTemporaryDir>

namespace {

QTemporaryDir &folder()
{
    static QTemporaryDir dir;
    return dir;
}

void isolateUserFolders()
{
    const QByteArray root = QFile::encodeName(folder().path());
    qputenv("XDG_CONFIG_HOME", root + "/config");
    qputenv("XDG_DATA_HOME", root + "/data");
    qputenv("XDG_CACHE_HOME", root + "/cache");
}

} // namespace

Q_CONSTRUCTOR_FUNCTION(isolateUserFolders)

namespace TestEnvironment {

QString userFolder()
{
    return folder().path();
}

void clearSettings()
{
    QSettings settings(QStringLiteral("molvera"), QStringLiteral("Qt"));
    settings.clear();
    settings.sync();
}

} // namespace TestEnvironment

PageCatcher::PageCatcher()
{
    for (const char *scheme : {"http", "https", "file", ""})
        QDesktopServices::setUrlHandler(QLatin1String(scheme), this, "open");
}

PageCatcher::~PageCatcher()
{
    for (const char *scheme : {"http", "https", "file", ""})
        QDesktopServices::unsetUrlHandler(QLatin1String(scheme));
}

void PageCatcher::open(const QUrl &url)
{
    pages.append(url);
}
