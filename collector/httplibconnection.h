#ifndef HTTPLIBCONNECTION_H
#define HTTPLIBCONNECTION_H

// One connection's socket as cpp-httplib reads and writes it: buffered reads, each bounded by
// the read timeout and by the deadline of the request being read; writes kept until the
// answer is complete; the wait for the next keep-alive request, and the close that lets the
// client read its answer first.

#include "httpserver.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>

class HttplibConnection : public httplib::Stream
{
public:
    using Clock = std::chrono::steady_clock;

    HttplibConnection(int fd, const HttpServer::Options &options);

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char *ptr, size_t size) override;
    // Kept until the answer is complete or the next read, so that an answer's head and body
    // leave in one segment.
    ssize_t write(const char *ptr, size_t size) override;
    void get_remote_ip_and_port(std::string &ip, int &port) const override;
    void get_local_ip_and_port(std::string &ip, int &port) const override;
    socket_t socket() const override { return fd; }

    // Sends what write() kept; false when the client cannot take it.
    bool flush();

    // Waits for the next request's first byte, at most the keep-alive timeout, looking every
    // 100 ms whether the server is stopping (listener closed).
    bool awaitRequest(const std::atomic<socket_t> &listener);
    // A request begins: its deadline starts.
    void beginRequest();
    // The request's deadline ran out while it was read.
    bool timedOut() const { return expired; }
    // Something of an answer was written for the request.
    bool answered() const { return wrote; }
    // The 408 of a request whose head did not arrive in time; the connection closes after it.
    void answerTimeout();

    // After an answer whose request was not read to its end: no more requests, and what the
    // client still sends is read and dropped for a moment, so that its answer is not lost to
    // a reset.
    void closeAfterAnswer() { mustClose = true; }
    bool closing() const { return mustClose; }
    void lingerBeforeClose();

private:
    size_t buffered() const { return end - start; }
    int readWaitMs() const;
    bool fill();

    const int fd;
    const HttpServer::Options &options;
    std::string remoteIp;
    int remotePort = -1;
    std::string localIp;
    int localPort = -1;
    char buffer[16384];
    size_t start = 0;
    size_t end = 0;
    ssize_t lastRead = 0;
    Clock::time_point deadline = Clock::now();
    std::string output;
    bool failedWrite = false;
    bool expired = false;
    bool wrote = false;
    bool mustClose = false;
};

#endif // HTTPLIBCONNECTION_H
