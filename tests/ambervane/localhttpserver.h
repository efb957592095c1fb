#ifndef LOCALHTTPSERVER_H
#define LOCALHTTPSERVER_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QMap>
#include <QTcpServer>
#include <QVector>

#include <functional>

class QTcpSocket;

// An HTTP/1.1 server on 127.0.0.1, driven by the event loop of the thread that owns it. It
// records every complete request and answers as told: the behaviour given, or, for a path
// with a script, the next reply of the script.
class LocalHttpServer
{
public:
    enum Behaviour {
        Answer, // the status given, after the delay given
        Stall, // read the request, never answer
        StallInBody, // send the head of an answer, never the rest of its body
        HangUp, // read the request, close without a word
    };

    struct Request
    {
        QByteArray line; // the request line: "POST /path?query HTTP/1.1"
        QByteArray method;
        QByteArray target;
        QByteArray contentType;
        QByteArray idempotencyKey;
        QByteArray userAgent;
        QByteArray body;
        // Every header by its name in lower case; the last of a repeated one.
        QMap<QByteArray, QByteArray> headers;
        qint64 receivedMs = 0; // since the server was made
        int connection = 0; // which connection it came on, counted from 1
    };

    struct Reply
    {
        Reply(int status = 200, const QByteArray &retryAfter = {}, const QByteArray &body = {},
              const QByteArray &contentType = {}, const QByteArray &location = {})
            : status(status)
            , retryAfter(retryAfter)
            , body(body)
            , contentType(contentType)
            , location(location)
        { }

        int status;
        QByteArray retryAfter; // empty: no Retry-After header
        QByteArray body; // empty: answerBody() as text/plain
        QByteArray contentType; // of a body given
        QByteArray location; // of a 3xx; empty: this server's /elsewhere
        bool stall = false; // read the request, never answer it

        static Reply stalled()
        {
            Reply reply;
            reply.stall = true;
            return reply;
        }
    };

    explicit LocalHttpServer(Behaviour behaviour = Answer, int status = 200, int delayMs = 0);

    // Port 0: any free one.
    bool listen(quint16 port = 0);
    // Down: no longer listening, every connection dropped.
    void close();
    quint16 port() const { return boundPort; }
    QByteArray url(const QByteArray &path) const;
    // Answers keep their connection open (the default closes it after each answer).
    void setKeepAlive(bool on) { keepAlive = on; }
    // The next requests to target get these replies, one each, in order.
    void script(const QByteArray &target, const QVector<Reply> &replies);
    // Every answer without a script carries this body instead of answerBody().
    void setAnswer(const QByteArray &body, const QByteArray &contentType);

    QVector<Request> requests() const { return received; }
    QVector<Request> requests(const QByteArray &target) const;
    int connections() const { return connectionCount; }
    // When connections ended, by either side, in milliseconds since the server was made.
    QVector<qint64> closings() const { return closedMs; }
    qint64 elapsedMs() const { return clock.elapsed(); }

    // The text every answer carries, which must never show up on the client's output.
    static QByteArray answerBody() { return QByteArrayLiteral("answer-body-not-for-printing"); }

    // A port nothing listens on at the moment.
    static quint16 freePort();

    // For the whole test process: requests to 127.0.0.1 and localhost go straight there,
    // whatever proxy the environment names, so that only the servers a test starts are ever
    // talked to.
    static void bypassProxies();

private:
    void read(QTcpSocket *socket);
    void respond(QTcpSocket *socket, const QByteArray &target);
    void answer(QTcpSocket *socket, const Reply &reply);

    const Behaviour behaviour;
    const int status;
    const int delayMs;
    bool keepAlive = false;
    QByteArray defaultBody;
    QByteArray defaultContentType;
    quint16 boundPort = 0;
    int connectionCount = 0;
    QElapsedTimer clock;
    QHash<QTcpSocket *, QByteArray> buffers;
    QHash<QTcpSocket *, int> connectionOf;
    QMap<QByteArray, QVector<Reply>> scripts;
    QVector<Request> received;
    QVector<qint64> closedMs;
    // Last, so that its sockets go before the state their handlers use.
    QTcpServer server;
};

// Runs this thread's event loop, so that the servers it owns answer at once, until done()
// holds or timeoutMs have passed; looks at done() every checkMs. (QTest::qWait() sleeps
// between its rounds of events, which would make the servers the slowest part of a test.)
bool serveUntil(const std::function<bool()> &done, int timeoutMs, int checkMs = 10);
// Runs this thread's event loop for ms milliseconds.
void serve(int ms);
// Runs a synchronous send on another thread while this thread's event loop drives its servers,
// so that a send that posts directly is answered too. -1 when the send has not come back after
// half a minute.
int sendWhileServing(const std::function<int()> &sendCall);

#endif // LOCALHTTPSERVER_H
