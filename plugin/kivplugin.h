#ifndef KIVPLUGIN_H
#define KIVPLUGIN_H

#include "consentgate.h"
#include "dealerpair.h"
#include "kivcontrol.h"
#include "kivinterface.h"
#include "reportrecords.h"
#include "routelock.h"
#include "trackidrelay.h"

#include <QTimer>

#include <memory>

// The plugin object: the host's KivInterface, owner of the two dealers.
//
// init(), setTrackId()'s timer and the destruction belong to the thread that owns this object,
// the host's. The report calls may come from any thread at any time: they post straight to
// the dealers under the shared side of routeLock, which init() and the teardown take
// exclusively while they replace the dealers. Reports reach the dealers as queued calls, or,
// for a synchronous report made on the owning thread, as direct calls.
//
// KivControl, the optional second interface, is reached on the same object. KivInterface stays
// the first base, so a host built against it alone sees the same object and layout.
class KivPlugin : public KivInterface, public KivControl
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Plugin.PublicLibrary.Module.KivPlugin" FILE "kivplugin.json")
    Q_INTERFACES(KivInterface KivControl)
    // kivControlRevision(): every call of KivControl up to eraseSentRecord().
    Q_CLASSINFO("KivControlRevision", "2")
public:
    KivPlugin();
    ~KivPlugin() override;

    QString getVersion() override;
    void reportSpecial(const QMap<QString, QVariant> &report) override;
    int init(const QString &ga3Tid, const QString &ga4Tid, const QString &productName,
             const QString &productVersion, const QUrl &installUrl, const QUrl &updateUrl) override;
    void coreFuncFlag(KivBag record, bool start) override;
    void dataReport(KivBag record, bool sync = false) override;
    void setTrackId(const QString &trackId) override;

    bool setConsent(KivConsent consent) override;
    KivConsent consent() override;
    bool flush(int msecs) override;
    KivSentRecord sentRecord() override;
    bool eraseSentRecord() override;

private:
    KivEntryKind dealJump(const QUrl &installUrl, const QUrl &updateUrl);
    // Hands a completed report to both dealers.
    void sendReport(const KivBag &report, bool sync);
    bool networkAccessible();
    void deliverWaitingTrackId();
    bool onOwnThread() const;
    // Whether a report goes on now, as the consent gate says. Called with routeLock held
    // shared.
    bool admitted(const char *call, const KivBag &report, bool toGoogle, bool toOwn);
    // The track id and the reports kept while the user had not answered, to the dealers.
    void deliverWaiting(const std::vector<KivConsentGate::Waiting> &waiting);

    // Written by the owning thread with routeLock held exclusively; read by the report calls
    // with it held shared, and by the owning thread without it.
    KivDealerPair dealers;
    // What completes every report: init()'s ids, product name and version.
    KivRecords::Defaults defaults;
    KivEntryKind entryKind = KivEntryIcon;
    RouteLock routeLock;

    // The user's consent, its storage and what waits for it, asked by the report calls on any
    // thread and by the dealers, which may outlive this object.
    const std::shared_ptr<KivConsentGate> gate = std::make_shared<KivConsentGate>();

    // The cross-end id waits here, with the timer polling for the own dealer, when it
    // arrives before init(). Kept with the instance, so a new instance starts afresh, and
    // handed to every own dealer a later init() makes. Owning thread only.
    QString lastTrackId;
    QTimer trackIdTimer;
    TrackIdRelay trackIdRelay{this};
};

#endif // KIVPLUGIN_H
