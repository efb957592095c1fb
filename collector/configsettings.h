#ifndef CONFIGSETTINGS_H
#define CONFIGSETTINGS_H

// The one table of kivcollect's settings: each one's name (the command-line option --NAME and
// the INI key with "_" for "-"), its value, its help, the commands that take it, and how its
// text becomes a value of CollectorConfig, with what to fix when it cannot.

#include "collectorconfig.h"

#include <QString>
#include <QVector>

class ConfigSettings
{
public:
    enum Command { Serve = 1, Import = 2, Report = 4 };

    struct Setting
    {
        const char *name;
        const char *valueName; // null: a flag
        const char *help;
        int commands; // Command bits
        bool repeatable;
        // A secret: a key of the INI file (or a variable of the environment), never an option
        // of the command line, where the process list would show it.
        const char *environment = nullptr;
    };

    static const QVector<Setting> &all();
    static const Setting *byName(const QString &name);
    // "retain_days" for "retain-days".
    static QString iniKey(const Setting &setting);

    // Applies one value (a flag's: "true", "false", "1", "0", "yes", "no"); false with the
    // reason when it is not valid ("must be ...").
    static bool apply(const Setting &setting, const QString &value, CollectorConfig *config,
                      QString *error);
};

#endif // CONFIGSETTINGS_H
