// What a queued report costs the host's thread: dataReport(), coreFuncFlag() and
// reportSpecial(), each against its floor: one copy of an equal record and two bare queued
// posts of it to two objects on two worker threads.
//
// Floor and subject post batches of 256 in turn, the order swapped every pair, and only the
// posting is timed. During a batch the workers are held inside its first report (the
// transport's hold; the floor's workers wait on it too), so what is timed is the host's own
// work and not how four busy threads share a machine with other jobs; between batches they
// are let go and catch up, so queues stay short. The floor's workers do the payload building
// of the dealers they stand in for. Each round reports the median per-report time of either
// side over its batches and the median ratio of the pairs.

#include "benchfixtures.h"
#include "benchpairs.h"
#include "benchprogress.h"
#include "benchrecords.h"
#include "benchtransport.h"
#include "kivplugin.h"

#include <algorithm>
#include <vector>

namespace {

constexpr int batchSize = 256;
constexpr int pairsPerRound = 60;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Seconds the host spent posting one batch, after which the workers have caught up.
template<class Report, class Handled>
double batch(Report report, Handled handled)
{
    const quint64 before = handled();
    BenchTransport::setHold(true);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < batchSize; ++i)
        report();
    const double elapsed = Bench::secondsSince(start);
    BenchTransport::setHold(false);
    if (!Bench::waitUntil([&] { return handled() >= before + batchSize; }))
        return -1;
    return elapsed;
}

template<class Report>
void paired(benchmark::State &state, const KivBag &floorRecord, Report report)
{
    Bench::SinkPair *sinks = Bench::sharedSinks();
    Bench::sharedPlugin();
    const auto floor = [&] {
        return batch([&] { sinks->post(floorRecord); }, [sinks] { return sinks->handled(); });
    };
    const auto subject = [&] {
        return batch(report, Bench::pluginHandled);
    };

    std::vector<double> floors, subjects, ratios;
    bool floorFirst = true;
    for (auto _ : state) {
        double f, s;
        if (floorFirst) {
            f = floor();
            s = subject();
        } else {
            s = subject();
            f = floor();
        }
        floorFirst = !floorFirst;
        if (f <= 0 || s <= 0) {
            state.SkipWithError("the workers did not catch up");
            return;
        }
        state.SetIterationTime(f + s);
        floors.push_back(f * 1e6 / batchSize);
        subjects.push_back(s * 1e6 / batchSize);
        ratios.push_back(s / f);
    }
    state.counters["floor_us"] = median(floors);
    state.counters["subject_us"] = median(subjects);
    state.counters["ratio"] = median(ratios);
}

KivInterface *host()
{
    return Bench::sharedPlugin();
}

void registerRounds(const std::string &figure, std::function<void(benchmark::State &)> fn)
{
    for (int round = 0; round < Bench::rounds(); ++round) {
        benchmark::RegisterBenchmark((figure + "/paired/round:" + std::to_string(round)).c_str(),
                                     fn)
            ->UseManualTime()
            ->Iterations(pairsPerRound)
            ->Unit(benchmark::kMillisecond);
    }
}

void registerAll()
{
    const KivRecords::Defaults defaults = Bench::defaults();

    const KivBag record = Bench::typicalRecord();
    const KivBag completed = KivRecords::completed(record, defaults);
    registerRounds("dataReport", [record, completed](benchmark::State &s) {
        paired(s, completed, [&record] { host()->dataReport(record, false); });
    });

    KivBag coreRecord = record;
    coreRecord.coreFuncName = QStringLiteral("Export");
    const KivBag coreReport = KivRecords::coreFunction(coreRecord, true, defaults);
    registerRounds("coreFuncFlag", [coreRecord, coreReport](benchmark::State &s) {
        paired(s, coreReport, [&coreRecord] { host()->coreFuncFlag(coreRecord, true); });
    });

    const QVariantMap map = Bench::specialMap();
    const KivBag special = KivRecords::fromMap(map);
    registerRounds("reportSpecial", [map, special](benchmark::State &s) {
        paired(s, special, [&map] { host()->reportSpecial(map); });
    });
}

} // namespace

int main(int argc, char **argv)
{
    return Bench::run(argc, argv, registerAll);
}
