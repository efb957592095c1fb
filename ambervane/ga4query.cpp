#include "ga4query.h"

namespace Ambervane {

Ga4Query Ga4Query::parse(const QByteArray &query)
{
    Ga4Query parsed;
    for (const QByteArray &piece : query.split('&')) {
        if (piece.isEmpty())
            continue;
        const int equals = piece.indexOf('=');
        const QString name = QString::fromUtf8(equals < 0 ? piece : piece.left(equals));
        const QString value = equals < 0 ? QString() : QString::fromUtf8(piece.mid(equals + 1));

        if (name == QLatin1String("tid") && !parsed.hasMeasurementId) {
            parsed.measurementId = value;
            parsed.hasMeasurementId = true;
        } else if (name == QLatin1String("en") && !parsed.hasEventName) {
            parsed.eventName = value;
            parsed.hasEventName = true;
        } else if (name.startsWith(QLatin1String("ep.")) && name.size() > 3) {
            parsed.parameters.append({name.mid(3), value});
        } else {
            parsed.ignored.append(name);
        }
    }
    return parsed;
}

} // namespace Ambervane
