#ifndef LOOPBACKPROCESS_H
#define LOOPBACKPROCESS_H

#include "loopbackcounts.h"
#include "loopbackserver.h"

#include <sys/types.h>

// The loopback server in a child process (the loopbacksink executable beside this one), its
// counts in memory both processes see: a figure of this process's CPU time then holds none of
// the server's. The port listens from the constructor on; the child ends with this object.
class LoopbackProcess
{
public:
    explicit LoopbackProcess(LoopbackServer::Behaviour behaviour = LoopbackServer::Answer,
                             int threads = 4);
    ~LoopbackProcess();
    LoopbackProcess(const LoopbackProcess &) = delete;
    LoopbackProcess &operator=(const LoopbackProcess &) = delete;

    bool running() const { return child > 0; }
    int port() const { return boundPort; }
    // All zero when no child could be started.
    const LoopbackCounts &counts() const;

private:
    pid_t child = -1;
    int boundPort = 0;
    int parentEnd = -1; // closing it ends the child
    LoopbackCounts *shared = nullptr;
};

#endif // LOOPBACKPROCESS_H
