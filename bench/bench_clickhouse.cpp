// The collector on ClickHouse, each figure against a floor measured in the same run:
//
// * clickhouse/ingest: reports a second posted over HTTP by four clients (64 keep-alive
//   connections each, two clients to each collector) to two kivcollect processes in front of
//   a two-shard cluster on this machine (scripts/cluster), each answering once the insert
//   holding its row is written to its shard, inserting every 100 ms. Floor: a bare batched
//   JSONEachRow insert of the same rows (10,000 a request, as the collector's largest batch)
//   into the same Distributed table with libcurl.
// * clickhouse/api10m/<question>: the overview, versions and retention answers for 90 days
//   over 10,000,000 events (200,000 installations) on the two-shard cluster, asked of the
//   engine as the API asks it. Floor: the same answer over 1,000,000 events (20,000
//   installations) on SQLite, the bench corpus the collector benchmark uses.
// * clickhouse/growth/<question>: the same answers on ClickHouse over 10,000,000 events
//   against 1,000,000 (same spread, a tenth of the installations): how the time grows.
//
// The ClickHouse rows are made inside ClickHouse (INSERT ... SELECT from numbers()), so that
// filling takes seconds; the SQLite rows with the bench corpus.

#include "benchpairs.h"
#include "benchrunner.h"
#include "clickhouseeventstore.h"
#include "clickhouseschema.h"
#include "collectorcorpus.h"
#include "questioncatalog.h"
#include "reportload.h"
#include "sqliteeventstore.h"
#include "sqliteschema.h"
#include "utctime.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <curl/curl.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <thread>

#ifndef KIV_CLUSTER_SCRIPT
#    error "KIV_CLUSTER_SCRIPT must name scripts/cluster"
#endif

namespace {

constexpr int days = 90;
constexpr int answersPerRound = 3;

// The cluster and its two collectors, started once, stopped at exit.
struct Cluster
{
    // Given to the script as its working folder for both start and stop, so it must exist until
    // stop() has returned.
    QTemporaryDir dir;
    bool ok = false;
    QByteArray server; // the first shard
    QList<QByteArray> shards;
    QList<int> collectorPorts;
    QByteArray password;
    qint64 today = 0;

    // Starts the cluster on the first call. A failed start is not tried again: ok stays false and
    // the benchmarks that need the cluster skip themselves. The object is held by pointer and
    // taken down by the exit hook, which stops the cluster first, since deleting the object also
    // removes the folder the script works in.
    static Cluster &get()
    {
        static Cluster *cluster = [] {
            auto *made = new Cluster;
            made->start();
            Bench::beforeExit([made] {
                made->stop();
                delete made;
            });
            return made;
        }();
        return *cluster;
    }

    void start()
    {
        today = UtcTime::dayOf(QDateTime::currentMSecsSinceEpoch());
        QProcess script;
        script.setProcessChannelMode(QProcess::MergedChannels);
        script.start(KIV_CLUSTER_SCRIPT,
                     {"start", dir.path(), "--shards", "2", "--collectors", "2", "--kivcollect",
                      KIVCOLLECT_FILE, "--insert-interval", "100"});
        // Starting two shards and two collectors may take long, so the script gets up to three
        // minutes.
        script.waitForFinished(180000);
        const QByteArray out = script.readAll();
        if (script.exitCode() != 0) {
            std::fprintf(stderr, "scripts/cluster: %s\n", out.constData());
            return;
        }
        // The script reports its addresses as lines of its output, each a name, "=" and a list
        // separated by spaces. The offsets 11 and 15 are the lengths of the two prefixes, "="
        // included.
        for (const QByteArray &line : out.split('\n')) {
            if (line.startsWith("SHARD_URLS="))
                shards = line.mid(11).split(' ');
            if (line.startsWith("COLLECTOR_URLS=")) {
                // The port is what follows the last colon, so the colon after the URL's scheme
                // does no harm: an entry ending in ":8101" gives 8101.
                for (const QByteArray &url : line.mid(15).split(' '))
                    collectorPorts.append(url.mid(url.lastIndexOf(':') + 1).toInt());
            }
        }
        // The script leaves the password in a file of its folder; trimming takes off a line end,
        // which would otherwise become part of the credentials.
        QFile secret(dir.filePath("password"));
        secret.open(QIODevice::ReadOnly);
        password = secret.readAll().trimmed();
        // value(0) gives an empty address when no shard was reported, where indexing would assert;
        // the test below then leaves ok false.
        server = shards.value(0);
        // Exactly two of each are required: ingestSubject() indexes both collector ports without
        // looking at the size of the list.
        ok = shards.size() == 2 && collectorPorts.size() == 2;
    }

