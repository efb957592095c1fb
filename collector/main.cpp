// kivcollect: the own backend of the plugin's reports. Collects the own dealer's JSON
// documents over HTTP into an embedded store and answers questions about them; see
// docs/collector.md.

#include "commandline.h"
#include "importcommand.h"
#include "reportcommand.h"
#include "servecommand.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTextStream>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    CommandLine commandLine;
    switch (commandLine.parse(app.arguments())) {
    case CommandLine::Outcome::ShowHelp:
        out << commandLine.helpText();
        return 0;
    case CommandLine::Outcome::BadArguments:
        err << commandLine.errorText() << '\n';
        return CommandLine::badArgumentsExitCode;
    case CommandLine::Outcome::Run:
        break;
    }
    const CommandLine::Parsed &parsed = commandLine.parsed();
    switch (parsed.command) {
    case CommandLine::Command::Serve:
        return ServeCommand::run(parsed, out, err);
    case CommandLine::Command::Import:
        return ImportCommand::run(parsed, QDateTime::currentMSecsSinceEpoch(), out, err);
    case CommandLine::Command::Report:
        return ReportCommand::run(parsed, QDateTime::currentMSecsSinceEpoch(), out, err);
    case CommandLine::Command::Help:
        break;
    }
    out << CommandLine::helpText(CommandLine::Command::Help);
    return 0;
}
