#ifndef HOSTSESSION_H
#define HOSTSESSION_H

#include "hostoptions.h"
#include "journalreader.h"

class KivInterface;
class QTextStream;

// One run of kivhost: loads the plugin, calls init() and the actions, waits for the transport
// after each, unloads the plugin and prints what the transport received.
class HostSession
{
public:
    HostSession(const HostOptions &options, QTextStream &out, QTextStream &err);

    // The exit status: 0, or 1 when the plugin could not be loaded or the transport did not
    // answer every report in time.
    int run();

    // The plugin call of an action.
    static void perform(KivInterface *kiv, const HostAction &action);

private:
    struct Delivery
    {
        QStringList expected;
        QStringList posted;
        QList<QByteArray> lines;
    };

    QList<QByteArray> collect(int expected);
    void print(const HostAction &action, int number, const Delivery &delivery);

    const HostOptions &options;
    QTextStream &out;
    QTextStream &err;
    JournalReader journal;
};

#endif // HOSTSESSION_H
