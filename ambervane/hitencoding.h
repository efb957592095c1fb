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

    // "v=2&cid=..." followed by the dealer's query with every byte that cannot be a separator
    // but would be misread as %XX: controls, space, "#", "%", "+", DEL and every byte of a
    // non-ASCII character. "&" and "=" stay, as the dealer does not encode its values and a
    // separator cannot be told apart from a character of a value.
    static QByteArray ga4FormBody(const QByteArray &clientId, const QByteArray &query);
};

} // namespace Ambervane

#endif // HITENCODING_H
