// Starting the loopback server's process, sharing its counts, and ending it.
#include "loopbackprocess.h"

#include <chrono>
#include <csignal>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// The path of loopbacksink in this executable's own directory, whatever the working directory:
// /a/b/bench gives /a/b/loopbacksink. Empty when the link cannot be read.
std::string sinkExecutable()
{
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return {};
    // readlink() does not end the text with a null, so the length is passed along.
    std::string path(self, std::size_t(length));
    return path.substr(0, path.rfind('/') + 1) + "loopbacksink";
}

// Above the descriptors the child gets, so that no dup2 of the spawn is onto itself (which
// would keep its close-on-exec flag).
int movedUp(int fd)
{
    // Takes over fd: the original is closed even when the copy fails, so the caller only has the
    // returned descriptor to look after.
    if (fd < 0)
        return -1;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    ::close(fd);
    return moved;
}

} // namespace

// On each early return child stays -1, so running() is false, and the destructor releases whatever
// was already set.
LoopbackProcess::LoopbackProcess(LoopbackServer::Behaviour behaviour, int threads)
{
    const int memory = movedUp(::memfd_create("loopbackcounts", MFD_CLOEXEC));
    if (memory < 0 || ::ftruncate(memory, sizeof(LoopbackCounts)) != 0) {
        if (memory >= 0)
            ::close(memory);
        return;
    }
    void *mapped =
        ::mmap(nullptr, sizeof(LoopbackCounts), PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
    if (mapped == MAP_FAILED) {
        ::close(memory);
        return;
    }
    // The mapping outlives the descriptor, which is closed further down. ftruncate() filled the
    // memory with zeros, so the counts start empty.
    shared = new (mapped) LoopbackCounts();
    const int listener = movedUp(LoopbackServer::listenOnLoopback(&boundPort));
    int pipeEnds[2] = {-1, -1};
    if (listener < 0 || ::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        if (listener >= 0)
            ::close(listener);
        ::close(memory);
        return;
    }
    // The child gets the read end only. The write end keeps its close-on-exec flag; a copy of it
    // in the child would keep the pipe from ever reaching end of file.
    const int childEnd = movedUp(pipeEnds[0]);
    parentEnd = pipeEnds[1];

    const std::string executable = sinkExecutable();
    const std::string threadsArgument = "--threads=" + std::to_string(threads);
    std::string stallArgument = "--stall";
    // Holds bare pointers into the strings above, which therefore have to live until posix_spawn()
    // has returned.
    std::vector<char *> arguments{const_cast<char *>(executable.c_str()),
                                  const_cast<char *>(threadsArgument.c_str())};
    if (behaviour == LoopbackServer::Stall)
        arguments.push_back(stallArgument.data());
    arguments.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child finds the listener at 3, the counts at 4 and the pipe at 5, so these numbers must
    // match what loopbacksink expects. dup2 leaves the copies without close-on-exec, so they
    // survive the exec.
    posix_spawn_file_actions_adddup2(&actions, listener, 3);
    posix_spawn_file_actions_adddup2(&actions, memory, 4);
    posix_spawn_file_actions_adddup2(&actions, childEnd, 5);
    pid_t started = -1;
    if (!executable.empty()
        && ::posix_spawn(&started, executable.c_str(), &actions, nullptr, arguments.data(), environ)
            == 0)
        child = started;
    posix_spawn_file_actions_destroy(&actions);
    // The child holds its own copies; the port listens already, so connections made before
    // its threads run wait in the backlog.
    ::close(listener);
    ::close(memory);
    ::close(childEnd);
    // A port of 0 keeps callers from connecting to a listener that is gone.
    if (child <= 0)
        boundPort = 0;
}

const LoopbackCounts &LoopbackProcess::counts() const
{
    static const LoopbackCounts none{};
    return shared ? *shared : none;
}

LoopbackProcess::~LoopbackProcess()
{
    // Comes before the wait, since it is what tells the child to end; the other way round, each
    // run would last the full 3 seconds and end in SIGKILL.
    if (parentEnd >= 0)
        ::close(parentEnd);
    if (child > 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        // Returns 0 while the child still runs, and its id once it has ended, which also reaps it
        // so that no zombie stays.
        while (::waitpid(child, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                ::kill(child, SIGKILL);
                ::waitpid(child, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    if (shared)
        ::munmap(shared, sizeof(LoopbackCounts));
}
