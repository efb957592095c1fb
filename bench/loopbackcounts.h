#ifndef LOOPBACKCOUNTS_H
#define LOOPBACKCOUNTS_H

// What the loopback server counts, one slot per serving thread so that its threads never share
// a cache line: plain atomics without a constructor of their own, so the counts can live in
// memory shared between the server's process and the benchmark's (zero-filled is empty).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

struct LoopbackCounts
{
    // Where a request went: the Measurement Protocol's path, the own report's, or any other.
    enum Path { Measurement, Report, Other, PathCount };
    static constexpr int maxThreads = 16;

    struct alignas(64) Slot
    {
        std::atomic<std::uint64_t> requests[PathCount];
        std::atomic<std::uint64_t> bytes[PathCount]; // head and body
        std::atomic<std::uint64_t> events; // Measurement Protocol events in the bodies
    };
    Slot perThread[maxThreads];

    std::uint64_t requests(Path path) const
    {
        return sum([path](const Slot &slot) {
            return slot.requests[path].load(std::memory_order_acquire);
        });
    }
    std::uint64_t requests() const
    {
        return requests(Measurement) + requests(Report) + requests(Other);
    }
    std::uint64_t bytes(Path path) const
    {
        return sum(
            [path](const Slot &slot) { return slot.bytes[path].load(std::memory_order_relaxed); });
    }
    std::uint64_t events() const
    {
        return sum([](const Slot &slot) { return slot.events.load(std::memory_order_acquire); });
    }

    // The sum of one count over the threads.
    template<typename Count>
    std::uint64_t sum(Count count) const
    {
        std::uint64_t total = 0;
        for (const Slot &slot : perThread)
            total += count(slot);
        return total;
    }

    // The path of a request target ("/mp/collect?measurement_id=…", "/report").
    static Path pathOf(const char *target, std::size_t length)
    {
        std::size_t end = 0;
        while (end < length && target[end] != '?')
            ++end;
        const auto endsWith = [&](const char *suffix) {
            const std::size_t n = std::strlen(suffix);
            return end >= n && std::memcmp(target + end - n, suffix, n) == 0;
        };
        if (endsWith("/mp/collect"))
            return Measurement;
        if (endsWith("/report"))
            return Report;
        return Other;
    }
};

#endif // LOOPBACKCOUNTS_H
