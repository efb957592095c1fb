#ifndef BENCHTRANSPORT_H
#define BENCHTRANSPORT_H

// The benchmarks' build of libAmbervane.so: every send answers 0 at once and only counts, so
// that what is measured is the plugin and not the transport. Counters are relaxed atomics,
// read by the host thread to know when the workers have caught up.
//
// While "hold" is on, every send (and every floor sink that calls waitWhileHeld()) waits
// until it is turned off, so the workers stop taking reports out of their queues.

#include <cstdint>

namespace BenchTransport {

std::uint64_t ga3Events();
std::uint64_t reportJsons();
std::uint64_t ga4Hits();
// Sends made on a thread that called markHostThread(): the synchronous path.
std::uint64_t hostThreadSends();
void markHostThread();

void setHold(bool on);
// Threads waiting in a held send or in waitWhileHeld() now.
int heldCount();
void waitWhileHeld();

} // namespace BenchTransport

#endif // BENCHTRANSPORT_H
