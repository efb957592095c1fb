#include "commandline.h"
#include "exitcode.h"
#include "hostconfiguration.h"
#include "hostsession.h"
#include "outboxcommand.h"
#include "pluginlocation.h"
#include "sentcommand.h"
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
        return ExitCode::badArguments;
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
            return ExitCode::badArguments;
        }
    }

    // Qt sees none of the arguments: it would take some of them for itself ("--plugin").
    int qtArgc = 1;
    QGuiApplication app(qtArgc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kivhost"));

    // The host's own rules, for every command; QT_LOGGING_RULES still has the last word.
    const HostOptions &options = commandLine.options();
    if (options.diagnostics)
        QLoggingCategory::setFilterRules(QStringLiteral("kiv.*=true\nambervane.*=true"));
    const QString pluginPath =
        options.pluginPath.isEmpty() ? PluginLocation::defaultPath() : options.pluginPath;
    // A session reads the configuration of the transport the plugin actually loaded, once it
    // is loaded; the other commands load no plugin and read that of the transport beside it.
    if (outcome == CommandLine::Run && options.command == HostOptions::Session)
        return HostSession(options, pluginPath, out, err).run();

    const HostConfiguration configuration =
        HostConfiguration::read(PluginLocation::transportFolder(pluginPath));
    if (outcome == CommandLine::ShowHelp) {
        out << commandLine.helpText(configuration.settings());
        return ExitCode::ok;
    }
    configuration.logOrigins();
    if (options.command == HostOptions::ShowOutbox)
        return OutboxCommand(options, configuration, out, err).run();
    if (options.command == HostOptions::ShowSent)
        return SentCommand(options, configuration, out, err).run();
    return ValidateCommand(options, configuration, out, err).run();
}
