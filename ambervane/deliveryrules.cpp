#include "deliveryrules.h"

#include "operationnames.h"

#include <QUrl>

#include <algorithm>
#include <cmath>

namespace Ambervane {

DeliveryRules::Outcome DeliveryRules::outcome(CURLcode code, long httpStatus)
{
    switch (code) {
    case CURLE_OK:
        if (httpStatus >= 200 && httpStatus <= 299)
            return Delivered;
        // A server that moved keeps what was sent to it until it answers where it is: a
        // redirect is not a verdict on the request.
        if (httpStatus == 408 || httpStatus == 429 || (httpStatus >= 300 && httpStatus <= 399)
            || (httpStatus >= 500 && httpStatus <= 599))
            return Retry;
        return Rejected;
    // Requests no later try can make.
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
        return Rejected;
    default:
        // Refused, unresolvable, timed out, cut off, TLS trouble: the network may recover.
        return Retry;
    }
}

QByteArray DeliveryRules::redirectTarget(const QByteArray &requestUrl, long httpStatus,
                                         const QByteArray &location)
{
    if ((httpStatus != 307 && httpStatus != 308) || location.isEmpty())
        return {};
    const QUrl from = QUrl::fromEncoded(requestUrl);
    const QUrl to = from.resolved(QUrl::fromEncoded(location));
    if (!from.isValid() || !to.isValid() || to.scheme() != from.scheme() || to.host() != from.host()
        || to.port(-1) != from.port(-1) || !to.userInfo().isEmpty())
        return {};
    return to.toEncoded();
}

qint64 DeliveryRules::backoffMs(int failures, double unit)
{
    qint64 ceiling = firstBackoffMs;
    for (int i = 1; i < failures && ceiling < longestBackoffMs; ++i)
        ceiling *= 2;
    ceiling = std::min(ceiling, longestBackoffMs);
    const double share = std::clamp(unit, 0.0, 1.0);
    return std::min(ceiling, qint64(std::floor(share * double(ceiling))));
}

qint64 DeliveryRules::retryAfterMs(const QByteArray &value, const QDateTime &now)
{
    const QByteArray text = value.trimmed();
    if (text.isEmpty())
        return -1;
    bool isNumber = true;
    for (const char c : text)
        isNumber = isNumber && c >= '0' && c <= '9';
    if (isNumber) {
        bool ok = false;
        const qint64 seconds = text.toLongLong(&ok);
        // Anything above the longest wait is the longest wait anyway.
        return ok ? std::min(seconds, longestBackoffMs / 1000) * 1000 : longestBackoffMs;
    }
    // IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT", read as RFC 2822; Qt 6 takes only a
    // numeric zone there, and "GMT" is "+0000".
    QString date822 = QString::fromLatin1(text);
    if (date822.endsWith(QLatin1String(" GMT")))
        date822.replace(date822.size() - 3, 3, QStringLiteral("+0000"));
    const QDateTime date = QDateTime::fromString(date822, Qt::RFC2822Date);
    if (!date.isValid())
        return -1;
    return std::max<qint64>(0, now.msecsTo(date));
}

qint64 DeliveryRules::retryDelayMs(int failures, qint64 retryAfterMs, double unit)
{
    if (retryAfterMs >= 0)
        return std::clamp(retryAfterMs, firstBackoffMs, longestBackoffMs);
    return backoffMs(failures, unit);
}

qint64 DeliveryRules::maxAgeMs(const QByteArray &operation)
{
    if (operation == OperationNames::ga3Event || operation == OperationNames::ga4Hit)
        return googleMaxAgeMs;
    return ownMaxAgeMs;
}

QByteArray DeliveryRules::errorText(CURLcode code, long httpStatus)
{
    if (code == CURLE_OK && httpStatus >= 300 && httpStatus <= 399)
        return "HTTP " + QByteArray::number(qlonglong(httpStatus)) + " (a redirect, not followed)";
    if (code == CURLE_OK)
        return "HTTP " + QByteArray::number(qlonglong(httpStatus));
    return QByteArray(curl_easy_strerror(code));
}

QByteArray DeliveryRules::failureText(CURLcode code, long httpStatus)
{
    if (code == CURLE_OK)
        return errorText(code, httpStatus);
    return errorText(code, httpStatus) + " (curl " + QByteArray::number(int(code)) + ')';
}

} // namespace Ambervane
