// Delivery through the real plugin and the real libAmbervane.so, as a deployment sends today
// (GA4 events over the Measurement Protocol, batched, and the own report over HTTP; GA3
// journalled), to a loopback server in a process of its own, each figure against a floor
// measured in the same run:
//
// * sink/ceiling: requests a second the loopback server answers over 8 kept connections, one
//   request in flight on each; it must be at least three times any rate measured against it.
// * delivery: 8,000 dataReport(record, false) until the server has every report and every
//   event: process CPU time (all threads, getrusage) per report, and reports a second. Floor:
//   a bare libcurl client posting the same requests (Measurement Protocol batches of 25
//   events, one report document each) as the sender does, one request at a time per lane
//   over one kept handle each, the two lanes side by side in one multi handle.
// * idle: wake-ups a second of the plugin's and the transport's threads over 30 s in three
//   idle host processes at once (IdleHost): URLs configured and nothing reported yet, every
//   report delivered, and reports waiting for a server that refuses connections; against the
//   tries the backoff allowed meanwhile in the last.
// * syncreport: dataReport(record, true) on the host thread, the first of a process (subject)
//   against a later one (floor, the median of 10); one process per measurement.

#include "bareclient.h"
#include "benchpairs.h"
#include "benchpayload.h"
#include "benchrecords.h"
#include "benchrunner.h"
#include "ga4batch.h"
#include "ga4delivery.h"
#include "ga4endpoint.h"
#include "ga4event.h"
#include "ga4query.h"
#include "idlehost.h"
#include "kivgoogledealer.h"
#include "kivplugin.h"
#include "loadclient.h"
#include "loopbackprocess.h"
#include "networkcheck.h"
#include "reportheaders.h"
#include "threadwakeups.h"
#include "transportplace.h"
#include "useragent.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QUrl>
#include <QUuid>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include <sys/resource.h>

namespace {

using namespace std::chrono_literals;

constexpr int reportsPerRound = 8000;
// Before each measured run: the outbox made, the lanes known, the connections up.
constexpr int warmReports = 50;
constexpr int ceilingConnections = 8;
constexpr auto ceilingDuration = 1000ms;
constexpr auto idleWindow = 30s;
constexpr int laterCalls = 10;

LoopbackProcess &sharedServer()
{
    static LoopbackProcess *server = nullptr;
    if (!server) {
        server = new LoopbackProcess(LoopbackServer::Answer, 4);
        Bench::beforeExit([] {
            delete server;
            server = nullptr;
        });
    }
    return *server;
}

// What the server has had so far.
struct Arrived
{
    explicit Arrived(const LoopbackCounts &counts)
        : reports(counts.requests(LoopbackCounts::Report))
        , measurementRequests(counts.requests(LoopbackCounts::Measurement))
        , events(counts.events())
        , requests(counts.requests())
        , reportBytes(counts.bytes(LoopbackCounts::Report))
        , measurementBytes(counts.bytes(LoopbackCounts::Measurement))
    { }

