// End-to-end throughput: a full queue of reports (10,000, the most that may wait for a dealer)
// from the host until both dealers have handed
// every one to the transport, which answers at once. The floor posts as many bare copies to
// two worker threads whose invoked method does only its dealer's payload building (the
// dealers' own payload functions: the prescribed Qt calls and nothing around them), so the
// ratio is what the plugin's own machinery costs end to end.

#include "benchfixtures.h"
#include "benchpairs.h"
#include "benchprogress.h"
#include "benchrecords.h"
#include "benchtransport.h"
#include "kivdealer.h"
#include "kivplugin.h"

#include <QRandomGenerator>

#include <memory>

namespace {

// As many as may wait for each dealer: past that the plugin drops reports.
constexpr int reportsPerRound = Kivdealer::waitingLimit;

// Heap taken before a round's objects are made, of a size that differs from round to round.
class Spacer
{
public:
    Spacer()
        : bytes(std::make_unique<char[]>(QRandomGenerator::global()->bounded(64, 8192)))
    { }

private:
    std::unique_ptr<char[]> bytes;
};

template<class Report, class Handled>
void throughput(benchmark::State &state, Report report, Handled handled)
{
    for (auto _ : state) {
        const quint64 before = handled();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < reportsPerRound; ++i)
            report();
        const double posting = Bench::secondsSince(start);
        if (!Bench::waitUntil([&] { return handled() >= before + reportsPerRound; })) {
            state.SkipWithError("the workers did not finish");
            return;
        }
        state.SetIterationTime(Bench::secondsSince(start));
        state.counters["host_seconds"] = posting;
    }
    state.SetItemsProcessed(state.iterations() * reportsPerRound);
}

void registerAll()
{
    const auto configure = [](benchmark::internal::Benchmark *b) {
        b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    };
    const KivBag record = Bench::typicalRecord();
    const KivBag completed = KivRecords::completed(record, Bench::defaults());
    // Each round makes its threads and objects afresh, after a spacer of a random size: where
    // they land in the heap, and so which cache lines they share with what the other threads
    // write, then varies from round to round instead of favouring one side for a whole run.
    const auto floor = [completed](benchmark::State &state) {
        const Spacer spacer;
        Bench::SinkPair sinks;
        throughput(
            state, [&] { sinks.post(completed); }, [&sinks] { return sinks.handled(); });
    };
    const auto subject = [record](benchmark::State &state) {
        const Spacer spacer;
        const std::unique_ptr<KivPlugin> plugin(Bench::newPlugin());
        KivInterface *host = plugin.get();
        throughput(
            state, [&] { host->dataReport(record, false); }, Bench::pluginHandled);
    };
    // Not in the table: the first pass grows the heap to hold a full queue, which the rounds
    // after it then reuse.
    configure(benchmark::RegisterBenchmark("warmup/floor", floor));
    configure(benchmark::RegisterBenchmark("warmup/subject", subject));
    Bench::registerPair("throughput", floor, subject, configure);
}

} // namespace

int main(int argc, char **argv)
{
    return Bench::run(argc, argv, registerAll);
}
