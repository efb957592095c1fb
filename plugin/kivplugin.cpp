#include "kivplugin.h"

#include "kivgoogledealer.h"
#include "kivtessarinedealer.h"
#include "kivversion.h"
#include "networkcheck.h"
#include "pluginlogging.h"
#include "reportrecords.h"
#include "settingsstore.h"
#include "transportrecord.h"
#include "versioncheck.h"

#include <QDesktopServices>
#include <QMetaType>
#include <QThread>

#include <mutex>
#include <shared_mutex>

namespace {

// The id that stands in lastTrackId until the host has given one.
const QLatin1String noTrackId("Reveda");
// How often the waiting id looks for the own dealer that init() makes.
constexpr int trackIdPollMs = 100;

// A report past the dealer's bound of waiting reports is dropped there and counted.
void postReport(Kivdealer *dealer, const KivBag &report)
{
    if (!dealer->admit())
        return;
    QMetaObject::invokeMethod(dealer, "setData", Qt::AutoConnection, Q_ARG(KivBag, report));
}

void postTrackId(Kivdealer *dealer, const QString &trackId)
{
    QMetaObject::invokeMethod(dealer, "setTrackId", Qt::AutoConnection, Q_ARG(QString, trackId));
}

QString shownPage(const QUrl &url)
{
    return url.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
}

} // namespace

KivPlugin::KivPlugin()
    : defaults{QString(), QString(), QStringLiteral("KivPlugin"), QStringLiteral("1.0.0")}
    , lastTrackId(noTrackId)
    , trackIdTimer(this)
{
    connect(&trackIdTimer, &QTimer::timeout, this, &KivPlugin::deliverWaitingTrackId);
}

KivPlugin::~KivPlugin()
{
    // The pair goes down once out of the lock: each worker carries out what reached it before,
    // within one shared deadline.
    {
        KivDealerPair old;
        {
            const std::unique_lock<RouteLock> exclusive(routeLock);
            old = std::move(dealers);
        }
    }
    // A preparation of the network check still under way is given a moment, never more.
    KivNetwork::awaitPrepared(200);
}

QString KivPlugin::getVersion()
{
    return QStringLiteral(KIV_VERSION_STRING);
}

int KivPlugin::init(const QString &ga3Tid, const QString &ga4Tid, const QString &name,
                    const QString &version, const QUrl &installUrl, const QUrl &updateUrl)
{
    qRegisterMetaType<KivBag>("KivBag");
    // The network check's slow first use, made now so that the first synchronous report
    // costs what a later one does.
    KivNetwork::prepare(this);

    {
        const std::unique_lock<RouteLock> exclusive(routeLock);
        defaults = {ga3Tid, ga4Tid, name, version};
    }
    // The settings store and the new dealers are handled without the lock: reports from
    // other threads go on to the dealers of the last init() meanwhile.
    const KivEntryKind kind = dealJump(installUrl, updateUrl);
    gate->open(name);

    KivDealerPair fresh(gate);
    fresh.own()->init(name, version, kind);
    // The dealer still belongs to this thread: the id is in place before any report, and the
    // timer waiting for a dealer has nothing left to do. While not granted it stays here.
    if (gate->granted() && lastTrackId != noTrackId) {
        fresh.own()->setTrackId(lastTrackId);
        trackIdTimer.stop();
    }
    fresh.start();

    // A repeated init replaces the dealers; the old pair, in fresh from here on, goes down as
    // at destruction, with every report that reached it, once out of the lock.
    {
        const std::unique_lock<RouteLock> exclusive(routeLock);
        entryKind = kind;
        std::swap(dealers, fresh);
    }
    return kind;
}

KivEntryKind KivPlugin::dealJump(const QUrl &installUrl, const QUrl &updateUrl)
{
    const QString key = KivSettingsStore::versionKey(defaults.productName);
    const QString stored = KivSettingsStore::value(key, QString()).toString();

    const KivEntryKind kind = KivVersion::entryKind(stored, defaults.productVersion);
    if (kind == KivEntryIcon)
        return kind;
    // A version that cannot be stored would bring the page back at every start: without a
    // writable store the page is not opened, and the next start tries again.
    if (!KivSettingsStore::writable()) {
        qCWarning(kivPlugin,
                  "the settings store cannot be written: the version is not stored "
                  "and no page is opened");
        return kind;
    }
    const QUrl &page = kind == KivEntryInstall ? installUrl : updateUrl;
    // An empty URL is a host's way to open nothing: nothing is opened, nothing said.
    if (!page.isEmpty() && !QDesktopServices::openUrl(page))
        qCWarning(kivPlugin) << "the page could not be opened:" << shownPage(page);
    // Stored whether or not the page could be opened, so that it is offered only once.
    if (!KivSettingsStore::setValue(key, defaults.productVersion))
        qCWarning(kivPlugin, "the settings store could not be written: the version is not stored");
    return kind;
}

