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
    const QLatin1String timestampKey("timestamp_micros");
    qint64 earliest = first.timestampMicros;
    QJsonArray array;
    for (const Ga4Event &event : events) {
        if (event.measurementId != first.measurementId || event.clientId != first.clientId)
            return {};
        const QJsonDocument document = QJsonDocument::fromJson(event.json);
        if (!document.isObject())
            return {};
        QJsonObject object = document.object();
        object.insert(timestampKey, event.timestampMicros);
        array.append(object);
        earliest = qMin(earliest, event.timestampMicros);
    }
    const QJsonObject body{{QLatin1String("client_id"), QString::fromUtf8(first.clientId)},
                           {timestampKey, earliest},
                           {QLatin1String("events"), array}};
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

} // namespace Ambervane
