/*
 * Points the transport's environment variables at a temporary folder as soon as it is constructed.
 * The accessors derive each path from that one folder, so the values put in the environment and
 * those a test reads agree.
 */
#include "transportsandbox.h"

#include "settingnames.h"

#include <QFile>

TransportSandbox::TransportSandbox()
{
    if (!dir.isValid())
        return;
    // Clearing comes before setting, so nothing removed here can undo the two values set at the
    // end.
    for (const char *name : Ambervane::SettingNames::fileSettings)
        qunsetenv(name);
    qunsetenv(Ambervane::SettingNames::configFile);
    // Never the user's own data store, even when run outside ctest.
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome()));
    qputenv(Ambervane::SettingNames::journal, QFile::encodeName(journalPath()));
}

bool TransportSandbox::isValid() const
{
    return dir.isValid();
}

QString TransportSandbox::path() const
{
    return dir.path();
}

QString TransportSandbox::filePath(const QString &name) const
{
    return dir.filePath(name);
}

QString TransportSandbox::journalPath() const
{
    return filePath(QStringLiteral("journal.jsonl"));
}

QString TransportSandbox::dataHome() const
{
    return filePath(QStringLiteral("xdg"));
}
