#ifndef REPORTHEADERS_H
#define REPORTHEADERS_H

// The headers the sender adds to each own-backend report beside its unchanged JSON body, and the
// form of their values: shared by the stand-in, which writes them, and the collector, which reads
// them.

#include <QByteArray>
#include <QDateTime>

namespace Ambervane {

namespace ReportHeaders {

// When the report was made (the outbox entry's time), so that a report delivered after an
// outage keeps its day: RFC 3339 in UTC with milliseconds, "2023-11-14T22:13:20.123Z".
constexpr char madeAt[] = "Ambervane-Made-At";
// The installation's random client id, the one GA4 counts users by.
constexpr char clientId[] = "Ambervane-Client-Id";

inline QByteArray madeAtValue(qint64 madeAtUs)
{
    return QDateTime::fromMSecsSinceEpoch(madeAtUs / 1000, Qt::UTC)
        .toString(Qt::ISODateWithMs)
        .toLatin1();
}

} // namespace ReportHeaders

} // namespace Ambervane

#endif // REPORTHEADERS_H