    std::uint64_t reports;
    std::uint64_t measurementRequests;
    std::uint64_t events;
    std::uint64_t requests;
    std::uint64_t reportBytes;
    std::uint64_t measurementBytes;
};

double cpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) {
        return double(t.tv_sec) + 1e-6 * t.tv_usec;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

QByteArray newId()
{
    return QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
}

// The requests the transport makes of that many typical reports, made as it makes them: the
// GA dealer's query read into events and put into requests of Ga4Batch::maxEvents, and the own
// dealer's document with the report headers.
std::vector<BareClient::Lane> deploymentRequests(int port, int reports)
{
    const KivBag completed = KivRecords::completed(Bench::typicalRecord(), Bench::defaults());
    const QByteArray base = TransportPlace::baseOf(port);
    const QByteArray clientId = newId();
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();

    const Ambervane::Ga4Query query =
        Ambervane::Ga4Query::parse(KivGoogleDealer::ga4Query(completed).toUtf8());
    BareClient::Lane measurement;
    measurement.url = Ambervane::Ga4Endpoint::requestUrl(QUrl::fromEncoded(base + "/mp/collect"),
                                                         query.measurementId,
                                                         QLatin1String(TransportPlace::apiSecret))
                          .toEncoded();
    for (int first = 0; first < reports; first += Ambervane::Ga4Batch::maxEvents) {
        QVector<Ambervane::Ga4Event> events;
        QVector<QByteArray> ids;
        for (int i = first; i < std::min(reports, first + Ambervane::Ga4Batch::maxEvents); ++i) {
            Ambervane::Ga4Session::Mark mark;
            mark.sessionId = nowMs / 1000;
            mark.engagementTimeMs = 1;
            mark.reportTimeMs = nowMs + i;
            events.append(Ambervane::Ga4Event::make(query, clientId, mark));
            ids.append(newId());
        }
        BareClient::Request request;
        request.body = Ambervane::Ga4Batch::body(events);
        request.headers.append("Content-Type: application/json");
        request.headers.append("Idempotency-Key: " + Ambervane::Ga4Delivery::requestKey(ids));
        request.headers.append("Expect:");
        measurement.requests.push_back(std::move(request));
    }

    DocumentBuilder documents;
    const QByteArray document = Bench::Payload::json(completed, documents);
    const QByteArray madeAt = QByteArray(Ambervane::ReportHeaders::madeAt) + ": "
        + Ambervane::ReportHeaders::madeAtValue(nowMs * 1000);
    const QByteArray client = QByteArray(Ambervane::ReportHeaders::clientId) + ": " + clientId;
    BareClient::Lane report;
    report.url = base + "/report";
    for (int i = 0; i < reports; ++i) {
        BareClient::Request request;
        request.body = document;
        request.headers.append("Content-Type: application/json");
        request.headers.append("Idempotency-Key: " + newId());
        request.headers.append("Expect:");
        request.headers.append(madeAt);
        request.headers.append(client);
        report.requests.push_back(std::move(request));
    }
    std::vector<BareClient::Lane> lanes;
    lanes.push_back(std::move(measurement));
    lanes.push_back(std::move(report));
    return lanes;
}

// One report request as libcurl writes it for the sender, for the server's ceiling.
std::string ceilingRequest(int port)
{
    const std::vector<BareClient::Lane> lanes = deploymentRequests(port, 1);
    const QByteArray body = lanes[1].requests[0].body;
    QByteArray head = "POST /report HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
        + "\r\nUser-Agent: " + Ambervane::UserAgent::text() + "\r\nAccept: */*\r\n";
    for (curl_slist *header = lanes[1].requests[0].headers.get(); header; header = header->next) {
        if (std::strcmp(header->data, "Expect:") != 0)
            head += QByteArray(header->data) + "\r\n";
    }
    head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    return (head + body).toStdString();
}

void noteDelivery(benchmark::State &state, const Arrived &before, const Arrived &after, double cpu,
                  double wall)
{
    state.SetIterationTime(wall);
    const auto perRequest = [](std::uint64_t bytes, std::uint64_t requests) {
        return requests ? double(bytes) / double(requests) : 0.0;
    };
    const std::uint64_t measurement = after.measurementRequests - before.measurementRequests;
    state.counters["cpu_us_per_report"] = 1e6 * cpu / reportsPerRound;
    state.counters["cpu_cores"] = cpu / wall;
    state.counters["requests_per_second"] = double(after.requests - before.requests) / wall;
    state.counters["mp_requests"] = double(measurement);
    state.counters["events_per_mp_request"] =
        measurement ? double(after.events - before.events) / double(measurement) : 0.0;
    state.counters["mp_bytes_per_request"] =
        perRequest(after.measurementBytes - before.measurementBytes, measurement);
    state.counters["report_bytes_per_request"] =
        perRequest(after.reportBytes - before.reportBytes, after.reports - before.reports);
}

void sinkCeiling(benchmark::State &state)
{
    LoopbackProcess &server = sharedServer();
    const std::string request = ceilingRequest(server.port());
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const LoadClient::Result result =
            LoadClient::run(server.port(), request, ceilingConnections, ceilingDuration);
        state.SetIterationTime(Bench::secondsSince(start));
        state.counters["requests_per_second"] = result.requestsPerSecond;
        if (!result.ok)
            state.SkipWithError("the loopback server did not answer every request");
    }
}

void deliveryFloor(benchmark::State &state)
{
    LoopbackProcess &server = sharedServer();
    BareClient client;
    const std::vector<BareClient::Lane> lanes = deploymentRequests(server.port(), reportsPerRound);
    if (!client.run(deploymentRequests(server.port(), warmReports))) {
        state.SkipWithError("the bare client could not post");
        return;
    }
    for (auto _ : state) {
        const Arrived before(server.counts());
        const double cpuBefore = cpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        const bool ok = client.run(lanes);
        const double wall = Bench::secondsSince(start);
        const double cpu = cpuSeconds() - cpuBefore;
        noteDelivery(state, before, Arrived(server.counts()), cpu, wall);
        if (!ok)
            state.SkipWithError("a request failed");
    }
    state.SetItemsProcessed(state.iterations() * reportsPerRound);
}

bool allArrived(const LoopbackProcess &server, const Arrived &since, int reports, int timeoutMs)
{
    return Bench::waitUntil(
        [&] {
            const LoopbackCounts &counts = server.counts();
            return counts.requests(LoopbackCounts::Report) >= since.reports + reports
                && counts.events() >= since.events + reports;
        },
        timeoutMs, 1ms);
}

