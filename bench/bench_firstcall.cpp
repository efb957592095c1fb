// The first synchronous report of a process, with the real network check: the first use of
// the system's network configuration is paid here. One measurement per process; the script
// runs "firstcall/floor" and "firstcall/subject" in fresh processes, alternately.
//
// Floor: the first QNetworkInterface::allInterfaces() and system online query of the process
// (Qt 5's QNetworkConfigurationManager::isOnline(), Qt 6's QNetworkInformation), then both dealers'
// payload building alone, as the direct path does it.

#include "benchsupport.h"
#include "benchtransport.h"
#include "kivplugin.h"
#include "networkcheck.h"

#include <QNetworkInterface>

namespace {

void registerAll()
{
    const auto configure = [](benchmark::internal::Benchmark *b) {
        b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    };
    const KivBag record = Bench::typicalRecord();
    const KivBag completed = KivRecords::completed(record, Bench::defaults());

    configure(benchmark::RegisterBenchmark("firstcall/floor", [completed](benchmark::State &state) {
        KivTessarineDealer::DocumentBuilder documents;
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            const QList<QNetworkInterface> adapters = QNetworkInterface::allInterfaces();
            benchmark::DoNotOptimize(adapters.size());
            const bool online = KivNetwork::systemOnline();
            Bench::Payload::google(completed);
            benchmark::DoNotOptimize(Bench::Payload::json(completed, documents));
            state.SetIterationTime(Bench::secondsSince(start));
            state.counters["online"] = online;
        }
    }));
    configure(benchmark::RegisterBenchmark("firstcall/subject", [record](benchmark::State &state) {
        KivInterface *host = Bench::sharedPlugin();
        for (auto _ : state) {
            const quint64 before = Bench::pluginHandled();
            const std::uint64_t onHost = BenchTransport::hostThreadSends();
            const auto start = std::chrono::steady_clock::now();
            host->dataReport(record, true);
            state.SetIterationTime(Bench::secondsSince(start));
            const bool direct = BenchTransport::hostThreadSends() > onHost;
            state.counters["direct"] = direct;
            Bench::waitUntil([&] { return Bench::pluginHandled() > before; });
        }
    }));
}

} // namespace

int main(int argc, char **argv)
{
    return Bench::run(argc, argv, registerAll);
}
