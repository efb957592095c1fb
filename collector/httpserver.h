#ifndef HTTPSERVER_H
#define HTTPSERVER_H

// The HTTP layer, behind an interface of our own so that it can be replaced: it listens,
// reads requests within their limits, hands each to the handler and writes the answer.

#include "httphandler.h"

#include <QByteArray>
#include <QString>

class HttpServer
{
public:
    struct Options
    {
        QByteArray host = "127.0.0.1";
        int port = 8470; // 0: any free port
        int threads = 64; // requests served at once (each connection holds one while open)
        int maxBodyBytes = 64 * 1024;
        int requestTimeoutMs = 10000; // from a request's first byte to its last
        int readTimeoutMs = 5000; // for each read within it
        int writeTimeoutMs = 5000;
        int keepAliveTimeoutMs = 5000; // an idle connection is closed after this
        int keepAliveMaxRequests = 10000;
    };

    virtual ~HttpServer() = default;

    // Binds the address; false with what to fix.
    virtual bool bind(const Options &options, QString *error) = 0;
    // The port bound (the one chosen for port 0).
    virtual int port() const = 0;
    // Serves until stop(); answers false if serving failed.
    virtual bool run(HttpHandler &handler) = 0;
    // From any thread: no new connections; run() returns once the requests being served are
    // answered.
    virtual void stop() = 0;
};

#endif // HTTPSERVER_H