void deliverySubject(benchmark::State &state)
{
    LoopbackProcess &server = sharedServer();
    const KivBag record = Bench::typicalRecord();
    for (auto _ : state) {
        const TransportPlace place(TransportPlace::Urls::Deployment, server.port());
        std::unique_ptr<KivPlugin> plugin(Bench::newPlugin());
        const Arrived warm(server.counts());
        for (int i = 0; i < warmReports; ++i)
            plugin->dataReport(record, false);
        if (!allArrived(server, warm, warmReports, 30000)) {
            state.SkipWithError("the warm-up reports did not arrive");
            break;
        }
        std::this_thread::sleep_for(50ms);

        const Arrived before(server.counts());
        const qint64 storedBefore = place.stored();
        const double cpuBefore = cpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < reportsPerRound; ++i)
            plugin->dataReport(record, false);
        const bool all = allArrived(server, before, reportsPerRound, 180000);
        const double wall = Bench::secondsSince(start);
        const double cpu = cpuSeconds() - cpuBefore;
        noteDelivery(state, before, Arrived(server.counts()), cpu, wall);
        plugin.reset();
        // A send that finds the outbox busy past its wait posts at once instead of storing.
        state.counters["stored_per_report"] =
            double(place.stored() - storedBefore) / reportsPerRound;
        if (!all) {
            state.SkipWithError("reports went missing");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * reportsPerRound);
}

// Tries made so far by the lanes of an outbox: each lane tries its oldest entry (or batch)
// only, so its tries are the highest attempts of its entries.
qint64 triesIn(const QString &outbox)
{
    sqlite3 *db = nullptr;
    qint64 tries = -1;
    const QByteArray name = QFile::encodeName(outbox);
    if (sqlite3_open_v2(name.constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *read = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT coalesce(sum(tries), 0) FROM (SELECT max(attempts) AS "
                               "tries FROM entries GROUP BY application, operation, url)",
                               -1, &read, nullptr)
                == SQLITE_OK
            && sqlite3_step(read) == SQLITE_ROW)
            tries = sqlite3_column_int64(read, 0);
        sqlite3_finalize(read);
    }
    sqlite3_close(db);
    return tries;
}

struct IdleChild
{
    IdleHost::Case which;
    std::unique_ptr<QProcess> process;
    QString outbox;
    std::vector<ThreadWakeups::Thread> before;
    qint64 triesBefore = 0;
};

bool startIdleChild(IdleChild &child)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Settings of its own, not this process's.
    environment.remove(QStringLiteral("KIV_TEST_USER_FOLDER"));
    child.process = std::make_unique<QProcess>();
    child.process->setProcessEnvironment(environment);
    child.process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.process->start(QCoreApplication::applicationFilePath(),
                         {QLatin1String(IdleHost::argument) + IdleHost::nameOf(child.which)});
    return child.process->waitForStarted(10000);
}

bool awaitReady(IdleChild &child)
{
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!child.process->canReadLine()) {
        if (child.process->state() != QProcess::Running || std::chrono::steady_clock::now() > until)
            return false;
        child.process->waitForReadyRead(1000);
    }
    const QByteArray line = child.process->readLine().trimmed();
    if (!line.startsWith("ready "))
        return false;
    child.outbox = QFile::decodeName(line.mid(6));
    return true;
}

