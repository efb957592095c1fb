#include "benchtransport.h"

#include "exportobj.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

// Each counter on a cache line of its own: the two dealers count on different threads, and
// a line they both wrote would go back and forth between them on every send.
struct Counters
{
    alignas(64) std::atomic<std::uint64_t> ga3{0};
    alignas(64) std::atomic<std::uint64_t> json{0};
    alignas(64) std::atomic<std::uint64_t> ga4{0};
    alignas(64) std::atomic<std::uint64_t> host{0};
    // Read by every send; written only when the benchmark holds or releases the workers.
    alignas(64) std::atomic<bool> hold{false};
    alignas(64) std::atomic<int> held{0};
    std::mutex mutex;
    std::condition_variable released;
};

Counters &counters()
{
    // Never destroyed: a worker may still send while the process exits.
    static Counters *const c = new Counters;
    return *c;
}

thread_local bool onHostThread = false;

int answer(std::atomic<std::uint64_t> &counter)
{
    Counters &c = counters();
    BenchTransport::waitWhileHeld();
    if (onHostThread)
        c.host.fetch_add(1, std::memory_order_relaxed);
    // Counted last: a reader that sees the count knows this send is over.
    counter.fetch_add(1, std::memory_order_release);
    return 0;
}

class CountingExportObj final : public ExportObj
{
public:
    int reserved0() override { return 0; }
    int reserved1() override { return 0; }
    int reserved2() override { return 0; }
    int reserved3() override { return 0; }
    int reserved4() override { return 0; }
    int reserved5() override { return 0; }
    int reserved6() override { return 0; }
    int reserved7() override { return 0; }
    int reserved8() override { return 0; }
    int reserved9() override { return 0; }

    int sendGa3Event(const char *, const char *, const char *, const char *, const char *,
                     const char *, const char *) override
    {
        return answer(counters().ga3);
    }
    int sendReportJson(const char *) override { return answer(counters().json); }
    int sendGa4Hit(const char *) override { return answer(counters().ga4); }
};

} // namespace

ExportObj *CreateExportObj()
{
    return new CountingExportObj;
}

void DestroyExportObj(ExportObj *object)
{
    delete static_cast<CountingExportObj *>(object);
}

namespace BenchTransport {

std::uint64_t ga3Events()
{
    return counters().ga3.load(std::memory_order_acquire);
}

std::uint64_t reportJsons()
{
    return counters().json.load(std::memory_order_acquire);
}

std::uint64_t ga4Hits()
{
    return counters().ga4.load(std::memory_order_acquire);
}

std::uint64_t hostThreadSends()
{
    return counters().host.load(std::memory_order_relaxed);
}

void markHostThread()
{
    onHostThread = true;
}

void setHold(bool on)
{
    Counters &c = counters();
    {
        const std::lock_guard<std::mutex> lock(c.mutex);
        c.hold.store(on, std::memory_order_release);
    }
    if (!on)
        c.released.notify_all();
}

int heldCount()
{
    return counters().held.load(std::memory_order_acquire);
}

void waitWhileHeld()
{
    Counters &c = counters();
    // The usual case costs one load, no lock.
    if (!c.hold.load(std::memory_order_acquire))
        return;
    std::unique_lock<std::mutex> lock(c.mutex);
    if (!c.hold.load(std::memory_order_relaxed))
        return;
    c.held.fetch_add(1, std::memory_order_acq_rel);
    c.released.wait(lock, [&c] { return !c.hold.load(std::memory_order_relaxed); });
    c.held.fetch_sub(1, std::memory_order_acq_rel);
}

} // namespace BenchTransport
