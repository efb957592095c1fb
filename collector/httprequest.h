#ifndef HTTPREQUEST_H
#define HTTPREQUEST_H

// A request as the HTTP layer hands it to the handler: method, path, decoded query, headers,
// the body as far as it was read, and the peer's address (in memory only: never stored or
// logged).

#include <QByteArray>
#include <QMap>
#include <QVector>

struct HttpRequest
{
    enum class Body {
        Complete,
        TooLarge, // over the layer's limit: not kept
        TimedOut, // the request was not complete within its time
        Broken, // the connection failed, or the framing was wrong
    };

    QByteArray method;
    QByteArray path; // without the query
    QMap<QByteArray, QByteArray> query; // the first value of each name, decoded
    QVector<QPair<QByteArray, QByteArray>> headers; // names in lower case
    QByteArray body;
    Body bodyState = Body::Complete;
    QByteArray peerAddress;

    // The first header of that name (lower case), or an empty text.
    QByteArray header(const char *lowerCaseName) const
    {
        for (const auto &header : headers) {
            if (header.first == lowerCaseName)
                return header.second;
        }
        return {};
    }
};

#endif // HTTPREQUEST_H
