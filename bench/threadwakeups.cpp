// Reading the threads' names and context switches from /proc.
#include "threadwakeups.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>

namespace {

std::string firstLine(const std::string &path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

std::uint64_t switchesIn(const std::string &statusPath)
{
    std::ifstream file(statusPath);
    std::string line;
    std::uint64_t sum = 0;
    while (std::getline(file, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0
            || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            sum += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
    return sum;
}

} // namespace

std::vector<ThreadWakeups::Thread> ThreadWakeups::sample(pid_t pid)
{
    std::vector<Thread> threads;
    const std::string folder = "/proc/" + std::to_string(pid) + "/task";
    const std::string hostName = firstLine("/proc/" + std::to_string(pid) + "/comm");
    DIR *tasks = ::opendir(folder.c_str());
    if (!tasks)
        return threads;
    while (dirent *entry = ::readdir(tasks)) {
        const pid_t tid = pid_t(std::atoi(entry->d_name));
        if (tid <= 0)
            continue;
        Thread thread;
        thread.tid = tid;
        const std::string base = folder + "/" + entry->d_name;
        thread.name = firstLine(base + "/comm");
        thread.switches = switchesIn(base + "/status");
        thread.role = roleOf(tid, thread.name, pid, hostName);
        threads.push_back(thread);
    }
    ::closedir(tasks);
    return threads;
}

ThreadWakeups::Role ThreadWakeups::roleOf(pid_t tid, const std::string &name, pid_t pid,
                                          const std::string &hostName)
{
    if (tid == pid)
        return Role::Host;
    if (name == "ambervane-send")
        return Role::Sender;
    if (name == "kiv-google")
        return Role::GoogleDealer;
    if (name == "kiv-own")
        return Role::OwnDealer;
    if (name == "QThread")
        return Role::Dealer;
    // A std::thread has the name of the thread that made it: in a host that names no threads
    // of its own, only the transport's sender.
    if (name == hostName)
        return Role::Sender;
    return Role::Other;
}

const char *ThreadWakeups::nameOf(Role role)
{
    switch (role) {
    case Role::Host:
        return "host";
    case Role::Sender:
        return "sender";
    case Role::GoogleDealer:
        return "GA dealer";
    case Role::OwnDealer:
        return "own dealer";
    case Role::Dealer:
        return "dealer (unnamed)";
    case Role::Other:
        break;
    }
    return "other";
}

std::vector<ThreadWakeups::Thread> ThreadWakeups::since(const std::vector<Thread> &before,
                                                        const std::vector<Thread> &after)
{
    std::vector<Thread> delta;
    for (const Thread &now : after) {
        Thread changed = now;
        for (const Thread &then : before) {
            if (then.tid == now.tid) {
                changed.switches = now.switches >= then.switches ? now.switches - then.switches : 0;
                break;
            }
        }
        delta.push_back(changed);
    }
    return delta;
}

std::map<ThreadWakeups::Role, std::uint64_t>
ThreadWakeups::byRole(const std::vector<Thread> &threads)
{
    std::map<Role, std::uint64_t> sums;
    for (const Thread &thread : threads)
        sums[thread.role] += thread.switches;
    return sums;
}
