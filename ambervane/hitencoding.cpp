/*
 * Builds the form bodies of analytics hits by appending keys and encoded values to one byte array.
 * ga3Body writes a fixed series of fields and then the parameters DimensionText::ga3 finds, while
 * ga4FormBody rebuilds a query from the parts Ga4Query::parse returns. The two encoders they rely
 * on differ only in which bytes they leave readable, and nothing is kept between calls.
 */
#include "hitencoding.h"

#include "dimensiontext.h"
#include "ga4query.h"

namespace Ambervane {

namespace {

const char hex[] = "0123456789ABCDEF";

void appendEncoded(QByteArray &encoded, unsigned char byte)
{
    // The high four bits pick the first digit and the low four the second, so the byte 0xC3
    // becomes %C3 and a space becomes %20.
    encoded += '%';
    encoded += hex[byte >> 4];
    encoded += hex[byte & 0xf];
}

QByteArray formValue(const QString &text)
{
    return HitEncoding::formText(text.toUtf8());
}

} // namespace

QByteArray HitEncoding::percentEncode(const QByteArray &value)
{
    QByteArray encoded;
    // Three bytes for each input byte is the worst case, so the loop never outgrows this.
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

QByteArray HitEncoding::formText(const QByteArray &text)
{
    QByteArray encoded;
    encoded.reserve(text.size() * 3);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte >= 0x7f || byte == '#' || byte == '%' || byte == '&' || byte == '+'
            || byte == ';' || byte == '=')
            appendEncoded(encoded, byte);
        else
            encoded += c;
    }
    return encoded;
}

QByteArray HitEncoding::ga3Body(const QByteArray &clientId, const Ga3Event &event)
{
    QByteArray body = "v=1&t=event&tid=" + percentEncode(event.trackingId)
        + "&cid=" + percentEncode(clientId) + "&an=" + percentEncode(event.productName)
        + "&av=" + percentEncode(event.productVersion) + "&ec=" + percentEncode(event.category)
        + "&ea=" + percentEncode(event.action) + "&el=" + percentEncode(event.label);
    // The names are "cd" or "cm" and digits: nothing to encode.
    for (const DimensionText::Parameter &parameter : DimensionText::ga3(event.dimension).parameters)
        body += '&' + parameter.first + '=' + percentEncode(parameter.second);
    return body;
}

QByteArray HitEncoding::ga4FormBody(const QByteArray &clientId, const QByteArray &query)
{
    const Ga4Query parsed = Ga4Query::parse(query);
    QByteArray body = "v=2&cid=" + percentEncode(clientId);
    body.reserve(body.size() + query.size() * 3);
    if (parsed.hasMeasurementId)
        body += "&tid=" + formValue(parsed.measurementId);
    // Runs one step past the last parameter so that an event name standing after all of them is
    // still written: with two parameters and position 2, steps 0 and 1 write the parameters and
    // step 2 only the event name.
    for (int i = 0; i <= parsed.parameters.size(); ++i) {
        if (parsed.hasEventName && i == parsed.eventNamePosition)
            body += "&en=" + formValue(parsed.eventName);
        if (i < parsed.parameters.size()) {
            const Ga4Query::Parameter &parameter = parsed.parameters.at(i);
            body += "&ep." + formValue(parameter.first) + '=' + formValue(parameter.second);
        }
    }
    return body;
}

} // namespace Ambervane
