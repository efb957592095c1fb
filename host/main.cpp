#include "commandline.h"
#include "hostsession.h"
#include "outboxcommand.h"
#include "validatecommand.h"

#include <QGuiApplication>
#include <QLoggingCategory>
#include <QTextStream>

namespace {

bool hasDesktopSession()
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
    return !qEnvironmentVariableIsEmpty("DISPLAY")
        || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
#else
    return true;
#endif
}

} // namespace

int main(int argc, char *argv[])
{
    QTextStream out(stdout);
    QTextStream err(stderr);

    // Read before the application object exists: the platform depends on --open-pages, and a
    // bad command line ends here, before Qt has anything to say on stderr.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    CommandLine commandLine;
    const CommandLine::Outcome outcome = commandLine.parse(arguments);
    if (outcome == CommandLine::BadArguments) {
        err << "kivhost: " << commandLine.errorText() << "; see kivhost --help" << Qt::endl;
        return CommandLine::badArgumentsExitCode;
    }
    // Headless, unless the pages are to open in the desktop's browser.
    const bool openPages = outcome == CommandLine::Run && commandLine.options().openPages;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        if (!openPages) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        } else if (!hasDesktopSession()) {
            // Said here, rather than by Qt aborting for want of a display.
            err << "kivhost: --open-pages needs a desktop session (DISPLAY or WAYLAND_DISPLAY); "
                   "see kivhost --help"
                << Qt::endl;
            return CommandLine::badArgumentsExitCode;
        }
    }

    // Qt sees none of the arguments: it would take some of them for itself ("--plugin").
    int qtArgc = 1;
    QGuiApplication app(qtArgc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kivhost"));

    if (outcome == CommandLine::ShowHelp) {
        out << commandLine.helpText();
        return 0;
    }
    // The host's own rules, for every command; QT_LOGGING_RULES still has the last word.
    if (commandLine.options().diagnostics)
        QLoggingCategory::setFilterRules(QStringLiteral("kiv.*=true\nambervane.*=true"));
    if (commandLine.options().command == HostOptions::ShowOutbox)
        return OutboxCommand(commandLine.options(), out, err).run();
    if (commandLine.options().command == HostOptions::Validate)
        return ValidateCommand(commandLine.options(), out, err).run();
    return HostSession(commandLine.options(), out, err).run();
}