    void stop() { QProcess::execute(KIV_CLUSTER_SCRIPT, {"stop", dir.path()}); }

    // What a store needs to work on one database of the cluster. Connections go to the first
    // shard, while the whole list of shards is passed along; the limit of 600000 ms, ten minutes,
    // leaves room for slow statements over ten million rows.
    ClickHouseEventStore::Options options(const QByteArray &database) const
    {
        ClickHouseEventStore::Options options;
        options.server = server;
        options.database = database;
        options.cluster = "kiv";
        options.shards = shards;
        options.credentials = {"kiv", password};
        options.queryTimeoutMs = 600000;
        return options;
    }

    // Sends one statement to the first shard and waits for it. Rows for an INSERT travel in the
    // body, apart from the statement; a statement that carries no data leaves the body empty. An
    // error is printed here, so callers need only the result.
    bool run(const QByteArray &statement, const QByteArray &body = QByteArray()) const
    {
        ClickHouseHttp http({"kiv", password});
        ClickHouseHttp::Request request;
        request.server = server;
        request.query = statement;
        request.body = body;
        request.settings = ClickHouseSchema::settings({"kiv", "kiv"});
        request.timeoutMs = 600000;
        QByteArray answer;
        const StoreError error = http.post(request, &answer);
        if (error.failed())
            std::fprintf(stderr, "%s\n", qPrintable(error.message));
        return !error.failed();
    }
};

// Times one round of reports from the first post to the last answer. The requests are made and
// divided before the clock starts, so the cost of generating them is not part of the figure.
void ingestSubject(benchmark::State &state)
{
    Cluster &cluster = Cluster::get();
    if (!cluster.ok) {
        state.SkipWithError("no cluster");
        return;
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (auto _ : state) {
        const std::vector<QByteArray> requests = ReportLoad::requests(ReportLoad::round(now));
        // Half to each collector, as a load balancer would spread them.
        const std::vector<QByteArray> first(requests.begin(),
                                            requests.begin() + ReportLoad::reportsPerRound / 2);
        const std::vector<QByteArray> second(requests.begin() + ReportLoad::reportsPerRound / 2,
                                             requests.end());
        std::map<int, int> one;
        std::map<int, int> two;
        const auto start = std::chrono::steady_clock::now();
        // The second half is posted from a thread of its own while this one posts the first, so
        // both collectors are under load together and the time runs until the slower half is done.
        // Only that thread writes two, and it is read after join().
        std::thread other([&] {
            two = ReportLoad::post(cluster.collectorPorts[1], second, ReportLoad::clients / 2,
                                   ReportLoad::connectionsPerClient);
        });
        one = ReportLoad::post(cluster.collectorPorts[0], first, ReportLoad::clients / 2,
                               ReportLoad::connectionsPerClient);
        other.join();
        state.SetIterationTime(Bench::secondsSince(start));
        // The maps are keyed by HTTP status, so a single key of 200 means that no report got
        // another answer. One 503 among them would add a second key and end the benchmark.
        if (one.size() != 1 || one.count(200) != 1 || two.size() != 1 || two.count(200) != 1) {
            state.SkipWithError("not every report was answered 200");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * ReportLoad::reportsPerRound);
}

// Inserts the rows that belong to the same kind of round without a collector in between. Making
// the rows is outside the timed part; turning them into JSON lines and sending them is inside.
void ingestFloor(benchmark::State &state)
{
    Cluster &cluster = Cluster::get();
    if (!cluster.ok || !cluster.run("CREATE DATABASE IF NOT EXISTS floor")) {
        state.SkipWithError("no cluster");
        return;
    }
    // The collector's own tables, in a database of the floor's.
    QString error;
    // Opened only for the tables it sets up; the returned store is dropped at once and the inserts
    // below go through Cluster::run().
    if (!ClickHouseEventStore::open(cluster.options("floor"), &error)) {
        state.SkipWithError("no floor tables");
        return;
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (auto _ : state) {
        const std::vector<EventRow> rows = CollectorCorpus::rows(ReportLoad::round(now), now);
        const auto start = std::chrono::steady_clock::now();
        bool ok = true;
        // Steps through the rows 10,000 at a time, the last request taking what is left: 25,000
        // rows would go as 10,000, 10,000 and 5,000. The first failed insert ends the loop.
        for (size_t from = 0; from < rows.size() && ok; from += 10000) {
            QByteArray lines;
            for (size_t i = from; i < std::min(rows.size(), from + 10000); ++i)
                ClickHouseSchema::appendRow(rows[i], &lines);
            ok = cluster.run("INSERT INTO floor.events FORMAT JSONEachRow", lines);
        }
        state.SetIterationTime(Bench::secondsSince(start));
        if (!ok) {
            state.SkipWithError("the floor's inserts failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * ReportLoad::reportsPerRound);
}

// Events made inside ClickHouse: `count` over 90 days up to today, `installations` of them.
bool fillDatabase(const Cluster &cluster, const QByteArray &database, qint64 count,
                  int installations)
{
    QString error;
    if (!ClickHouseEventStore::open(cluster.options(database), &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return false;
    }
    // The day lies back by a hash of the installation, 0 to 59, plus a hash of the row, 0 to 29.
    // The sum is at most 88, so each row falls within the 90 days that queryOf() asks for, which
    // reach back 89.
    const QByteArray today = ClickHouseSchema::dayLiteral(cluster.today);
    // The other columns follow from the row's number, so the same arguments make the same rows on
    // the same day. arrayElement() counts from 1, hence the "+ 1" after each remainder. Row 7 gets
    // version '1.1', category 'View' and action 'CoreFuncStart', is_new 1, and NULL for func_step
    // and entry.
    const QByteArray n = QByteArray::number(installations);
    // Each installation on days of its own: its first day, then every few days.
    const QByteArray select =
        "SELECT concat('k', toString(number)) AS key, NULL AS made_at, toInt64(0) AS received_at,"
        " toDate("
        + today + ") - toUInt16((intHash32(number % " + n
        + ") % 60)"
          " + (intHash32(number) % 30)) AS day, '"
        + QByteArray(CollectorCorpus::product)
        + "' AS product,"
          " arrayElement(['1.0', '1.1', '2.0'], number % 3 + 1) AS product_version,"
          " concat('installation-', toString(number % "
        + n
        + ")) AS installation,"
          " NULL AS cross_end_id, 'event' AS event_type,"
          " arrayElement(['File', 'Wizard', 'BigdataBasic', 'View'], number % 4 + 1) AS category,"
          " arrayElement(['Open', 'Next', 'CoreFuncStart', 'Zoom', 'Save'], number % 5 + 1)"
          " AS action, '[]' AS labels, NULL AS key_point,"
          " if(number % 4 = 1, toInt64(number % 5 + 1), NULL) AS func_step,"
          " if(number % 4 = 2, 'Export', NULL) AS core_func_name,"
          " toUInt8(number % 7 = 0) AS is_new, NULL AS is_login, NULL AS is_vip,"
          " if(number % 10 = 0, arrayElement(['icon', 'install', 'update'],"
          " number % 3 + 1), NULL) AS entry, 'PC' AS brand, 'PC' AS model, 'product' AS "
          "source_type,"
          " 'debian 12' AS os, '5.15.8' AS qt_version, toUInt8(0) AS has_account, NULL AS email,"
          " NULL AS phone FROM system.numbers LIMIT "
        + QByteArray::number(count);
    // ClickHouse matches the columns of an INSERT ... SELECT by position, not by alias, so the
    // SELECT has to keep the order of the table's columns. A column added to the schema needs its
    // place here too.
    return cluster.run("INSERT INTO " + database + ".events " + select);
}

// The stores the questions are asked of. A pointer stays null when its store could not be made,
// and answer() then skips the benchmark. Members are destroyed in reverse order, so the SQLite
// store closes before dir removes its file.
struct Stores
{
    std::unique_ptr<ClickHouseEventStore> tenMillion;
    std::unique_ptr<ClickHouseEventStore> oneMillion;
    QTemporaryDir dir;
    std::unique_ptr<SqliteEventStore> sqlite;

    static Stores &get() { return Bench::filledOnce<Stores>(); }

    void fill()
    {
        Cluster &cluster = Cluster::get();
        // Without the cluster the SQLite store is not made either, as no pair would have a subject
        // to compare it with.
        if (!cluster.ok)
            return;
        const auto started = std::chrono::steady_clock::now();
        // Both sizes come to 50 events an installation (10,000,000 / 200,000 and 1,000,000 /
        // 20,000), so growth is in the number of installations and not in the activity of each. If
        // either filling fails, both ClickHouse stores stay null.
        if (fillDatabase(cluster, "bench10m", 10000000, 200000)
            && fillDatabase(cluster, "bench1m", 1000000, 20000)) {
            QString error;
            tenMillion = ClickHouseEventStore::open(cluster.options("bench10m"), &error);
            oneMillion = ClickHouseEventStore::open(cluster.options("bench1m"), &error);
        }
        std::fprintf(stderr, "ClickHouse filled with 11,000,000 events in %.1f s\n",
                     Bench::secondsSince(started));
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const QString path = dir.filePath(QStringLiteral("events.sqlite"));
        SqliteEventStore::Options options;
        options.path = path;
        // The file is temporary and only read once it is filled, so commits need not survive a
        // power cut.
        options.fullSync = false;
        QString error;
        sqlite = SqliteEventStore::open(options, &error);
        if (!sqlite)
            return;
        // The corpus is written by path, not through the store opened above. Its 20,000
        // installations match those of bench1m.
        CollectorCorpus::fillSqlite(path, 1000000, days, 20000, now);
    }
};

// Both ends of the range count, hence days - 1: from today - 89 to today is 90 days.
QuestionQuery queryOf(Question question)
{
    const qint64 today = UtcTime::dayOf(QDateTime::currentMSecsSinceEpoch());
    QuestionQuery query;
    query.question = question;
    query.product = QLatin1String(CollectorCorpus::product);
    query.fromDay = today - (days - 1);
    query.toDay = today;
    return query;
}

// Shared by floors and subjects, so both sides of a pair are timed in the same way and differ only
// in the store. The clock covers ask() alone; the table is made fresh before it starts.
void answer(benchmark::State &state, EventStore *store, Question question)
{
    if (!store) {
        state.SkipWithError("no store");
        return;
    }
    const QuestionQuery query = queryOf(question);
    size_t rows = 0;
    for (auto _ : state) {
        ResultTable table;
        const auto start = std::chrono::steady_clock::now();
        const StoreError error = store->ask(query, &table);
        state.SetIterationTime(Bench::secondsSince(start));
        rows = size_t(table.rows.size());
        // An empty answer counts as a failure: the stores hold events for this product and range,
        // and a quick answer with no rows would pass for a good figure.
        if (error.failed() || rows == 0) {
            state.SkipWithError("the question was not answered");
            break;
        }
    }
    state.counters["rows"] = double(rows);
}

void registerAll()
{
    // Returns the function that configures a benchmark. Manual time makes the figure the seconds
    // given to SetIterationTime(), which keeps the preparation inside the loops out of it, and the
    // fixed count stops the library from choosing how often to repeat an expensive round.
    const auto manual = [](benchmark::TimeUnit unit, int iterations) {
        return [unit, iterations](benchmark::internal::Benchmark *b) {
            b->UseManualTime()->Iterations(iterations)->Unit(unit);
        };
    };
    Bench::registerPair("clickhouse/ingest", ingestFloor, ingestSubject,
                        manual(benchmark::kMillisecond, 1));
    // The functions run after this loop has ended, so they capture the question by value. They
    // call Stores::get() themselves, which puts off the filling until a benchmark needs it; a run
    // that selects only the ingest pair does not pay for it.
    for (const Question question : {Question::Overview, Question::Versions, Question::Retention}) {
        const std::string name = QuestionCatalog::of(question).name;
        Bench::registerPair(
            "clickhouse/api10m/" + name,
            [question](benchmark::State &state) {
                answer(state, Stores::get().sqlite.get(), question);
            },
            [question](benchmark::State &state) {
                answer(state, Stores::get().tenMillion.get(), question);
            },
            manual(benchmark::kMillisecond, answersPerRound));
        Bench::registerPair(
            "clickhouse/growth/" + name,
            [question](benchmark::State &state) {
                answer(state, Stores::get().oneMillion.get(), question);
            },
            [question](benchmark::State &state) {
                answer(state, Stores::get().tenMillion.get(), question);
            },
            manual(benchmark::kMillisecond, answersPerRound));
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Keeps libcurl from sending the requests for this machine through a proxy named in the
    // environment. It is set before any thread exists, since changing the environment beside a
    // reader is a race.
    qputenv("no_proxy", "127.0.0.1");
    // Done once while the process has a single thread; otherwise the first easy handle would do
    // it, perhaps on several client threads at the same moment.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return Bench::runBenchmarks(argc, argv, Bench::Application::Core, registerAll);
}
