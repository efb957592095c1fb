#include "collectorconfig.h"

#include <QFileInfo>
#include <QStandardPaths>

QString CollectorConfig::defaultStorePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/kivcollect/events.sqlite");
}

QString CollectorConfig::defaultConfigPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/kivcollect/kivcollect.conf");
}

QString CollectorConfig::key() const
{
    if (!keyFile.isEmpty())
        return keyFile;
    return QFileInfo(store()).absolutePath() + QStringLiteral("/kivcollect.key");
}
