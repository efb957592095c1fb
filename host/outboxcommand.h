#ifndef OUTBOXCOMMAND_H
#define OUTBOXCOMMAND_H

#include "hostoptions.h"
#include "outboxreport.h"

#include <QByteArrayList>

class HostConfiguration;
class QTextStream;

// `kivhost outbox [--flush | --drop URL | --drop-all]`: what waits in the transport's outbox,
// without loading the plugin. With --flush, delivery passes of kivhost's own until nothing
// waits or nothing more can be delivered within --timeout; with --drop, the entries waiting
// for a URL (or all of them) removed.
class OutboxCommand
{
public:
    OutboxCommand(const HostOptions &options, const HostConfiguration &configuration,
                  QTextStream &out, QTextStream &err);

    // The exit status (ExitCode): 1 when the outbox is there but cannot be read, opened or
    // delivered from, 3 when a flush leaves entries rejected or waiting.
    int run();

    // The stored URLs that the text names, as `kivhost outbox` shows them (a Measurement
    // Protocol URL without its secret, no password) or as stored. Never an empty one, which
    // would mean every entry.
    static QByteArrayList storedUrls(const QVector<Ambervane::Outbox::Pending> &pending,
                                     const QString &shown);

private:
    int flush(const OutboxReport::Snapshot &before);
    int drop(const OutboxReport::Snapshot &before);

    const HostOptions &options;
    const HostConfiguration &configuration;
    QTextStream &out;
    QTextStream &err;
};

#endif // OUTBOXCOMMAND_H
