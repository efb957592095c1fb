/*
 * Runs the built kivcollect as child processes, either one long-lived server or single commands
 * run to their end. Both get the same environment, whose config and data folders lie under the
 * test's folder, so the user's own setup stays out. start() must succeed before the port is of
 * use; stop() or kill() ends that server, after which start() may be called again on the same
 * folder and store. What the server writes to standard error is gathered across these calls until
 * the next start clears it.
 */
#include "collectorprocess.h"

#include "testenvironment.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QThread>

#include <csignal>

#ifndef KIVCOLLECT_FILE
#    error "KIVCOLLECT_FILE must name the built kivcollect, as tests/collector/CMakeLists.txt does"
#endif

CollectorProcess::CollectorProcess(const QString &folder)
    : home(folder)
{
    QDir().mkpath(home);
}

CollectorProcess::~CollectorProcess()
{
    // A test that fails halfway returns without stopping its collector, so whatever still runs is
    // ended here.
    if (running())
        kill();
}

QString CollectorProcess::program()
{
    return QStringLiteral(KIVCOLLECT_FILE);
}

QString CollectorProcess::storePath() const
{
    return home + QStringLiteral("/store/events.sqlite");
}

QProcessEnvironment CollectorProcess::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    // A configuration named in the caller's shell would otherwise reach the collector under test.
    environment.remove(QStringLiteral("KIVCOLLECT_CONFIG"));
    environment.remove(QStringLiteral("QT_LOGGING_RULES"));
    return environment;
}

// Starts the server and reads its standard output until the listening line gives the port, which
// also covers port 0, where the number is not known beforehand. One clock spans all tries, so
// retries do not extend the bound. On a timeout false is returned with the process still running;
// the destructor ends it.
bool CollectorProcess::start(const QStringList &options, int port)
{
    const int boundMs = 20000 * TestEnvironment::timeScale();
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        // Each try starts with empty errors, so the test below for a taken port sees only the
        // latest attempt.
        errors.clear();
        process.setProcessEnvironment(environment());
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(program(),
                      QStringList{QStringLiteral("serve"), QStringLiteral("--listen"),
                                  QStringLiteral("127.0.0.1:%1").arg(port),
                                  QStringLiteral("--store"), storePath()}
                          + options);
        if (!process.waitForStarted(boundMs))
            return false;
        QByteArray out;
        static const QRegularExpression listening(
            QStringLiteral("listening on http://127\\.0\\.0\\.1:(\\d+)"));
        while (process.state() == QProcess::Running && clock.elapsed() < boundMs) {
            // A short wait lets the loop notice soon that the process ended or the time ran out;
            // the output is gathered because the line may come in pieces.
            process.waitForReadyRead(50);
            out += process.readAllStandardOutput();
            const QRegularExpressionMatch match = listening.match(QString::fromUtf8(out));
            if (match.hasMatch()) {
                boundPort = match.captured(1).toInt();
                return true;
            }
        }
        process.waitForFinished(1000);
        errors += process.readAllStandardError();
        // The port of a collector just killed may be taken for a moment.
        if (port == 0 || !errors.contains("choose another address") || clock.elapsed() >= boundMs)
            return false;
        QThread::msleep(100);
    }
}

// False also when the collector is already gone, so one that ended by itself counts as a failure.
// The check matters for the signal too: without a process processId() is 0, and kill(0, ...)
// signals the test's own process group.
bool CollectorProcess::stop()
{
    if (!running())
        return false;
    ::kill(pid_t(process.processId()), SIGTERM);
    const bool ended = process.waitForFinished(20000 * TestEnvironment::timeScale());
    errors += process.readAllStandardError();
    return ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Call it only while running() is true, since process id 0 would address the test's own process
// group. Waiting for the end lets the same object start again afterwards.
void CollectorProcess::kill()
{
    ::kill(pid_t(process.processId()), SIGKILL);
    process.waitForFinished(20000 * TestEnvironment::timeScale());
    errors += process.readAllStandardError();
}

QString CollectorProcess::errorOutput()
{
    errors += process.readAllStandardError();
    return QString::fromUtf8(errors);
}

// Uses a process of its own, so a server started by start() is left alone. A program that does not
// start or finish in time yields exit code -1 and no output; one ended by a signal also yields -1,
// but with its output.
CollectorProcess::Run CollectorProcess::run(const QStringList &arguments) const
{
    QProcess one;
    one.setProcessEnvironment(environment());
    one.start(program(), arguments);
    Run result;
    if (!one.waitForFinished(60000 * TestEnvironment::timeScale())) {
        one.kill();
        one.waitForFinished();
        return result;
    }
    result.exitCode = one.exitStatus() == QProcess::NormalExit ? one.exitCode() : -1;
    result.out = QString::fromUtf8(one.readAllStandardOutput());
    result.err = QString::fromUtf8(one.readAllStandardError());
    return result;
}
