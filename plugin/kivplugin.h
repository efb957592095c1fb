#ifndef KIVPLUGIN_H
#define KIVPLUGIN_H

#include "kivinterface.h"
#include "reportrecords.h"

#include <QTimer>

class Kivdealer;
class KivGoogleDealer;
class KivTessarineDealer;

// The plugin object: the host's KivInterface, owner of the two dealers.
//
// Everything here runs on the host's thread, which owns this object; reports reach the
// dealers as queued calls, or as direct calls for a synchronous report.
class KivPlugin : public KivInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Plugin.PublicLibrary.Module.KivPlugin" FILE "kivplugin.json")
    Q_INTERFACES(KivInterface)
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

private:
    int dealJump(const QUrl &installUrl, const QUrl &updateUrl);
    // Hands a completed report to both dealers.
    void sendReport(const KivBag &report, bool sync);
    bool networkAccessible();
    void deliverWaitingTrackId();
    void takeDownDealers();

    KivGoogleDealer *googleDealer = nullptr;
    KivTessarineDealer *tessarineDealer = nullptr;
    // What completes every report: init()'s ids, product name and version.
    KivRecords::Defaults defaults;
    int entryKind = KivEntryIcon;

    // The cross-end id waits here, with the timer polling for the own dealer, when it
    // arrives before init(). Kept with the instance, so a new instance starts afresh.
    QString lastTrackId;
    QTimer trackIdTimer;
};

#endif // KIVPLUGIN_H