void idle(benchmark::State &state)
{
    for (auto _ : state) {
        std::vector<IdleChild> children;
        for (IdleHost::Case which :
             {IdleHost::Case::Fresh, IdleHost::Case::Delivered, IdleHost::Case::ServerDown})
            children.push_back({which, nullptr, {}, {}, 0});
        bool ok = true;
        for (IdleChild &child : children)
            ok = startIdleChild(child) && ok;
        for (IdleChild &child : children)
            ok = ok && awaitReady(child);
        const auto start = std::chrono::steady_clock::now();
        for (IdleChild &child : children) {
            if (!ok)
                break;
            child.before = ThreadWakeups::sample(pid_t(child.process->processId()));
            child.triesBefore = triesIn(child.outbox);
        }
        if (ok)
            std::this_thread::sleep_for(idleWindow);
        const double seconds = Bench::secondsSince(start);
        state.SetIterationTime(seconds);
        for (IdleChild &child : children) {
            if (!ok)
                break;
            const std::vector<ThreadWakeups::Thread> woken = ThreadWakeups::since(
                child.before, ThreadWakeups::sample(pid_t(child.process->processId())));
            const std::string name = IdleHost::nameOf(child.which).toStdString();
            std::uint64_t kivs = 0;
            int kivThreads = 0;
            for (const ThreadWakeups::Thread &thread : woken) {
                std::printf("idle %s: thread %d \"%s\" (%s): %llu switches\n", name.c_str(),
                            int(thread.tid), thread.name.c_str(),
                            ThreadWakeups::nameOf(thread.role),
                            static_cast<unsigned long long>(thread.switches));
                if (ThreadWakeups::isKivs(thread.role)) {
                    kivs += thread.switches;
                    ++kivThreads;
                }
            }
            const auto roles = ThreadWakeups::byRole(woken);
            const auto perSecond = [&](ThreadWakeups::Role role) {
                const auto found = roles.find(role);
                return found == roles.end() ? 0.0 : double(found->second) / seconds;
            };
            state.counters[name + "_wakeups_per_s"] = double(kivs) / seconds;
            state.counters[name + "_kiv_threads"] = kivThreads;
            state.counters[name + "_sender_per_s"] = perSecond(ThreadWakeups::Role::Sender);
            state.counters[name + "_dealers_per_s"] = perSecond(ThreadWakeups::Role::Dealer)
                + perSecond(ThreadWakeups::Role::GoogleDealer)
                + perSecond(ThreadWakeups::Role::OwnDealer);
            state.counters[name + "_host_per_s"] = perSecond(ThreadWakeups::Role::Host);
            state.counters[name + "_other_per_s"] = perSecond(ThreadWakeups::Role::Other);
            if (child.which == IdleHost::Case::ServerDown) {
                const qint64 tries = triesIn(child.outbox) - child.triesBefore;
                state.counters["down_tries"] = double(tries);
                state.counters["down_tries_per_s"] = double(tries) / seconds;
            }
        }
        std::fflush(stdout);
        for (IdleChild &child : children) {
            if (!child.process)
                continue;
            child.process->closeWriteChannel();
            if (!child.process->waitForFinished(10000))
                child.process->kill();
        }
        if (!ok)
            state.SkipWithError("an idle host could not be set up");
    }
}

// One synchronous report on the host thread; whether it went directly (adapter up, online),
// as the plugin decides it.
double syncReport(KivPlugin &plugin, const KivBag &record, benchmark::State &state)
{
    const auto start = std::chrono::steady_clock::now();
    plugin.dataReport(record, true);
    const double seconds = Bench::secondsSince(start);
    state.counters["direct"] = isnetfaceup() && KivNetwork::queries().online();
    return seconds;
}

void syncReports(benchmark::State &state, bool first)
{
    LoopbackProcess &server = sharedServer();
    const TransportPlace place(TransportPlace::Urls::Deployment, server.port());
    std::unique_ptr<KivPlugin> plugin(Bench::newPlugin());
    const KivBag record = Bench::typicalRecord();
    std::this_thread::sleep_for(200ms);
    const auto delivered = [&](const Arrived &since) {
        return allArrived(server, since, 1, 10000);
    };
    for (auto _ : state) {
        if (first) {
            state.SetIterationTime(syncReport(*plugin, record, state));
            continue;
        }
        // After the first one, each delivered before the next: the sender idle again.
        Arrived since(server.counts());
        syncReport(*plugin, record, state);
        std::vector<double> later;
        for (int i = 0; i < laterCalls; ++i) {
            if (!delivered(since))
                break;
            std::this_thread::sleep_for(2ms);
            since = Arrived(server.counts());
            later.push_back(syncReport(*plugin, record, state));
        }
        if (int(later.size()) < laterCalls) {
            state.SkipWithError("a synchronous report did not arrive");
            break;
        }
        std::nth_element(later.begin(), later.begin() + laterCalls / 2, later.end());
        state.SetIterationTime(later[laterCalls / 2]);
    }
}

void registerAll()
{
    for (int round = 0; round < Bench::rounds(); ++round)
        benchmark::RegisterBenchmark(("sink/ceiling/single/round:" + std::to_string(round)).c_str(),
                                     sinkCeiling)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    Bench::registerPair("delivery", deliveryFloor, deliverySubject,
                        [](benchmark::internal::Benchmark *b) {
                            b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
                        });
    benchmark::RegisterBenchmark("idle/single", idle)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("syncreport/subject",
                                 [](benchmark::State &state) { syncReports(state, true); })
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("syncreport/floor",
                                 [](benchmark::State &state) { syncReports(state, false); })
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("no_proxy", "127.0.0.1");
    const std::size_t length = std::strlen(IdleHost::argument);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], IdleHost::argument, length) == 0)
            return IdleHost::run(QString::fromLatin1(argv[i] + length), 1, argv);
    }
    return Bench::runBenchmarks(argc, argv, Bench::Application::Gui, registerAll);
}