bool KivPlugin::onOwnThread() const
{
    return QThread::currentThread() == thread();
}

bool KivPlugin::admitted(const char *call, const KivBag &report, bool toGoogle, bool toOwn)
{
    // Kept for the user's answer, unless there are no dealers to give it to yet.
    return gate->admits(call, {report, toGoogle, toOwn}, !dealers.empty());
}

void KivPlugin::dataReport(KivBag record, bool sync)
{
    const std::shared_lock<RouteLock> shared(routeLock);
    // The host's record is already a copy of its own: completed in place, it is the one copy
    // of a report on the host thread.
    KivRecords::complete(record, defaults);
    if (admitted("dataReport", record, true, true))
        sendReport(record, sync);
}

void KivPlugin::coreFuncFlag(KivBag record, bool start)
{
    const std::shared_lock<RouteLock> shared(routeLock);
    // Ids, name, version and event type come from the defaults: the record is complete as
    // made.
    const KivBag report = KivRecords::coreFunction(record, start, defaults);
    if (admitted("coreFuncFlag", report, true, true))
        sendReport(report, false);
}

// Called with routeLock held shared.
void KivPlugin::sendReport(const KivBag &report, bool sync)
{
    // A synchronous report made on another thread is delivered queued: that thread may run no
    // event loop, and the owning thread may be replacing the dealers meanwhile.
    const bool direct = sync && onOwnThread() && networkAccessible();

    for (Kivdealer *dealer : dealers.both()) {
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
    const std::shared_lock<RouteLock> shared(routeLock);
    const bool toOwn = dealers.own() && KivRecords::toOwnBackend(map);
    if (!admitted("reportSpecial", report, true, toOwn))
        return;
    if (dealers.google())
        postReport(dealers.google(), report);
    if (toOwn)
        postReport(dealers.own(), report);
}

void KivPlugin::setTrackId(const QString &trackId)
{
    // The waiting id and its timer belong to the owning thread.
    if (!onOwnThread()) {
        trackIdRelay.relay(trackId);
        return;
    }
    lastTrackId = trackId;
    // Kept, and given to the own dealer once consent is granted.
    if (!gate->granted())
        return;

    if (!dealers.own()) {
        trackIdTimer.start(trackIdPollMs);
        return;
    }
    postTrackId(dealers.own(), lastTrackId);
}

void KivPlugin::deliverWaitingTrackId()
{
    if (!dealers.own())
        return;
    trackIdTimer.stop();
    postTrackId(dealers.own(), lastTrackId);
}

bool KivPlugin::setConsent(KivConsent choice)
{
    const std::vector<KivConsentGate::Waiting> waiting = gate->choose(choice);
    if (gate->granted())
        deliverWaiting(waiting);
    return gate->keep();
}

void KivPlugin::deliverWaiting(const std::vector<KivConsentGate::Waiting> &waiting)
{
    // The id given meanwhile first, so that the reports that waited carry it.
    if (onOwnThread() && lastTrackId != noTrackId) {
        if (dealers.own())
            postTrackId(dealers.own(), lastTrackId);
        else
            trackIdTimer.start(trackIdPollMs);
    }
    const std::shared_lock<RouteLock> shared(routeLock);
    for (const KivConsentGate::Waiting &report : waiting) {
        if (report.toGoogle && dealers.google())
            postReport(dealers.google(), report.record);
        if (report.toOwn && dealers.own())
            postReport(dealers.own(), report.record);
    }
}

KivConsent KivPlugin::consent()
{
    return gate->state();
}

bool KivPlugin::flush(int msecs)
{
    const QDeadlineTimer deadline(qMax(msecs, 0));
    QList<QPair<Kivdealer *, quint64>> marks;
    {
        const std::shared_lock<RouteLock> shared(routeLock);
        for (Kivdealer *dealer : dealers.both()) {
            if (dealer)
                marks.append({dealer, dealer->markQueue()});
        }
    }
    // Waited for without the lock, so that reports from other threads go on. The dealers
    // stay: only this thread takes them down.
    bool handedOver = true;
    for (const auto &mark : qAsConst(marks))
        handedOver = mark.first->waitForMark(mark.second, deadline) && handedOver;
    return handedOver;
}

KivSentRecord KivPlugin::sentRecord()
{
    return KivTransportRecord::read();
}

bool KivPlugin::eraseSentRecord()
{
    return KivTransportRecord::erase();
}
