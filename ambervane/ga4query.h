#ifndef GA4QUERY_H
#define GA4QUERY_H

#include <QByteArray>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVector>

namespace Ambervane {

// The dealer's GA4 query text ("&tid=…&ep.ts_category=…&en=…"), split into its parts. The
// dealer does not encode its values, so a value holding "&" or "=" cannot be told apart from
// the separators: it is split there like any other text.
struct Ga4Query
{
    using Parameter = QPair<QString, QString>;

    // Split on "&", then on the first "="; empty pieces are skipped and a piece without "="
    // has an empty value. Values are taken verbatim, decoded as UTF-8. The first "tid" and the
    // first "en" count; every "ep.NAME" becomes the parameter NAME, in query order; anything
    // else (a repeated "tid" or "en", "ep." without a name, any other name) is not sent and
    // only its name is kept in ignored.
    static Ga4Query parse(const QByteArray &query);

    QString measurementId;
    QString eventName;
    bool hasMeasurementId = false;
    bool hasEventName = false;
    QVector<Parameter> parameters;
    QStringList ignored;
};

} // namespace Ambervane

#endif // GA4QUERY_H
