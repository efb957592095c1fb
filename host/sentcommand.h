#ifndef SENTCOMMAND_H
#define SENTCOMMAND_H

#include "hostoptions.h"

#include "sentrecord.h"

#include <QVector>

class HostConfiguration;
class QDateTime;
class QTextStream;

// `kivhost sent [--erase]`: the transport's record of what its servers accepted, newest first,
// without loading the plugin; with --erase, the record removed first.
class SentCommand
{
public:
    SentCommand(const HostOptions &options, const HostConfiguration &configuration,
                QTextStream &out, QTextStream &err);

    // The exit status (ExitCode): 1 when the record could not be erased.
    int run();

    // What `kivhost sent` prints of the record with these settings: where it is and its bounds,
    // then each entry (its time, operation and destination, then its body indented).
    static QString text(const Ambervane::SentRecord::Settings &settings,
                        const QVector<Ambervane::SentRecord::Payload> &payloads);

private:
    const HostOptions &options;
    const HostConfiguration &configuration;
    QTextStream &out;
    QTextStream &err;
};

#endif // SENTCOMMAND_H
