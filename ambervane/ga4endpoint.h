#ifndef GA4ENDPOINT_H
#define GA4ENDPOINT_H

#include <QString>
#include <QUrl>

namespace Ambervane {

// Where Measurement Protocol requests go, built from the configured GA4 URL.
class Ga4Endpoint
{
public:
    // The path ends in "/mp/collect", as Google's collection and validation URLs do.
    static bool isMeasurementProtocol(const QUrl &url);

    // The path ends in "/debug/mp/collect": the answers carry validation messages.
    static bool isValidation(const QUrl &url);

    // The URL with "measurement_id" and "api_secret" as its last query items, each fully
    // percent-encoded; items of those names already there are replaced, others kept.
    // requestUrl() is withSecret(measurementUrl()).
    static QUrl requestUrl(const QUrl &url, const QString &measurementId, const QString &apiSecret);
    // What the outbox stores: the URL with "measurement_id" as its last query item and without
    // any "api_secret" item.
    static QUrl measurementUrl(const QUrl &url, const QString &measurementId);
    // The stored URL as it is sent: "api_secret" added as its last query item (replacing any).
    static QUrl withSecret(const QUrl &url, const QString &apiSecret);
    // Whether a stored URL is the target's with a measurement id added: where the secret
    // configured for the target may go.
    static bool isTargetOf(const QUrl &stored, const QUrl &target);
    // The "measurement_id" of a URL, decoded; empty without one.
    static QString measurementId(const QUrl &url);

    // The validation server of the same host: ".../mp/collect" becomes ".../debug/mp/collect"
    // (kept when it is one already). An invalid URL for anything else.
    static QUrl validationUrl(const QUrl &url);

    // The URL as text for messages: without "api_secret" items and without a password.
    static QString shown(const QUrl &url);
};

} // namespace Ambervane

#endif // GA4ENDPOINT_H
