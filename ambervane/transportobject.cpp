#include "transportobject.h"

#include "clientid.h"
#include "hitencoding.h"
#include "operationnames.h"
#include "outboxentry.h"
#include "resultcode.h"

#include <QDateTime>
#include <QFileInfo>
#include <QMutexLocker>

namespace Ambervane {

namespace {

const QByteArray formType = QByteArrayLiteral("application/x-www-form-urlencoded");
const QByteArray jsonType = QByteArrayLiteral("application/json");

QString text(const char *value)
{
    return QString::fromUtf8(value);
}

} // namespace

TransportObject::TransportObject(const TransportSettings &settings)
    : settings(settings)
    , journal(settings.journalPath)
    , http(settings.connectTimeoutMs, settings.timeoutMs)
    , hub(settings.delivers() ? DeliveryHub::attach(settings) : nullptr)
{ }

TransportObject::~TransportObject()
{
    if (hub)
        hub->detach();
}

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
    if (!trackingId || !productName || !productVersion || !category || !action || !label
        || !dimension)
        return InvalidArgument;

    if (settings.ga3Url.isEmpty()) {
        return record(QLatin1String(OperationNames::ga3Event),
                      {{QStringLiteral("trackingId"), text(trackingId)},
                       {QStringLiteral("productName"), text(productName)},
                       {QStringLiteral("productVersion"), text(productVersion)},
                       {QStringLiteral("category"), text(category)},
                       {QStringLiteral("action"), text(action)},
                       {QStringLiteral("label"), text(label)},
                       {QStringLiteral("dimension"), text(dimension)}});
    }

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
                      {{QStringLiteral("json"), text(json)}});
    }
    return deliver(OperationNames::reportJson, settings.reportUrl, jsonType, QByteArray(json));
}

int TransportObject::sendGa4Hit(const char *query)
{
    if (!query)
        return InvalidArgument;
    if (settings.ga4Url.isEmpty())
        return record(QLatin1String(OperationNames::ga4Hit),
                      {{QStringLiteral("query"), text(query)}});

    const QByteArray cid = clientId();
    if (cid.isEmpty())
        return NoClientId;
    return deliver(OperationNames::ga4Hit, settings.ga4Url, formType,
                   HitEncoding::ga4Body(cid, query));
}

int TransportObject::record(const QString &operation, const Journal::Fields &fields) const
{
    return journal.append(Journal::line(QDateTime::currentDateTimeUtc(), operation, fields));
}

int TransportObject::deliver(const char *operation, const QByteArray &url,
                             const QByteArray &contentType, const QByteArray &body)
{
    const OutboxEntry entry = OutboxEntry::make(operation, url, contentType, body);
    if (!OutboxLimits::accepts(entry.size()))
        return EntryTooLarge;
    if (hub && hub->store(entry))
        return Ok;
    return http.post(url, contentType, body);
}

QByteArray TransportObject::clientId()
{
    QMutexLocker locker(&idLock);
    // Asked for on the first hit only: an object that only journals leaves no id behind.
    if (id.isEmpty() && !settings.journalPath.isEmpty())
        id = ClientId::obtain(QFileInfo(settings.journalPath).absolutePath());
    return id;
}

} // namespace Ambervane
