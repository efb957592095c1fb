#ifndef COMMANDLINE_H
#define COMMANDLINE_H

#include "hostoptions.h"

#include "transportsettings.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

// kivhost's command line: the options of init() first, then the actions, each a word followed
// by its own arguments (ActionGrammar). See helpText() for the grammar.
class CommandLine
{
public:
    enum Outcome { Run, ShowHelp, BadArguments };

    CommandLine();

    // The arguments include the program name first.
    Outcome parse(const QStringList &arguments);

    const HostOptions &options() const { return parsed; }
    // Why parse() answered BadArguments, on one line.
    QString errorText() const { return error; }
    // The paths it names are the transport's of these settings. Needs the application object.
    QString helpText(const Ambervane::TransportSettings &settings) const;

private:
    Outcome fail(const QString &message);
    // Keeps the message for errorText() and answers false.
    bool reject(const QString &message);
    // Every name of kivhost's own options, without dashes.
    QStringList hostOptionNames() const;
    bool readUrl(const QCommandLineOption &option, QUrl *url);
    // The words after "outbox".
    Outcome parseOutbox(const QStringList &words);
    // The words after "sent".
    Outcome parseSent(const QStringList &words);

    QCommandLineParser parser;
    QCommandLineOption helpOption;
    QCommandLineOption ga3TidOption;
    QCommandLineOption ga4TidOption;
    QCommandLineOption productOption;
    QCommandLineOption versionOption;
    QCommandLineOption installUrlOption;
    QCommandLineOption updateUrlOption;
    QCommandLineOption pluginOption;
    QCommandLineOption openPagesOption;
    QCommandLineOption diagnosticsOption;
    QCommandLineOption timeoutOption;

    HostOptions parsed;
    QString error;
};

#endif // COMMANDLINE_H
