/*
 * Recognises Measurement Protocol URLs by the end of their path and rewrites their query between
 * two forms. measurementUrl() makes the form to store, with the measurement id and no secret;
 * withSecret() turns that into the form to send. isTargetOf() ties a stored URL back to a
 * configured target by building the stored form again.
 */
#include "ga4endpoint.h"

#include <QUrlQuery>

namespace Ambervane {

namespace {

const QLatin1String collectPath("/mp/collect");
const QLatin1String validationPath("/debug/mp/collect");
const QLatin1String measurementIdKey("measurement_id");
const QLatin1String apiSecretKey("api_secret");

// QUrlQuery leaves "+", ";" and a few others as they are, which servers may read as a space or
// a separator: every character but the unreserved ones goes in as %XX.
QString encoded(const QString &text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

} // namespace

bool Ga4Endpoint::isMeasurementProtocol(const QUrl &url)
{
    // Also true for a validation URL, since "/debug/mp/collect" ends in "/mp/collect";
    // isValidation() tells the two apart.
    return url.isValid() && url.path().endsWith(collectPath);
}

bool Ga4Endpoint::isValidation(const QUrl &url)
{
    return url.isValid() && url.path().endsWith(validationPath);
}

QUrl Ga4Endpoint::requestUrl(const QUrl &url, const QString &measurementId,
                             const QString &apiSecret)
{
    return withSecret(measurementUrl(url, measurementId), apiSecret);
}

QUrl Ga4Endpoint::measurementUrl(const QUrl &url, const QString &measurementId)
{
    QUrlQuery query(url);
    query.removeAllQueryItems(measurementIdKey);
    query.removeAllQueryItems(apiSecretKey);
    query.addQueryItem(measurementIdKey, encoded(measurementId));
    QUrl stored = url;
    stored.setQuery(query);
    return stored;
}

QUrl Ga4Endpoint::withSecret(const QUrl &url, const QString &apiSecret)
{
    QUrlQuery query(url);
    query.removeAllQueryItems(apiSecretKey);
    query.addQueryItem(apiSecretKey, encoded(apiSecret));
    QUrl request = url;
    request.setQuery(query);
    return request;
}

bool Ga4Endpoint::isTargetOf(const QUrl &stored, const QUrl &target)
{
    if (!isMeasurementProtocol(stored) || !isMeasurementProtocol(target))
        return false;
    // The target is given the stored URL's own id, so the id may be any, but another difference in
    // the encoded text, even in the order of query items, gives false. A stored URL that still
    // holds an "api_secret" item does not match.
    return measurementUrl(target, measurementId(stored)).toEncoded() == stored.toEncoded();
}

QString Ga4Endpoint::measurementId(const QUrl &url)
{
    return QUrlQuery(url).queryItemValue(measurementIdKey, QUrl::FullyDecoded);
}

QUrl Ga4Endpoint::validationUrl(const QUrl &url)
{
    if (!isMeasurementProtocol(url))
        return {};
    const QString path = url.path();
    // Tested before the path is cut, as it ends in collectPath too: "/debug/mp/collect" would
    // become "/debug/debug/mp/collect".
    if (path.endsWith(validationPath))
        return url;
    QUrl validation = url;
    validation.setPath(path.chopped(collectPath.size()) + validationPath);
    return validation;
}

QString Ga4Endpoint::shown(const QUrl &url)
{
    QUrl visible = url;
    QUrlQuery query(url);
    if (query.hasQueryItem(apiSecretKey)) {
        query.removeAllQueryItems(apiSecretKey);
        visible.setQuery(query);
    }
    return visible.toString(QUrl::RemovePassword);
}

} // namespace Ambervane
