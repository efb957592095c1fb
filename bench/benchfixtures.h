#ifndef BENCHFIXTURES_H
#define BENCHFIXTURES_H

// The plugins and floor threads of the benchmarks over the counting transport, and their run.

#include "benchrecords.h"
#include "benchsinkpair.h"

#include <functional>

class KivPlugin;

namespace Bench {

// Fixtures made on first use and kept for the whole run (the throughput makes its own every
// round instead).
KivPlugin *sharedPlugin();
SinkPair *sharedSinks();

// runBenchmarks() with the core application, the host thread marked for BenchTransport and
// its hold released after the benchmarks, before the fixtures go.
int run(int argc, char **argv, const std::function<void()> &registerAll);

} // namespace Bench

#endif // BENCHFIXTURES_H
