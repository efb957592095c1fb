// outboxclient as a process of the test's own, and the outbox's counts.
#include "outboxclientprocess.h"

#include <QProcessEnvironment>

namespace OutboxClientProcess {

// Runs outboxclient as a child process with a controlled environment, then reads an outbox's
// counts through a separate reader of its own.
bool start(QProcess &process, const QStringList &arguments, const QMap<QString, QString> &extra,
           QString *error)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Inserted last, so an extra variable replaces an inherited one or the platform set above.
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        environment.insert(it.key(), it.value());
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(QStringLiteral(OUTBOXCLIENT_FILE), arguments);
    const bool started = process.waitForStarted(10000);
    if (!started && error)
        *error = process.errorString();
    return started;
}

// A failed open leaves the default Totals, so the result alone does not tell an unreadable outbox
// from an empty one.
Ambervane::Outbox::Totals totalsOf(const QString &path)
{
    Ambervane::Outbox reader;
    Ambervane::Outbox::Totals read;
    if (reader.open(path, Ambervane::Outbox::Purpose::Read))
        reader.totals(&read);
    return read;
}

} // namespace OutboxClientProcess
