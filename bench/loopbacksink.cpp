// The loopback server as a process of its own (LoopbackProcess starts it), so that its threads
// and its CPU time stay out of the process a benchmark measures. It inherits the listening
// socket (descriptor 3), the counts' shared memory (4) and a pipe from its parent (5), and
// serves until the parent closes the pipe or is gone.
//
//     loopbacksink [--threads=N] [--stall]

#include "loopbackserver.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    constexpr int listenerFd = 3;
    constexpr int countsFd = 4;
    constexpr int parentFd = 5;
    int threads = 4;
    LoopbackServer::Behaviour behaviour = LoopbackServer::Answer;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--threads=", 10) == 0)
            threads = std::atoi(argv[i] + 10);
        else if (std::strcmp(argv[i], "--stall") == 0)
            behaviour = LoopbackServer::Stall;
        else
            return 2;
    }
    void *shared =
        ::mmap(nullptr, sizeof(LoopbackCounts), PROT_READ | PROT_WRITE, MAP_SHARED, countsFd, 0);
    if (shared == MAP_FAILED)
        return 1;
    ::close(countsFd);
    {
        LoopbackServer server(listenerFd, static_cast<LoopbackCounts *>(shared), behaviour,
                              threads);
        if (!server.listening())
            return 1;
        char byte;
        while (::read(parentFd, &byte, 1) < 0 && errno == EINTR) { }
    }
    ::munmap(shared, sizeof(LoopbackCounts));
    return 0;
}
