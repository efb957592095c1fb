#ifndef COMMANDLINE_H
#define COMMANDLINE_H

// kivcollect's command line: a command (serve, import, report) and its options, on top of the
// INI file (--config FILE, else $KIVCOLLECT_CONFIG, else $XDG_CONFIG_HOME/kivcollect/
// kivcollect.conf when there is one), whose keys are the options' names with "_" for "-".

#include "collectorconfig.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

class CommandLine
{
public:
    enum class Command { Help, Serve, Import, Report };
    enum class Outcome { Run, ShowHelp, BadArguments };
    static constexpr int badArgumentsExitCode = 2;

    struct Parsed
    {
        Command command = Command::Help;
        CollectorConfig config;
        QString configFile; // the INI file read; empty: none
        QString importFile;
        QByteArray clientId; // import: the installation of the journal's reports
        QByteArray from; // report: the range, YYYY-MM-DD
        QByteArray to;
    };

    // arguments: the program name first.
    Outcome
    parse(const QStringList &arguments,
          const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());

    const Parsed &parsed() const { return result; }
    QString errorText() const { return error; }
    // The help of the command parsed (or of kivcollect as a whole).
    QString helpText() const;
    static QString helpText(Command command);

private:
    Outcome fail(const QString &message);
    bool readConfigFile(const QString &path, int command, QString *failure);

    Parsed result;
    QString error;
};

#endif // COMMANDLINE_H
