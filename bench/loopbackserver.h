#ifndef LOOPBACKSERVER_H
#define LOOPBACKSERVER_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// An HTTP/1.1 server on 127.0.0.1 for the delivery figures: every request is answered 200 at
// once on a kept connection, one thread per connection, so that the server is never what a
// figure measures. Or it accepts connections and never answers.
class LoopbackServer
{
public:
    enum Behaviour { Answer, Stall };

    explicit LoopbackServer(Behaviour behaviour = Answer);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    bool listening() const { return listener >= 0; }
    int port() const { return boundPort; }
    // Complete requests received so far.
    std::uint64_t requests() const { return count.load(std::memory_order_acquire); }

    // A port nothing listens on at the moment.
    static int freePort();

private:
    void acceptLoop();
    void serve(int connection);

    const Behaviour behaviour;
    int listener = -1;
    int boundPort = 0;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> count{0};
    std::thread acceptor;
    std::mutex lock;
    std::vector<int> connections; // guarded by lock, like workers
    std::vector<std::thread> workers;
};

#endif // LOOPBACKSERVER_H
