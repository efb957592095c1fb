// The synchronous path in steady state, with the real network check, and init() and
// teardown with idle workers, each against the bare Qt calls they are made of.
//
// Synchronous floor: QNetworkInterface::allInterfaces() and the system online query (Qt 5's
// QNetworkConfigurationManager::isOnline(), Qt 6's QNetworkInformation), then what the path
// does with the report: both dealers' payload building alone on the host thread when the
// plugin delivers directly here, else one copy and two posts. Init floor: the two settings reads
// init() makes and two objects moved to two started threads. Teardown floor: those two threads,
// idle, quit and waited for, then deleted with their objects.

#include "benchfixtures.h"
#include "benchpairs.h"
#include "benchpayload.h"
#include "benchprogress.h"
#include "benchrecords.h"
#include "benchtransport.h"
#include "kivplugin.h"
#include "networkcheck.h"
#include "settingsstore.h"

#include <QNetworkInterface>
#include <QSettings>

#include <thread>

namespace {

constexpr int lifecyclesPerRound = 20;

// Whether a synchronous report is delivered on the host thread on this machine.
bool deliversDirectly()
{
    static const bool direct = [] {
        const std::uint64_t before = BenchTransport::hostThreadSends();
        Bench::sharedPlugin()->dataReport(Bench::typicalRecord(), true);
        const bool onHost = BenchTransport::hostThreadSends() > before;
        if (!onHost)
            Bench::waitUntil([] { return Bench::pluginHandled() > 0; });
        return onHost;
    }();
    return direct;
}

void idle()
{
    // Long enough for a worker that has just finished to be back waiting for events.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void registerSync()
{
    const KivBag record = Bench::typicalRecord();
    const KivBag completed = KivRecords::completed(record, Bench::defaults());
    const bool direct = deliversDirectly();
    Bench::registerPair(
        direct ? "sync/direct" : "sync/queued",
        [completed, direct](benchmark::State &state) {
            Bench::SinkPair *sinks = Bench::sharedSinks();
            DocumentBuilder documents;
            for (auto _ : state) {
                const quint64 before = sinks->handled();
                const auto start = std::chrono::steady_clock::now();
                const QList<QNetworkInterface> adapters = QNetworkInterface::allInterfaces();
                benchmark::DoNotOptimize(adapters.size());
                benchmark::DoNotOptimize(KivNetwork::systemOnline());
                if (direct) {
                    Bench::Payload::google(completed);
                    benchmark::DoNotOptimize(Bench::Payload::json(completed, documents));
                } else {
                    sinks->post(completed);
                }
                state.SetIterationTime(Bench::secondsSince(start));
                if (!direct)
                    Bench::waitUntil([&] { return sinks->handled() > before; });
            }
        },
        [record, direct](benchmark::State &state) {
            KivInterface *host = Bench::sharedPlugin();
            for (auto _ : state) {
                const quint64 before = Bench::pluginHandled();
                const auto start = std::chrono::steady_clock::now();
                host->dataReport(record, true);
                state.SetIterationTime(Bench::secondsSince(start));
                if (!direct)
                    Bench::waitUntil([&] { return Bench::pluginHandled() > before; });
            }
        },
        [](benchmark::internal::Benchmark *b) {
            b->UseManualTime()->Iterations(400)->Unit(benchmark::kMicrosecond);
        });
}

void registerLifecycle()
{
    const auto configure = [](benchmark::internal::Benchmark *b) {
        b->UseManualTime()->Iterations(lifecyclesPerRound)->Unit(benchmark::kMillisecond);
    };
    const KivBag record = Bench::typicalRecord();
    const KivBag completed = KivRecords::completed(record, Bench::defaults());

    Bench::registerPair(
        "init",
        [](benchmark::State &state) {
            const QString name = Bench::defaults().productName;
            for (auto _ : state) {
                const auto start = std::chrono::steady_clock::now();
                benchmark::DoNotOptimize(
                    KivSettingsStore::open().value(KivSettingsStore::versionKey(name)));
                benchmark::DoNotOptimize(
                    KivSettingsStore::open().value(KivSettingsStore::dateKey(name)));
                auto *workers = new Bench::SinkPair;
                state.SetIterationTime(Bench::secondsSince(start));
                delete workers;
            }
        },
        [](benchmark::State &state) {
            const KivRecords::Defaults d = Bench::defaults();
            for (auto _ : state) {
                auto *plugin = new KivPlugin;
                const auto start = std::chrono::steady_clock::now();
                plugin->init(d.ga3Tid, d.ga4Tid, d.productName, d.productVersion,
                             Bench::installUrl(), Bench::updateUrl());
                state.SetIterationTime(Bench::secondsSince(start));
                delete plugin;
            }
        },
        configure);

    Bench::registerPair(
        "teardown",
        [completed](benchmark::State &state) {
            for (auto _ : state) {
                auto *workers = new Bench::SinkPair;
                workers->post(completed);
                Bench::waitUntil([&] { return workers->handled() > 0; });
                idle();
                const auto start = std::chrono::steady_clock::now();
                delete workers;
                state.SetIterationTime(Bench::secondsSince(start));
            }
        },
        [record](benchmark::State &state) {
            for (auto _ : state) {
                KivPlugin *plugin = Bench::newPlugin();
                const quint64 before = Bench::pluginHandled();
                plugin->dataReport(record, false);
                Bench::waitUntil([&] { return Bench::pluginHandled() > before; });
                idle();
                const auto start = std::chrono::steady_clock::now();
                delete plugin;
                state.SetIterationTime(Bench::secondsSince(start));
            }
        },
        configure);
}

void registerAll()
{
    registerSync();
    registerLifecycle();
}

} // namespace

int main(int argc, char **argv)
{
    return Bench::run(argc, argv, registerAll);
}
