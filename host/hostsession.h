#ifndef HOSTSESSION_H
#define HOSTSESSION_H

#include "hostoptions.h"
#include "journalreader.h"

class KivControl;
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

    // The plugin call of a report action.
    static void perform(KivInterface *kiv, const HostAction &action);
    // The call of a consent or flush action; the line to print, and whether it succeeded.
    static QString control(KivControl *control, const HostAction &action, bool *succeeded);

private:
    struct Delivery
    {
        QStringList expected;
        QStringList posted;
        QList<QByteArray> lines;
        QString note; // printed after the records
    };

    QList<QByteArray> collect(int expected);
    void print(const HostAction &action, int number, const Delivery &delivery);

    const HostOptions &options;
    QTextStream &out;
    QTextStream &err;
    JournalReader journal;
};

#endif // HOSTSESSION_H
