/*
 * Registers figures as alternating rounds and polls for work done on other threads; the round
 * count is one shared variable read at registration, so takeRoundsArgument() has to run before
 * registerPair().
 */
#include "benchpairs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace Bench {

namespace {

int roundCount = 5;

} // namespace

void registerPair(const std::string &figure, std::function<void(benchmark::State &)> floor,
                  std::function<void(benchmark::State &)> subject, const Configure &configure)
{
    // Three rounds give floor, subject, subject, floor, floor, subject.
    for (int round = 0; round < roundCount; ++round) {
        const std::string suffix = "/round:" + std::to_string(round);
        auto add = [&](const char *role, const std::function<void(benchmark::State &)> &fn) {
            configure(benchmark::RegisterBenchmark((figure + "/" + role + suffix).c_str(), fn));
        };
        // Alternating the order cancels what running first or second does to a figure.
        if (round % 2 == 0) {
            add("floor", floor);
            add("subject", subject);
        } else {
            add("subject", subject);
            add("floor", floor);
        }
    }
}

bool waitUntil(const std::function<bool()> &done, int timeoutMs, std::chrono::microseconds poll)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Asked before the clock is read, so work already done counts even with a timeout of zero.
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

int rounds()
{
    return roundCount;
}

void takeRoundsArgument(int *argc, char **argv)
{
    // Closes the gaps in place: "bench --rounds=3 x" becomes "bench x" with a count of 2.
    int kept = 0;
    for (int i = 0; i < *argc; ++i) {
        // Nine is the length of "--rounds="; text that is no number makes atoi() return 0, which
        // becomes 1 round.
        if (std::strncmp(argv[i], "--rounds=", 9) == 0)
            roundCount = std::max(1, std::atoi(argv[i] + 9));
        else
            argv[kept++] = argv[i];
    }
    *argc = kept;
}

} // namespace Bench
