#ifndef HOSTSESSION_H
#define HOSTSESSION_H

#include "hostconfiguration.h"
#include "hostoptions.h"
#include "transportwatch.h"

#include <QPluginLoader>

#include <memory>

class KivControl;
class KivInterface;
class PagePrinter;
class QTextStream;

// One run of kivhost: loads the plugin, reads the configuration of the transport it loaded and
// calls init(), runs the actions and lets the plugin hand over the reports of each, waits for
// the outbox to deliver, unloads the plugin, then prints what the transport received.
class HostSession
{
public:
    HostSession(const HostOptions &options, const QString &pluginPath, QTextStream &out,
                QTextStream &err);
    ~HostSession();

    // The exit status (ExitCode).
    int run();

    // The plugin call of a report action.
    static void perform(KivInterface *kiv, const HostAction &action);
    // The call of a consent or flush action; the line to print, and whether it succeeded.
    static QString control(KivControl *control, const HostAction &action, bool *succeeded);
    // Whether the action makes reports: a report, a core-function or a map report.
    static bool reports(const HostAction &action);

private:
    // What one action led to.
    struct Delivery
    {
        QList<QByteArray> lines; // what the journal received
        qint64 stored = 0; // what the outbox stored
        bool reported = false; // reports went to the plugin with consent
        QString note; // printed after the records
        bool complete = true;
    };

    // Loads the plugin, reads the configuration of its transport and calls init(), saying what
    // it loaded; false when it could not.
    bool load();
    // Every action in its order, each waited for; false when one did not complete.
    bool runActions();
    Delivery runAction(int number, const HostAction &action);
    // What the outbox can deliver now, then the plugin goes, which stops its workers.
    void unload();
    // The records of every action, what came after, and the totals; the exit status.
    int printResults();
    void printAction(int number, const HostAction &action, const Delivery &delivery);
    // The closing line about the outbox and, on stderr, why entries were not delivered.
    int printOutbox();
    void complain(int number, const HostAction &action, const QString &what);

    const HostOptions &options;
    const QString pluginPath;
    QTextStream &out;
    QTextStream &err;
    HostConfiguration configuration;
    std::unique_ptr<TransportWatch> watch;
    std::unique_ptr<PagePrinter> pages;
    QPluginLoader loader;
    KivInterface *kiv = nullptr;
    KivControl *kivControl = nullptr;
    QVector<Delivery> deliveries;
    OutboxProgress outboxAtEnd; // after the wait before unloading
};

#endif // HOSTSESSION_H
