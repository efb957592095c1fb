#include "ga4delivery.h"

#include "ambervanelogging.h"
#include "ga4batch.h"
#include "ga4endpoint.h"
#include "operationnames.h"
#include "resultcode.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <QUuid>

namespace Ambervane {

namespace {

const QLatin1String clientIdKey(Ga4Batch::clientIdKey);
const QLatin1String eventsKey(Ga4Batch::eventsKey);
const QLatin1String timestampKey(Ga4Batch::timestampKey);
const QLatin1String messagesKey("validationMessages");

} // namespace

QByteArray Ga4Delivery::storedBody(const Ga4Event &event)
{
    return Ga4Batch::body({event});
}

bool Ga4Delivery::storedEvent(const QByteArray &url, const QByteArray &body, Ga4Event *event)
{
    const QJsonObject request = QJsonDocument::fromJson(body).object();
    const QJsonValue clientId = request.value(clientIdKey);
    const QJsonArray events = request.value(eventsKey).toArray();
    if (!clientId.isString() || clientId.toString().isEmpty() || events.size() != 1
        || !events.first().isObject())
        return false;
    QJsonObject object = events.first().toObject();
    const QJsonValue timestamp = object.take(timestampKey);
    if (!timestamp.isDouble() || !object.value(QLatin1String("name")).isString())
        return false;
    event->measurementId = Ga4Endpoint::measurementId(QUrl::fromEncoded(url));
    event->clientId = clientId.toString().toUtf8();
    event->json = QJsonDocument(object).toJson(QJsonDocument::Compact);
    // Microseconds since the epoch stay far below 2^53, where doubles are exact.
    event->timestampMicros = qint64(timestamp.toDouble());
    event->droppedParameters = 0;
    return true;
}

Ga4Delivery::Request Ga4Delivery::next(const QVector<OutboxEntry> &entries, bool fixed)
{
    Request request;
    if (entries.isEmpty())
        return request;
    const QByteArray &url = entries.first().url;
    // What the body holds besides its events, and what each event adds to its own JSON: its
    // timestamp and a separator. Checked against the body made at the end.
    constexpr int bodyFrame = 64;
    constexpr int perEvent = 48;
    QVector<Ga4Event> events;
    qint64 estimate = bodyFrame;
    for (int i = 0; i < entries.size() && (fixed || events.size() < Ga4Batch::maxEvents); ++i) {
        const OutboxEntry &entry = entries.at(i);
        if (entry.url != url)
            continue;
        Ga4Event event;
        if (!storedEvent(entry.url, entry.body, &event)) {
            request.damaged.append(i);
            continue;
        }
        if (!events.isEmpty() && event.clientId != events.first().clientId)
            continue;
        const qint64 grown = estimate + event.json.size() + perEvent
            + (events.isEmpty() ? event.clientId.size() : 0);
        if (!fixed && !events.isEmpty() && grown > Ga4Batch::maxBodyBytes)
            continue;
        estimate = grown;
        events.append(event);
        request.picked.append(i);
    }
    while (!events.isEmpty()) {
        request.body = Ga4Batch::body(events);
        if (fixed || request.body.size() <= Ga4Batch::maxBodyBytes || events.size() == 1)
            break;
        events.removeLast();
        request.picked.removeLast();
    }
    return request;
}

QByteArray Ga4Delivery::requestKey(const QVector<QByteArray> &ids)
{
    if (ids.isEmpty())
        return {};
    if (ids.size() == 1)
        return ids.first();
    QByteArray names;
    for (const QByteArray &id : ids)
        names += id + ' ';
    return QUuid::createUuidV5(QUuid(ids.first()), names).toByteArray(QUuid::WithoutBraces);
}

bool Ga4Delivery::validationMessages(const QByteArray &answer, QJsonArray *messages)
{
    const QJsonDocument document = QJsonDocument::fromJson(answer);
    const QJsonValue list = document.object().value(messagesKey);
    if (!document.isObject() || !list.isArray())
        return false;
    *messages = list.toArray();
    return true;
}

Journal::Fields Ga4Delivery::validationRecord(const Answer &answer)
{
    Journal::Fields fields{{QStringLiteral("url"), answer.url},
                           {QStringLiteral("status"), QString::number(answer.status)},
                           {QStringLiteral("events"), QString::number(answer.events)}};
    QJsonArray messages;
    if (validationMessages(answer.body, &messages)) {
        fields.append({messagesKey,
                       QString::fromUtf8(QJsonDocument(messages).toJson(QJsonDocument::Compact))});
    } else {
        fields.append({QStringLiteral("error"),
                       QStringLiteral("the answer holds no validationMessages list")});
    }
    return fields;
}

int Ga4Delivery::journalAnswer(const QString &journalPath, const Answer &answer)
{
    QJsonArray messages;
    if (validationMessages(answer.body, &messages)) {
        qCWarning(ambervaneDelivery,
                  "%s: validation answer to %d events: HTTP %ld, validation messages: %d",
                  OperationNames::ga4Hit, answer.events, answer.status, int(messages.size()));
    } else {
        qCWarning(ambervaneDelivery,
                  "%s: the validation server answered HTTP %ld without validation messages",
                  OperationNames::ga4Hit, answer.status);
    }
    const int result = Journal(journalPath)
                           .append(Journal::line(QDateTime::currentDateTimeUtc(),
                                                 QLatin1String(OperationNames::ga4Validation),
                                                 validationRecord(answer)));
    if (result != Ok)
        qCWarning(ambervaneDelivery, "%s: a validation answer could not be journalled",
                  OperationNames::ga4Hit);
    return result;
}

} // namespace Ambervane
