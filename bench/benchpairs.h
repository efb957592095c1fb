#ifndef BENCHPAIRS_H
#define BENCHPAIRS_H

// How every figure is measured: rounds of a floor and its subject, registered in turn, for
// the table's medians. Shared by the benchmarks over the counting transport and those over the
// stand-in itself.

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <string>

namespace Bench {

inline double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Polls done() every poll; false once timeoutMs have passed without it.
bool waitUntil(const std::function<bool()> &done, int timeoutMs = 120000,
               std::chrono::microseconds poll = std::chrono::microseconds(50));

// Registers rounds of a floor and its subject, alternating which one runs first, as
// "<figure>/floor/round:<n>" and "<figure>/subject/round:<n>"; the table takes the medians.
using Configure = std::function<void(benchmark::internal::Benchmark *)>;
void registerPair(const std::string &figure, std::function<void(benchmark::State &)> floor,
                  std::function<void(benchmark::State &)> subject, const Configure &configure);

// The number of rounds, from --rounds=<n> (default 5).
int rounds();

// Takes --rounds=<n> out of the arguments, after benchmark::Initialize() has taken its own.
void takeRoundsArgument(int *argc, char **argv);

} // namespace Bench

#endif // BENCHPAIRS_H
