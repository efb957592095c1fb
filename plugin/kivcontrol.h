#ifndef KIVCONTROL_H
#define KIVCONTROL_H

// What a host may ask of the Kiv analytics plugin besides its reports: the user's consent, a
// flush, and what the transport delivered. Optional: a host that knows this header reaches it
// on the same plugin object,
//
//     KivControl *control = qobject_cast<KivControl *>(loader.instance());
//
// and a host that does not is unaffected. Call it from the thread that owns the plugin.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMetaClassInfo>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QtPlugin>

// Whether the user lets the plugin report.
enum class KivConsent : int {
    Granted = 0,
    Denied = 1,
    // Not asked yet: reports wait in memory (as many as a dealer's queue holds), nothing is
    // written or sent; Granted then delivers them, Denied drops them.
    Unknown = 2,
};

// One request the transport delivered, as its record of what was sent keeps it.
struct KivSentPayload
{
    QDateTime sentAt; // when its server accepted it, in UTC
    QString operation; // "sendGa3Event", "sendGa4Hit" or "sendReportJson"
    QString destination; // where it went: the URL without an API secret or a password
    QString body; // what it carried, as sent
};

// What the transport keeps of what it delivered.
struct KivSentRecord
{
    // False when the transport keeps no such record: one that offers none, or whose record is
    // turned off.
    bool kept = false;
    QList<KivSentPayload> payloads; // newest first
};

class KivControl
{
public:
    virtual ~KivControl() = default;

    // Kept in the plugin's settings store for the product and read back by init(); with none
    // stored it is the application's default, Granted unless kiv.conf beside the plugin says
    // consent_default = unknown. While Denied nothing reaches the transport: no report, no
    // core-function or map report, and the reports still queued when it is revoked are
    // dropped. While Unknown the reports wait in memory and nothing reaches the transport;
    // Granted delivers them, Denied drops them. A track id given while not Granted is kept and
    // goes to the own dealer once consent is Granted. Granting again resumes with the next
    // report.
    //
    // Answers whether the choice was kept for the next start. A denial the settings store
    // cannot take (its lock held elsewhere, a store that cannot be written) is kept in a file
    // of its own in the user's data folder instead, which counts as kept: false then means that
    // neither could be written, and the next start reports again. A grant is kept once the
    // store holds it and no such file is left. Either way the choice holds for this run at
    // once. Before init() the product is not known yet: the answer is false, and init() stores
    // the choice for the product it names (call again after init() to learn whether it could).
    //
    // The answer was added without a new interface id: the function keeps its place in the
    // table of virtual functions, so a host built against the header whose setConsent()
    // returned nothing calls the same function and keeps working. A host that reads the answer
    // needs a plugin that gives one; one built before the answer leaves it undefined.
    virtual bool setConsent(KivConsent consent) = 0;
    virtual KivConsent consent() = 0;

    // Waits until every report made before the call has been handed to the transport by both
    // dealers, or dropped by the rules, or until msecs have passed. True when nothing is left;
    // true at once before init(). The dealers go on working meanwhile.
    virtual bool flush(int msecs) = 0;

    // Revision 2 (see kivControlRevision()): the transport's own record of the requests its
    // servers accepted, newest first, within the bounds it keeps (the stand-in: the last 100
    // requests of the last 7 days by default). It lives in the user's folders, holds no API
    // secret, and is read from a file of at most a few MiB on the calling thread. Whatever the
    // consent: it shows what was sent while reports went.
    virtual KivSentRecord sentRecord() = 0;
    // Removes that record; what the servers received stays there. True when no record is left,
    // false when the transport keeps none or it could not be removed.
    virtual bool eraseSentRecord() = 0;

    // Calls added later go here, at the end, so that a host built against an earlier header
    // finds every function it knows where it was.
};

#define KivControl_iid "Plugin.PublicLibrary.Module.KivControl/1.0"
Q_DECLARE_INTERFACE(KivControl, KivControl_iid)

// The class information a plugin object carries with the revision of KivControl it implements.
#define KivControl_revisionKey "KivControlRevision"

// Which of KivControl's calls the plugin object offers: 0 without KivControl, 1 for
// setConsent(), consent() and flush(), 2 with sentRecord() and eraseSentRecord() as well. A
// host calls a later function only on a plugin of its revision: an earlier plugin's table of
// virtual functions ends before it.
inline int kivControlRevision(QObject *plugin)
{
    if (!plugin || !qobject_cast<KivControl *>(plugin))
        return 0;
    const QMetaObject *meta = plugin->metaObject();
    const int index = meta->indexOfClassInfo(KivControl_revisionKey);
    return index < 0 ? 1 : QByteArray(meta->classInfo(index).value()).toInt();
}

#endif // KIVCONTROL_H
