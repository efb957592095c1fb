#ifndef OUTBOXCOMMAND_H
#define OUTBOXCOMMAND_H

#include "hostoptions.h"

class QTextStream;

// `kivhost outbox [--flush]`: what waits in the transport's outbox, without loading the plugin;
// with --flush, a delivery of what waits first, bounded by --timeout.
class OutboxCommand
{
public:
    OutboxCommand(const HostOptions &options, QTextStream &out, QTextStream &err);

    // 0, or 1 when the outbox is there but cannot be read or delivered.
    int run();

private:
    const HostOptions &options;
    QTextStream &out;
    QTextStream &err;
};

#endif // OUTBOXCOMMAND_H
