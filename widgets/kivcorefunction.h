#ifndef KIVCOREFUNCTION_H
#define KIVCOREFUNCTION_H

#include "kivinterface.h"

#include <QElapsedTimer>
#include <QPointer>

// One run of a core function of the host, reported from start to end by its scope:
//
//     {
//         KivCoreFunction run(plugin, QStringLiteral("Export"));
//         exportDocument(); // may throw
//     }
//
// The constructor reports the start (KivInterface::coreFuncFlag(record, true)); the end is
// reported once, by finish() or else by the destructor, also when the scope is left by an
// exception. The end is the record coreFuncFlag() makes for an end (category "BigdataBasic",
// action "CoreFuncEnd", the name), made through dataReport() so that it can carry the elapsed
// milliseconds as its first label: GA4 gets it as ts_label1, the own backend as event_label1,
// GA3 as its label. Both reports are queued; neither blocks.
class KivCoreFunction
{
public:
    // plugin: the object QPluginLoader::instance() gave; null, or one without KivInterface,
    // reports nothing. user: the report fields coreFuncFlag() takes from the caller (pid,
    // account, isLogin, isVip); its other fields are not used.
    KivCoreFunction(QObject *plugin, const QString &name, const KivBag &user = KivBag());
    ~KivCoreFunction();

    KivCoreFunction(const KivCoreFunction &) = delete;
    KivCoreFunction &operator=(const KivCoreFunction &) = delete;

    // Reports the end now; the destructor then reports nothing more.
    void finish();
    bool isRunning() const { return running; }
    // Since the start, or from start to finish() once finished.
    qint64 elapsedMs() const;

    // The end's record for a run of that many milliseconds.
    static KivBag endRecord(const QString &name, const KivBag &user, qint64 elapsedMs);

private:
    QPointer<QObject> plugin;
    KivBag user;
    QElapsedTimer clock;
    qint64 finishedMs = -1;
    bool running = false;
};

#endif // KIVCOREFUNCTION_H
