#ifndef RAWHTTP_H
#define RAWHTTP_H

// A plain HTTP/1.1 client on a socket of its own, for the tests of the built collector: it
// writes the bytes it is given, as fast or as slowly as told, and reads the answer to its end.

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QVector>

struct HttpReply
{
    int status = 0; // 0: no answer
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
};

namespace RawHttp {

using Headers = QVector<QPair<QByteArray, QByteArray>>;

// A request with Host, Content-Length (when there is a body) and Connection: close.
QByteArray request(const QByteArray &method, const QByteArray &target, const Headers &headers,
                   const QByteArray &body = {});
// The headers the stand-in sends with a report.
Headers reportHeaders(const QByteArray &key, const QByteArray &madeAt = {},
                      const QByteArray &clientId = {});
// Writes the bytes (byteDelayMs > 0: one at a time, that many ms apart) and reads the answer
// until the server closes or the bound passes.
HttpReply exchange(int port, const QByteArray &bytes, int timeoutMs, int byteDelayMs = 0);
HttpReply post(int port, const QByteArray &body, const Headers &headers);
HttpReply get(int port, const QByteArray &target, const Headers &headers = {});
// The collector's health answer, empty when there is none.
QJsonObject health(int port);

} // namespace RawHttp

#endif // RAWHTTP_H
