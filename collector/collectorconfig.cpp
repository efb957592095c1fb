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
    // A store on another machine has no folder here: the key goes where the default store's
    // would (every collector of one store needs the same key: name it with key_file).
    const QString beside =
        storePath.startsWith(QLatin1String("clickhouse:")) ? defaultStorePath() : store();
    return QFileInfo(beside).absolutePath() + QStringLiteral("/kivcollect.key");
}
