#ifndef HOSTSESSION_H
#define HOSTSESSION_H

#include "hostoptions.h"
#include "journalreader.h"
#include "outboxreport.h"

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
        int stored = 0; // of the posted records, as the outbox counted them
        QString note; // printed after the records
    };

    QList<QByteArray> collect(int expected);
    // Records the outbox has stored since the run started.
    qint64 storedSinceStart() const;
    // Until the outbox has stored that many since the start, or the transport has returned
    // every send made so far and it has not: the count then.
    qint64 awaitStored(qint64 count, KivControl *control);
    // Until the outbox holds nothing or one of its tries since the start has failed.
    void awaitDelivery();
    // The closing lines about the outbox: what was stored and what was delivered.
    bool printOutbox(qint64 posted);
    void pause();
    void print(const HostAction &action, int number, const Delivery &delivery);

    const HostOptions &options;
    QTextStream &out;
    QTextStream &err;
    JournalReader journal;
    const QString outboxPath;
    const OutboxReport::Snapshot outboxAtStart;
    const qint64 startUs;
};

#endif // HOSTSESSION_H
