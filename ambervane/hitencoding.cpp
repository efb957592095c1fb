#include "hitencoding.h"

namespace Ambervane {

namespace {

const char hex[] = "0123456789ABCDEF";

void appendEncoded(QByteArray &encoded, unsigned char byte)
{
    encoded += '%';
    encoded += hex[byte >> 4];
    encoded += hex[byte & 0xf];
}

} // namespace

QByteArray HitEncoding::percentEncode(const QByteArray &value)
{
    QByteArray encoded;
    encoded.reserve(value.size() * 3);
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z')
            || (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_'
            || byte == '~';
        if (unreserved)
            encoded += c;
        else
            appendEncoded(encoded, byte);
    }
    return encoded;
}

QByteArray HitEncoding::ga3Body(const QByteArray &clientId, const Ga3Event &event)
{
    return "v=1&t=event&tid=" + percentEncode(event.trackingId) + "&cid=" + percentEncode(clientId)
        + "&an=" + percentEncode(event.productName) + "&av=" + percentEncode(event.productVersion)
        + "&ec=" + percentEncode(event.category) + "&ea=" + percentEncode(event.action)
        + "&el=" + percentEncode(event.label) + event.dimension;
}

QByteArray HitEncoding::ga4Body(const QByteArray &clientId, const QByteArray &query)
{
    return "v=2&cid=" + clientId + query;
}

QByteArray HitEncoding::ga4FormBody(const QByteArray &clientId, const QByteArray &query)
{
    QByteArray body = "v=2&cid=" + percentEncode(clientId);
    body.reserve(body.size() + query.size() * 3);
    for (const char c : query) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte >= 0x7f || byte == '#' || byte == '%' || byte == '+')
            appendEncoded(body, byte);
        else
            body += c;
    }
    return body;
}

} // namespace Ambervane
