#ifndef LOOPBACKSERVER_H
#define LOOPBACKSERVER_H

#include "loopbackcounts.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

// An HTTP/1.1 server on 127.0.0.1 for the delivery figures, fast enough never to be what a
// figure measures: a few threads, each with an epoll set of kept connections (handed out in
// turn as they are accepted), read each request (head and Content-Length body) and answer
// "200" with an empty body at once, counting requests, bytes and Measurement Protocol events
// by path. Or it takes the requests and never answers.
class LoopbackServer
{
public:
    enum Behaviour { Answer, Stall };

    // On a listening socket of its own, counting into counts of its own.
    explicit LoopbackServer(Behaviour behaviour = Answer, int threads = 2);
    // On the listening socket given (taken over), counting into counts it does not own (memory
    // shared with another process).
    LoopbackServer(int listener, LoopbackCounts *counts, Behaviour behaviour, int threads);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    bool listening() const { return listener >= 0 && !workers.empty(); }
    int port() const { return boundPort; }
    const LoopbackCounts &counts() const { return *counted; }
    // Complete requests received so far, every path.
    std::uint64_t requests() const { return counted->requests(); }

    // The answer to every request.
    static const char answer[];
    static constexpr std::size_t answerSize = 38;

    // A non-blocking listening socket on 127.0.0.1 at a free port (in *port), or -1.
    static int listenOnLoopback(int *port);
    // A port nothing listens on at the moment.
    static int freePort();

private:
    struct Connection;
    struct Worker;

    void start(Behaviour behaviour, int threads);
    void serve(Worker &worker, int index);
    void acceptAll();
    // False when the connection is to be closed.
    bool readFrom(Connection &connection, LoopbackCounts::Slot &slot);

    Behaviour behaviour = Answer;
    int listener = -1;
    int boundPort = 0;
    int stopEvent = -1;
    std::unique_ptr<LoopbackCounts> ownCounts;
    LoopbackCounts *counted = nullptr;
    std::vector<std::unique_ptr<Worker>> workers;
    std::atomic<unsigned> nextWorker{0};
    std::mutex lock;
    std::set<Connection *> open; // guarded by lock
};

#endif // LOOPBACKSERVER_H
