#ifndef HITENCODING_H
#define HITENCODING_H

#include <QByteArray>

namespace Ambervane {

// The form bodies sent to Google Analytics collectors: GA3 events and GA4 hits for a URL that
// is not the Measurement Protocol. Every value is percent-encoded on its own, so no value can
// bring a key into the body.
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
        QByteArray dimension; // "&cd1=...&cd2=...", split by DimensionText::ga3
    };

    // RFC 3986: unreserved characters kept, every other byte as %XX.
    static QByteArray percentEncode(const QByteArray &value);

    // Measurement Protocol v1 event: "v=1&t=event&tid=…&cid=…&an=…&av=…&ec=…&ea=…&el=…"
    // followed by each parameter of the dimension as "&cd<digits>=" (or "&cm<digits>=") and
    // its value, every value percent-encoded. The dimension's text before its first
    // parameter is not sent.
    static QByteArray ga3Body(const QByteArray &clientId, const Ga3Event &event);

    // "v=2&cid=…&tid=…" followed by the parameters of the dealer's query as Ga4Query::parse
    // reads it, "&ep.NAME=…" each in query order with "&en=…" where it stood; a query without
    // "tid" or "en" gets none. Names and values are encoded by formText.
    static QByteArray ga4FormBody(const QByteArray &clientId, const QByteArray &query);

    // A name or value of a GA4 form: every byte that is a separator of a form or would be
    // misread as one of its escapes becomes %XX: controls, space, "#", "%", "&", "+", ";",
    // "=", DEL and every byte of a non-ASCII character. Other printable ASCII stays readable.
    static QByteArray formText(const QByteArray &text);
};

} // namespace Ambervane

#endif // HITENCODING_H
