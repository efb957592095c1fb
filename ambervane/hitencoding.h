#ifndef HITENCODING_H
#define HITENCODING_H

#include <QByteArray>

namespace Ambervane {

// The request bodies sent to Google Analytics.
class HitEncoding
{
public:
    struct Ga3Event
    {
        QByteArray trackingId;
        QByteArray productName;
        QByteArray productVersion;
        QByteArray category;
        QByteArray action;
        QByteArray label;
        QByteArray dimension; // already "&cd1=..." text, appended as it is
    };

    // RFC 3986: unreserved characters kept, every other byte as %XX.
    static QByteArray percentEncode(const QByteArray &value);

    // Measurement Protocol v1 event.
    static QByteArray ga3Body(const QByteArray &clientId, const Ga3Event &event);

    // "v=2&cid=..." followed by the dealer's query ("&tid=..."), unchanged.
    static QByteArray ga4Body(const QByteArray &clientId, const QByteArray &query);
};

} // namespace Ambervane

#endif // HITENCODING_H
