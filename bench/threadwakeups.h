#ifndef THREADWAKEUPS_H
#define THREADWAKEUPS_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// How often another process's threads were woken, from /proc/<pid>/task: a thread that sleeps
// and is woken runs and sleeps again, one context switch (voluntary_ctxt_switches plus
// nonvoluntary_ctxt_switches) each time. The threads are told apart by their names.
class ThreadWakeups
{
public:
    // Whose thread it is. The transport's sender and the dealers carry names of their own
    // (ambervane-send, kiv-google, kiv-own); without them the sender has the name of the
    // thread that started it (the host's) and the dealers Qt's default, QThread.
    enum class Role { Host, Sender, GoogleDealer, OwnDealer, Dealer, Other };

    struct Thread
    {
        pid_t tid = 0;
        std::string name;
        std::uint64_t switches = 0;
        Role role = Role::Other;
    };

    // The process's threads now; empty when it is gone.
    static std::vector<Thread> sample(pid_t pid);
    static Role roleOf(pid_t tid, const std::string &name, pid_t pid, const std::string &hostName);
    static bool isKivs(Role role) { return role != Role::Host && role != Role::Other; }
    static const char *nameOf(Role role);

    // Switches per thread between two samples of one process: a thread that started meanwhile
    // counts whole; one that ended meanwhile is not seen.
    static std::vector<Thread> since(const std::vector<Thread> &before,
                                     const std::vector<Thread> &after);
    // The sum over the threads of each role.
    static std::map<Role, std::uint64_t> byRole(const std::vector<Thread> &threads);
};

#endif // THREADWAKEUPS_H
