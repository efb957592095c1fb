#ifndef OUTBOXCLIENTPROCESS_H
#define OUTBOXCLIENTPROCESS_H

#include "outbox.h"

#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

// What the outbox tests share: outboxclient started as a process of its own, and the outbox's
// counts read as `kivhost outbox` reads them.
namespace OutboxClientProcess {

// Starts outboxclient with the test's environment, the offscreen platform and the extra
// variables; false (and the reason in *error) when it did not start within 10 s.
bool start(QProcess &process, const QStringList &arguments,
           const QMap<QString, QString> &extra = {}, QString *error = nullptr);

// The counts of the outbox at path; all zero when it cannot be read.
Ambervane::Outbox::Totals totalsOf(const QString &path);

} // namespace OutboxClientProcess

#endif // OUTBOXCLIENTPROCESS_H
