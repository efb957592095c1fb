/*
 * Takes GA3 events, JSON reports and GA4 queries, and writes each to the journal when the settings
 * hold no URL for it, or turns it into an HTTP request when they do. GA4 hits for the Measurement
 * Protocol become JSON events carrying the client id and a session mark; for another GA4 URL they
 * become a form. Requests meet in deliver(), which stores them in the outbox through the hub and
 * otherwise posts them on the caller's thread, if the gate for that URL is open. The client id is
 * fetched lazily under a mutex and then shared by later sends.
 */
#include "transportobject.h"

#include "ambervanelogging.h"
#include "clientid.h"
#include "deliveryrules.h"
#include "directpostgate.h"
#include "ga4batch.h"
#include "ga4delivery.h"
#include "ga4endpoint.h"
#include "ga4query.h"
#include "hitencoding.h"
#include "journalfields.h"
#include "operationnames.h"
#include "outboxentry.h"
#include "resultcode.h"
#include "sendbudget.h"
#include "sentrecordbook.h"

#include <QDateTime>
#include <QFileInfo>
#include <QMutexLocker>
#include <QUrl>

#include <algorithm>

namespace Ambervane {

namespace {

constexpr char formType[] = "application/x-www-form-urlencoded";
const QByteArray jsonType = QByteArrayLiteral("application/json");

QString text(const char *value)
{
    return QString::fromUtf8(value);
}

// The client id's folder, where the session lives too; empty without a journal location.
QString stateFolder(const TransportSettings &settings)
{
    return settings.journalPath.isEmpty() ? QString()
                                          : QFileInfo(settings.journalPath).absolutePath();
}

// A GA4 hit counted as rejected, neither stored nor sent.
int rejected(DeliveryHub *hub, const char *reason, int result)
{
    // The same text goes to the log and to the hub's count of rejections. The result is handed
    // back unchanged, so a caller can reject and return in one statement.
    const QByteArray error = QByteArray(OperationNames::ga4Hit) + ": " + reason;
    qCWarning(ambervaneDelivery, "%s: the report is rejected", error.constData());
    if (hub)
        hub->reject(error);
    return result;
}

// The settings of the sender that delivers the outbox every application shared before.
TransportSettings legacyOf(const TransportSettings &settings)
{
    // A copy that differs only in its outbox: the older path takes the place of the current one,
    // and legacyOutboxPath is cleared so that the copy does not name its own outbox as a second
    // one to deliver.
    TransportSettings legacy = settings;
    legacy.outboxPath = settings.legacyOutboxPath;
    legacy.legacyOutboxPath.clear();
    return legacy;
}

} // namespace

TransportObject::TransportObject(const TransportSettings &settings)
    : TransportObject(settings, Ga4Session(stateFolder(settings)))
{ }

// Inside the initialisers, settings is the parameter, not the member. The sends store into hub
// alone; legacyHub is attached just so that its outbox is delivered. A hub attached here must be
// detached in the destructor.
TransportObject::TransportObject(const TransportSettings &settings, const Ga4Session &session)
    : settings(settings)
    , journal(settings.journalPath, settings.journalMaxBytes)
    // Within the send's budget whatever the settings say: a request posted directly runs on
    // the caller's thread.
    , http(std::min(settings.connectTimeoutMs, SendBudget::directConnectMs),
           std::min(settings.timeoutMs, SendBudget::directTotalMs))
    , hub(settings.delivers() ? DeliveryHub::attach(settings) : nullptr)
    , legacyHub(settings.delivers() && !settings.legacyOutboxPath.isEmpty()
                    ? DeliveryHub::attach(legacyOf(settings))
                    : nullptr)
    , measurementProtocol(Ga4Endpoint::isMeasurementProtocol(QUrl::fromEncoded(settings.ga4Url)))
    , session(session)
{ }

TransportObject::~TransportObject()
{
    if (legacyHub)
        legacyHub->detach();
    if (hub)
        hub->detach();
}

// This and the other reserved operations answer Unsupported and touch neither the journal nor the
// outbox.
int TransportObject::reserved0()
{
    return Unsupported;
}

int TransportObject::reserved1()
{
    return Unsupported;
}

int TransportObject::reserved2()
{
    return Unsupported;
}

int TransportObject::reserved3()
{
    return Unsupported;
}

int TransportObject::reserved4()
{
    return Unsupported;
}

int TransportObject::reserved5()
{
    return Unsupported;
}

int TransportObject::reserved6()
{
    return Unsupported;
}

int TransportObject::reserved7()
{
    return Unsupported;
}

int TransportObject::reserved8()
{
    return Unsupported;
}

int TransportObject::reserved9()
{
    return Unsupported;
}

int TransportObject::sendGa3Event(const char *trackingId, const char *productName,
                                  const char *productVersion, const char *category,
                                  const char *action, const char *label, const char *dimension)
{
    // Checked before the choice between journal and URL, so both treat a null alike. Otherwise
    // text() would turn it into an empty string in the journal. Empty strings themselves are
    // accepted.
    if (!trackingId || !productName || !productVersion || !category || !action || !label
        || !dimension)
        return InvalidArgument;

    if (settings.ga3Url.isEmpty()) {
        return record(QLatin1String(OperationNames::ga3Event),
                      {{QLatin1String(JournalFields::trackingId), text(trackingId)},
                       {QLatin1String(JournalFields::productName), text(productName)},
                       {QLatin1String(JournalFields::productVersion), text(productVersion)},
                       {QLatin1String(JournalFields::category), text(category)},
                       {QLatin1String(JournalFields::action), text(action)},
                       {QLatin1String(JournalFields::label), text(label)},
                       {QLatin1String(JournalFields::dimension), text(dimension)}});
    }

    // Needed only for a request: the journal line above carries no client id. Without one, nothing
    // is stored or posted.
    const QByteArray cid = clientId();
    if (cid.isEmpty())
        return NoClientId;
    const HitEncoding::Ga3Event event{trackingId, productName, productVersion, category,
                                      action,     label,       dimension};
    return deliver(OperationNames::ga3Event, settings.ga3Url, formType,
                   HitEncoding::ga3Body(cid, event));
}

int TransportObject::sendReportJson(const char *json)
{
    if (!json)
        return InvalidArgument;
    if (settings.reportUrl.isEmpty()) {
        return record(QLatin1String(OperationNames::reportJson),
                      {{QLatin1String(JournalFields::json), text(json)}});
    }
    // The text is copied up to its terminating zero and sent as it stands; it is not parsed or
    // checked as JSON here.
    return deliver(OperationNames::reportJson, settings.reportUrl, jsonType, QByteArray(json));
}

int TransportObject::sendGa4Hit(const char *query)
{
    if (!query)
        return InvalidArgument;
    if (settings.ga4Url.isEmpty())
        return record(QLatin1String(OperationNames::ga4Hit),
                      {{QLatin1String(JournalFields::query), text(query)}});

    if (measurementProtocol)
        return sendMeasurement(query);
    // A collector of its own: the dealer's query as a form, every value readable.
    const QByteArray cid = clientId();
    if (cid.isEmpty())
        return NoClientId;
    return deliver(OperationNames::ga4Hit, settings.ga4Url, formType,
                   HitEncoding::ga4FormBody(cid, query));
}

int TransportObject::sendMeasurement(const QByteArray &query)
{
    // Google would refuse every such request.
    if (settings.ga4ApiSecret.isEmpty())
        return rejected(hub, "no API secret (ga4_api_secret) for the Measurement Protocol",
                        NoApiSecret);
    const QByteArray cid = clientId();
    if (cid.isEmpty())
        return NoClientId;

    // The session is marked only after the secret and the client id are known to be there, so a
    // hit refused for lack of either leaves it alone. An event refused below for its size has
    // already been marked.
    const Ga4Event event = Ga4Event::make(Ga4Query::parse(query), cid, session.mark());
    if (event.droppedParameters > 0)
        qCWarning(ambervaneDelivery, "%s: %d parameters left out of the event (GA4's limits)",
                  OperationNames::ga4Hit, event.droppedParameters);
    const QByteArray body = Ga4Delivery::storedBody(event);
    // Google would refuse the request, and every batch the sender put it into.
    if (body.size() > Ga4Batch::maxBodyBytes)
        return rejected(hub, "the event is larger than a Measurement Protocol request may be",
                        EventTooLarge);
    // The URL is built in steps: the validation address if asked for, then the measurement id,
    // which gives stored, then the secret, which gives posted. The outbox, the gate and the record
    // get stored; posted goes to the direct request alone.
    const QUrl url = QUrl::fromEncoded(settings.ga4Url);
    const QUrl target = settings.ga4Validate ? Ga4Endpoint::validationUrl(url) : url;
    const QUrl stored = Ga4Endpoint::measurementUrl(target, event.measurementId);
    const QUrl posted = Ga4Endpoint::withSecret(stored, QString::fromUtf8(settings.ga4ApiSecret));
    return deliver(OperationNames::ga4Hit, stored.toEncoded(), jsonType, body, posted.toEncoded());
}

int TransportObject::record(const QString &operation, const Journal::Fields &fields) const
{
    return journal.append(Journal::line(QDateTime::currentDateTimeUtc(), operation, fields));
}

int TransportObject::deliver(const char *operation, const QByteArray &url,
                             const QByteArray &contentType, const QByteArray &body,
                             const QByteArray &postUrl)
{
    const OutboxEntry entry = OutboxEntry::make(operation, url, contentType, body);
    // An entry over the limits is refused outright: it is not posted directly either, as this
    // comes before both ways out.
    if (!OutboxLimits::accepts(entry.size()))
        return EntryTooLarge;
    // Ok here means the outbox has the request, not that a server accepted it. With no hub, or
    // when store() fails, the request is posted below.
    if (hub && hub->store(entry))
        return Ok;

    // A server that just did not answer is not waited for again at once.
    const Result shut = DirectPostGate::shut(url);
    if (shut != Ok)
        return shut;
    const QUrl stored = QUrl::fromEncoded(url);
    // Both conditions count: a report or GA3 URL that looks like a validation address is still
    // posted as an ordinary request.
    const bool validation =
        qstrcmp(operation, OperationNames::ga4Hit) == 0 && Ga4Endpoint::isValidation(stored);
    HttpPost::Answer answer;
    const Result result =
        http.post(postUrl.isEmpty() ? url : postUrl, contentType, body, &answer, validation);
    // Gets the same url that shut() was asked about, not postUrl, so that both calls speak of one
    // address and the secret stays out of the gate.
    DirectPostGate::note(url, result);
    // Covers direct posts alone; a request taken by the outbox has already returned above.
    if (result == Ok)
        SentRecordBook::note(settings.sentRecord, operation, url, body);
    // Asks whether the transfer completed, not whether result is Ok: a validation answer with an
    // error status is journalled too.
    if (validation && answer.code == CURLE_OK) {
        Ga4Delivery::Answer validated;
        validated.url = Ga4Endpoint::shown(stored);
        validated.status = answer.status;
        // A direct post carries the one event of this call, whereas the sender may put several
        // into a batch.
        validated.events = 1;
        validated.body = answer.body;
        Ga4Delivery::journalAnswer(settings.journalPath, validated);
    }
    if (result != Ok) {
        qCWarning(ambervaneDelivery, "%s: posted at once, as the outbox could not take it: %s",
                  operation, DeliveryRules::failureText(answer.code, answer.status).constData());
    }
    return result;
}

QByteArray TransportObject::clientId()
{
    // Held while the id is obtained, so that two first hits at once fetch it one after the other
    // and the second finds it set. An empty result is not remembered as final: the next hit asks
    // again. The copy returned is made under the lock.
    QMutexLocker locker(&idLock);
    // Asked for on the first hit only: an object that only journals leaves no id behind.
    if (id.isEmpty() && !settings.journalPath.isEmpty())
        id = ClientId::obtain(QFileInfo(settings.journalPath).absolutePath());
    return id;
}

} // namespace Ambervane
