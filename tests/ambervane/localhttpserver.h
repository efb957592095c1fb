#ifndef LOCALHTTPSERVER_H
#define LOCALHTTPSERVER_H

#include <QByteArray>
#include <QHash>
#include <QTcpServer>
#include <QVector>

class QTcpSocket;

// An HTTP/1.1 server on 127.0.0.1, driven by the event loop of the thread that owns it. It
// records every complete request and answers as told.
class LocalHttpServer
{
public:
    enum Behaviour {
        Answer, // the status given, after the delay given, then close
        Stall, // read the request, never answer
        StallInBody, // send the head of an answer, never the rest of its body
        HangUp, // read the request, close without a word
    };

    struct Request
    {
        QByteArray method;
        QByteArray target;
        QByteArray contentType;
        QByteArray body;
    };

    explicit LocalHttpServer(Behaviour behaviour = Answer, int status = 200, int delayMs = 0);

    bool listen();
    quint16 port() const { return server.serverPort(); }
    QByteArray url(const QByteArray &path) const;
    QVector<Request> requests() const { return received; }

    // The text every answer carries, which must never show up on the client's output.
    static QByteArray answerBody() { return QByteArrayLiteral("answer-body-not-for-printing"); }

private:
    void read(QTcpSocket *socket);
    void respond(QTcpSocket *socket);
    void answer(QTcpSocket *socket);

    const Behaviour behaviour;
    const int status;
    const int delayMs;
    QHash<QTcpSocket *, QByteArray> buffers;
    QVector<Request> received;
    // Last, so that its sockets go before the state their handlers use.
    QTcpServer server;
};

#endif // LOCALHTTPSERVER_H
