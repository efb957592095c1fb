/*
 * Converts between milliseconds, day numbers and their written forms, with QDate's Julian days
 * doing the calendar work. The parsers check the length, then read fixed positions through
 * digits(), whose -1 marks anything but digits. parseRfc3339() hands the date to parseDay() and
 * adds the clock time and the zone offset itself.
 */
#include "utctime.h"

#include <QDate>

namespace {

const qint64 epochJulianDay = QDate(1970, 1, 1).toJulianDay();

// The number of count digits at text[at], or -1 when they are not all digits.
int digits(const QByteArray &text, int at, int count)
{
    if (at + count > text.size())
        return -1;
    // Callers ask for at most four digits, so the value cannot overflow.
    int value = 0;
    for (int i = at; i < at + count; ++i) {
        const char c = text.at(i);
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::optional<qint64> dayOfDate(int year, int month, int dayOfMonth)
{
    // QDate knows the month lengths and leap years: 2023-02-29 is not valid and gives none.
    const QDate date(year, month, dayOfMonth);
    if (!date.isValid())
        return std::nullopt;
    return date.toJulianDay() - epochJulianDay;
}

} // namespace

namespace UtcTime {

// Integer division cuts towards zero, which would put -1 ms in day 0. The negative branch rounds
// the magnitude up instead: -1 and -86400000 both give day -1.
qint64 dayOf(qint64 ms)
{
    // Rounded down, also before 1970.
    return ms >= 0 ? ms / msPerDay : -((-ms + msPerDay - 1) / msPerDay);
}

QString dayText(qint64 day)
{
    return QDate::fromJulianDay(day + epochJulianDay).toString(QStringLiteral("yyyy-MM-dd"));
}

std::optional<qint64> parseDay(const QByteArray &text)
{
    if (text.size() != 10 || text.at(4) != '-' || text.at(7) != '-')
        return std::nullopt;
    const int year = digits(text, 0, 4);
    const int month = digits(text, 5, 2);
    const int day = digits(text, 8, 2);
    if (year < 0 || month < 0 || day < 0)
        return std::nullopt;
    return dayOfDate(year, month, day);
}

std::optional<qint64> parseRfc3339(const QByteArray &text)
{
    // YYYY-MM-DDTHH:MM:SS, then an optional fraction, then Z or +HH:MM / -HH:MM.
    if (text.size() < 20)
        return std::nullopt;
    // At least 20 characters are there from here on, so the fixed indexes up to 19 exist.
    const std::optional<qint64> day = parseDay(text.left(10));
    const char separator = text.at(10);
    if (!day || (separator != 'T' && separator != 't') || text.at(13) != ':' || text.at(16) != ':')
        return std::nullopt;
    const int hour = digits(text, 11, 2);
    const int minute = digits(text, 14, 2);
    const int second = digits(text, 17, 2);
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        return std::nullopt;
    int at = 19;
    int ms = 0;
    if (text.at(at) == '.') {
        ++at;
        int fractionDigits = 0;
        while (at < text.size() && text.at(at) >= '0' && text.at(at) <= '9') {
            // Digits past the third are skipped but still counted, so the padding below sees the
            // true length: ".5" becomes 500, ".1239" becomes 123.
            if (fractionDigits < 3)
                ms = ms * 10 + (text.at(at) - '0');
            ++fractionDigits;
            ++at;
        }
        if (fractionDigits == 0)
            return std::nullopt;
        for (int i = fractionDigits; i < 3; ++i)
            ms *= 10;
    }
    qint64 offsetMinutes = 0;
    // All that is left must be the zone, so trailing text fails both forms below.
    const QByteArray zone = text.mid(at);
    if (zone == "Z" || zone == "z") {
        offsetMinutes = 0;
    } else if (zone.size() == 6 && (zone.at(0) == '+' || zone.at(0) == '-') && zone.at(3) == ':') {
        const int zoneHours = digits(zone, 1, 2);
        const int zoneMinutes = digits(zone, 4, 2);
        if (zoneHours < 0 || zoneHours > 23 || zoneMinutes < 0 || zoneMinutes > 59)
            return std::nullopt;
        offsetMinutes = zoneHours * 60 + zoneMinutes;
        if (zone.at(0) == '-')
            offsetMinutes = -offsetMinutes;
    } else {
        return std::nullopt;
    }
    // The offset is subtracted to reach UTC. 00:30 at +01:00 gives -30 minutes, which the sum
    // carries into the day before.
    return *day * msPerDay + ((hour * 60 + minute - offsetMinutes) * 60 + second) * 1000 + ms;
}

} // namespace UtcTime
