#ifndef HTTPRESPONSE_H
#define HTTPRESPONSE_H

// The answer a handler gives the HTTP layer.

#include <QByteArray>
#include <QVector>

struct HttpResponse
{
    // The content type of an answer in words.
    static constexpr char plainText[] = "text/plain; charset=utf-8";

    int status = 200;
    QByteArray contentType = plainText;
    QByteArray body;
    QVector<QPair<QByteArray, QByteArray>> headers; // besides Content-Type and the framing
    bool closeConnection = false; // the request's body was not read to its end

    // status with a one-line reason as text/plain.
    static HttpResponse text(int status, const QByteArray &line)
    {
        HttpResponse response;
        response.status = status;
        response.body = line + '\n';
        return response;
    }
    // 405 with the reason and the methods the path takes (Allow).
    static HttpResponse methodNotAllowed(const QByteArray &line, const QByteArray &allowed)
    {
        HttpResponse response = text(405, line);
        response.addHeader("Allow", allowed);
        return response;
    }
    static HttpResponse json(const QByteArray &document)
    {
        HttpResponse response;
        response.contentType = "application/json";
        response.body = document;
        return response;
    }
    void addHeader(const QByteArray &name, const QByteArray &value)
    {
        headers.append(qMakePair(name, value));
    }
    // The seconds a client should wait before it tries again.
    HttpResponse withRetryAfter(int seconds) const
    {
        HttpResponse response = *this;
        response.addHeader("Retry-After", QByteArray::number(seconds));
        return response;
    }
    QByteArray header(const char *name) const
    {
        for (const auto &header : headers) {
            if (header.first == name)
                return header.second;
        }
        return {};
    }
};

#endif // HTTPRESPONSE_H
