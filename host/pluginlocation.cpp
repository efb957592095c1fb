#include "pluginlocation.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace PluginLocation {

QString defaultPath()
{
    // The installed layout first: a build tree left behind must not shadow an installation.
    QString folder = QStringLiteral(KIV_INSTALLED_PLUGIN_DIR);
    if (QDir::isRelativePath(folder))
        folder = QCoreApplication::applicationDirPath() + QLatin1Char('/') + folder;
    const QString installed =
        QDir::cleanPath(folder + QLatin1Char('/') + QStringLiteral(KIV_PLUGIN_FILE_NAME));
    if (QFileInfo(installed).isFile())
        return installed;
    return QStringLiteral(KIV_BUILD_PLUGIN_FILE);
}

} // namespace PluginLocation
