#include "kivplugin.h"

#include "kivgoogledealer.h"
#include "kivtessarinedealer.h"
#include "networkcheck.h"
#include "reportrecords.h"
#include "versioncheck.h"

#include <QDesktopServices>
#include <QMetaType>
#include <QSettings>

namespace {

// The id that stands in lastTrackId until the host has given one.
const QLatin1String noTrackId("Reveda");

void postReport(Kivdealer *dealer, const KivBag &report)
{
    QMetaObject::invokeMethod(dealer, "setData", Qt::AutoConnection, Q_ARG(KivBag, report));
}

void postTrackId(Kivdealer *dealer, const QString &trackId)
{
    QMetaObject::invokeMethod(dealer, "setTrackId", Qt::AutoConnection, Q_ARG(QString, trackId));
}

} // namespace

KivPlugin::KivPlugin()
    : defaults{QString(), QString(), QStringLiteral("KivPlugin"), QStringLiteral("1.0.0")}
    , lastTrackId(noTrackId)
    , trackIdTimer(this)
{ }

KivPlugin::~KivPlugin()
{
    takeDownDealers();
}

QString KivPlugin::getVersion()
{
    return QStringLiteral("1.1.0.0");
}

int KivPlugin::init(const QString &ga3Tid, const QString &ga4Tid, const QString &name,
                    const QString &version, const QUrl &installUrl, const QUrl &updateUrl)
{
    qRegisterMetaType<KivBag>("KivBag");

    defaults = {ga3Tid, ga4Tid, name, version};
    entryKind = dealJump(installUrl, updateUrl);

    // A repeated init replaces the dealers; the old pair goes down first, as at destruction.
    takeDownDealers();

    googleDealer = new KivGoogleDealer(nullptr);
    googleDealer->enableThread();

    auto *ownDealer = new KivTessarineDealer(nullptr);
    ownDealer->init(defaults.productName, defaults.productVersion, entryKind);
    tessarineDealer = ownDealer;
    tessarineDealer->enableThread();

    return entryKind;
}

int KivPlugin::dealJump(const QUrl &installUrl, const QUrl &updateUrl)
{
    QSettings settings(QStringLiteral("molvera"), QStringLiteral("Qt"));
    const QString key = defaults.productName + QLatin1String("_version");
    const QString stored = settings.value(key, QString()).toString();

    const int kind = KivVersion::entryKind(stored, defaults.productVersion);
    if (kind == KivEntryIcon)
        return kind;
    QDesktopServices::openUrl(kind == KivEntryInstall ? installUrl : updateUrl);
    // Stored whether or not the page could be opened, so that it is offered only once.
    settings.setValue(key, defaults.productVersion);
    return kind;
}

void KivPlugin::takeDownDealers()
{
    // The own dealer first. Its thread has finished when stopThread() returns, so no event
    // loop is left to run a deleteLater(): the dealer is deleted here.
    if (tessarineDealer) {
        tessarineDealer->stopThread();
        delete tessarineDealer;
        tessarineDealer = nullptr;
    }
    if (googleDealer) {
        googleDealer->stopThread();
        delete googleDealer;
        googleDealer = nullptr;
    }
}

void KivPlugin::dataReport(KivBag record, bool sync)
{
    // The host's record is already a copy of its own: completed in place, it is the one copy
    // of a report on the host thread.
    KivRecords::complete(record, defaults);
    sendReport(record, sync);
}

void KivPlugin::coreFuncFlag(KivBag record, bool start)
{
    // Ids, name, version and event type come from the defaults: the record is complete as
    // made.
    sendReport(KivRecords::coreFunction(record, start, defaults), false);
}

void KivPlugin::sendReport(const KivBag &report, bool sync)
{
    const bool direct = sync && networkAccessible();

    for (Kivdealer *dealer :
         {static_cast<Kivdealer *>(googleDealer), static_cast<Kivdealer *>(tessarineDealer)}) {
        if (!dealer)
            continue;
        if (direct)
            dealer->setSyncData(report);
        else
            postReport(dealer, report);
    }
}

bool KivPlugin::networkAccessible()
{
    // Both queries always run.
    const bool adapterUp = isnetfaceup();
    const bool online = KivNetwork::queries().online();
    return adapterUp && online;
}

void KivPlugin::reportSpecial(const QMap<QString, QVariant> &map)
{
    const KivBag report = KivRecords::fromMap(map);
    if (googleDealer)
        postReport(googleDealer, report);
    if (tessarineDealer && map.value(QStringLiteral("sendIt")).toBool())
        postReport(tessarineDealer, report);
}

void KivPlugin::setTrackId(const QString &trackId)
{
    if (lastTrackId == noTrackId)
        connect(&trackIdTimer, &QTimer::timeout, this, &KivPlugin::deliverWaitingTrackId);
    lastTrackId = trackId;

    if (!tessarineDealer) {
        trackIdTimer.start(100);
        return;
    }
    postTrackId(tessarineDealer, lastTrackId);
}

void KivPlugin::deliverWaitingTrackId()
{
    if (!tessarineDealer)
        return;
    trackIdTimer.stop();
    postTrackId(tessarineDealer, lastTrackId);
}
