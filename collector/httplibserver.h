#ifndef HTTPLIBSERVER_H
#define HTTPLIBSERVER_H

// HttpServer over cpp-httplib: a sized thread pool, keep-alive, TCP_NODELAY, a body limit, and
// a deadline for every request as a whole (from its first byte to its last) besides the
// timeout of each read, so that a client sending a byte a second cannot hold a thread: the
// server's settings, its life and the loop of each connection. Only this class and its helpers
// (HttplibConnection, HttplibExchange) include httplib.h.

#include "httpserver.h"

#include <memory>

class HttplibServer : public HttpServer
{
public:
    HttplibServer();
    ~HttplibServer() override;

    bool bind(const Options &options, QString *error) override;
    int port() const override;
    bool run(HttpHandler &handler) override;
    void stop() override;

private:
    class Impl;
    std::unique_ptr<Impl> impl;
};

#endif // HTTPLIBSERVER_H
