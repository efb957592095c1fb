#ifndef LOADCLIENT_H
#define LOADCLIENT_H

#include <chrono>
#include <cstdint>
#include <string>

// Drives an HTTP server on 127.0.0.1 over several kept connections, each with a thread of its
// own and one request in flight, as fast as the server answers: how many requests a second the
// loopback server can take, its ceiling for the figures measured against it.
class LoadClient
{
public:
    struct Result
    {
        bool ok = false; // every connection was made and every answer came whole
        std::uint64_t requests = 0;
        double requestsPerSecond = 0;
    };

    // Sends request (a whole HTTP/1.1 request) again and again on each connection for about
    // duration, each time reading the loopback server's fixed answer back.
    static Result run(int port, const std::string &request, int connections,
                      std::chrono::milliseconds duration);
};

#endif // LOADCLIENT_H
