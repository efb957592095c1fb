#ifndef COLLECTORPROCESS_H
#define COLLECTORPROCESS_H

// The built kivcollect, run by a test as a user runs it: kivcollect serve on 127.0.0.1 with a
// store, a key file and user folders in the test's folder, stopped by its process id.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

class CollectorProcess
{
public:
    explicit CollectorProcess(const QString &folder);
    ~CollectorProcess();

    // kivcollect serve --listen 127.0.0.1:<port> --store ... with the options given; waits,
    // bounded, for the line that says where it listens. Port 0: any free one, then the port
    // it took. A port just left by a killed collector is tried again for a while.
    bool start(const QStringList &options = {}, int port = 0);
    int port() const { return boundPort; }
    QString storePath() const;
    QString folder() const { return home; }
    qint64 pid() const { return process.processId(); }

    // SIGTERM, and the process's end within the bound; true when it exited with 0.
    bool stop();
    // SIGKILL, and its end.
    void kill();
    bool running() const { return process.state() != QProcess::NotRunning; }
    QString errorOutput();

    // Runs kivcollect with these arguments to its end (import, report, --help ...), in the
    // same folders.
    struct Run
    {
        int exitCode = -1;
        QString out;
        QString err;
    };
    Run run(const QStringList &arguments) const;

    static QString program();
    QProcessEnvironment environment() const;

private:
    QString home;
    QProcess process;
    int boundPort = 0;
    QByteArray errors;
};

#endif // COLLECTORPROCESS_H
