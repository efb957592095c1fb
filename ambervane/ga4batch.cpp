/*
 * Builds one request's JSON from events that share the first one's measurement id and client. One
 * event that does not fit makes the whole result empty, not a shorter batch.
 */
#include "ga4batch.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace Ambervane {

QByteArray Ga4Batch::body(const QVector<Ga4Event> &events)
{
    if (events.isEmpty() || events.size() > maxEvents)
        return {};
    const Ga4Event &first = events.first();
    const QLatin1String timestamp(timestampKey);
    qint64 earliest = first.timestampMicros;
    QJsonArray array;
    for (const Ga4Event &event : events) {
        if (event.measurementId != first.measurementId || event.clientId != first.clientId)
            return {};
        const QJsonDocument document = QJsonDocument::fromJson(event.json);
        if (!document.isObject())
            return {};
        QJsonObject object = document.object();
        // insert() replaces a timestamp already in the event's JSON, so timestampMicros wins.
        object.insert(timestamp, event.timestampMicros);
        array.append(object);
        earliest = qMin(earliest, event.timestampMicros);
    }
    // QJsonObject keeps its keys sorted, so "events" is written before "timestamp_micros"; the
    // text slicing in ga4delivery.cpp depends on that order.
    const QJsonObject body{{QLatin1String(clientIdKey), QString::fromUtf8(first.clientId)},
                           {timestamp, earliest},
                           {QLatin1String(eventsKey), array}};
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

} // namespace Ambervane
