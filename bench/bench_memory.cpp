// Peak memory per queued report: the workers are held inside a send, the host queues nearly as
// many reports as may wait (10,000), and the rise of VmHWM over VmRSS before them is divided by
// their number. The floor queues as many bare copies to two held worker threads.
//
// The record is the same each time, so its strings are shared with the host's copy and the
// figure is what the queue itself holds per report. Run one benchmark per process (the
// script does), so that no memory freed by an earlier one is reused.

#include "benchfixtures.h"
#include "benchpairs.h"
#include "benchprogress.h"
#include "benchrecords.h"
#include "benchtransport.h"
#include "kivdealer.h"
#include "kivplugin.h"
#include "processmemory.h"

namespace {

// The most that may wait for a dealer, less the one each held worker took from its queue.
constexpr int reportsQueued = Kivdealer::waitingLimit - 1;
// Each of the two workers waits in one report.
constexpr int heldWorkers = 2;

template<class Report, class Handled>
void queuedMemory(benchmark::State &state, Report report, Handled handled)
{
    for (auto _ : state) {
        // One report delivered first, so that the workers have made whatever they keep
        // (the dealers their transport and first-start state) before the baseline.
        const quint64 warm = handled();
        report();
        Bench::waitUntil([&] { return handled() > warm; });
        const quint64 before = handled();
        BenchTransport::setHold(true);
        report();
        if (!Bench::waitUntil([&] { return BenchTransport::heldCount() == heldWorkers; })) {
            state.SkipWithError("the workers were not held");
            BenchTransport::setHold(false);
            return;
        }
        const qint64 baseline = Bench::statusBytes("VmRSS");
        Bench::resetPeakMemory();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < reportsQueued; ++i)
            report();
        state.SetIterationTime(Bench::secondsSince(start));
        const qint64 peak = Bench::statusBytes("VmHWM");
        BenchTransport::setHold(false);
        state.counters["bytes_per_report"] = double(peak - baseline) / reportsQueued;
        state.counters["baseline_bytes"] = double(baseline);
        if (!Bench::waitUntil([&] { return handled() >= before + reportsQueued + 1; })) {
            state.SkipWithError("the workers did not finish");
            return;
        }
    }
}

void registerAll()
{
    const KivBag record = Bench::typicalRecord();
    const KivBag completed = KivRecords::completed(record, Bench::defaults());
    const auto configure = [](benchmark::internal::Benchmark *b) {
        b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    };
    configure(benchmark::RegisterBenchmark("memory/floor", [completed](benchmark::State &state) {
        Bench::SinkPair *sinks = Bench::sharedSinks();
        queuedMemory(
            state, [&] { sinks->post(completed); }, [sinks] { return sinks->handled(); });
    }));
    configure(benchmark::RegisterBenchmark("memory/subject", [record](benchmark::State &state) {
        KivInterface *host = Bench::sharedPlugin();
        queuedMemory(
            state, [&] { host->dataReport(record, false); }, Bench::pluginHandled);
    }));
}

} // namespace

int main(int argc, char **argv)
{
    return Bench::run(argc, argv, registerAll);
}
