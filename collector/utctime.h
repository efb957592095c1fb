#ifndef UTCTIME_H
#define UTCTIME_H

// Times and days as the collector counts them: milliseconds since the epoch, and UTC days as
// the number of days since 1970-01-01, written YYYY-MM-DD.

#include <QByteArray>
#include <QString>

#include <optional>

namespace UtcTime {

constexpr qint64 msPerDay = 86400000;

// The UTC day of a time.
qint64 dayOf(qint64 ms);
// "2023-11-14" for the day of 1700000000123 ms.
QString dayText(qint64 day);
// A day written YYYY-MM-DD, a real date; none otherwise.
std::optional<qint64> parseDay(const QByteArray &text);
// An RFC 3339 time with a zone: "2023-11-14T22:13:20.123Z", "...20Z", "...20.5+01:00";
// digits past milliseconds are cut. None for anything else, also for a time without a zone.
std::optional<qint64> parseRfc3339(const QByteArray &text);

} // namespace UtcTime

#endif // UTCTIME_H
