#ifndef HOSTSESSION_H
#define HOSTSESSION_H

#include "hostoptions.h"
#include "transportsettings.h"
#include "transportwatch.h"

#include <QPluginLoader>

#include <memory>

class KivControl;
class KivInterface;
class PagePrinter;
class QTextStream;

// One run of kivhost: loads the plugin and calls init(), runs the actions and waits for the
// transport after each, unloads the plugin, then prints what the transport received.
class HostSession
{
public:
    HostSession(const HostOptions &options, QTextStream &out, QTextStream &err);
    ~HostSession();

    // The exit status: 0, or 1 when the plugin could not be loaded or the transport did not
    // answer every report in time.
    int run();

    // The plugin call of a report action.
    static void perform(KivInterface *kiv, const HostAction &action);
    // The call of a consent or flush action; the line to print, and whether it succeeded.
    static QString control(KivControl *control, const HostAction &action, bool *succeeded);

private:
    // What one action led to.
    struct Delivery
    {
        QStringList expected; // operations the journal should record
        QStringList posted; // operations meant for the outbox
        QList<QByteArray> lines;
        int stored = 0; // of the posted records, as the outbox counted them
        QString note; // printed after the records
        bool complete = true;
    };

    // Loads the plugin and calls init(), saying what it loaded; false when it could not.
    bool load();
    // Every action in its order, each waited for; false when one did not complete.
    bool runActions();
    Delivery runAction(int number, const HostAction &action);
    // What the outbox can deliver now, then the plugin goes, which stops its workers.
    void unload();
    // The records of every action, what came after, and the totals; false when not all of
    // what was posted was stored.
    bool printResults();
    void printAction(int number, const HostAction &action, const Delivery &delivery);
    // The closing line about the outbox: what was stored and what was delivered.
    bool printOutbox();
    void complain(int number, const HostAction &action, const QString &what);

    const HostOptions &options;
    QTextStream &out;
    QTextStream &err;
    const Ambervane::TransportSettings transportSettings;
    TransportWatch watch;
    std::unique_ptr<PagePrinter> pages;
    QPluginLoader loader;
    KivInterface *kiv = nullptr;
    KivControl *kivControl = nullptr;
    QVector<Delivery> deliveries;
    qint64 posted = 0; // records meant for the outbox, over all actions
};

#endif // HOSTSESSION_H
