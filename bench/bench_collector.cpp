// The collector, kivcollect's engine, each figure against a floor measured in the same run:
//
// * collector/ingest: reports a second posted over HTTP by four clients, each keeping several
//   keep-alive connections busy, to a collector on 127.0.0.1 that answers each only once its
//   row is committed (synchronous = FULL, the default). Floor: a bare SQLite loop inserting the
//   same rows with the same statement, schema and pragmas, in transactions of the writer's
//   largest batch.
// * collector/ingest-normal: the same with synchronous = NORMAL on both sides.
// * collector/api/<question>: one answer over HTTP, over a store of 1,000,000 events spread
//   over 90 days, for the whole 90 days. Floor: a bare COUNT(*) of the rows of that product and
//   range, the least any answer has to read.

#include "benchpairs.h"
#include "benchrunner.h"
#include "collector.h"
#include "collectorcorpus.h"
#include "httplibserver.h"
#include "questioncatalog.h"
#include "reportload.h"
#include "sqliteeventstore.h"
#include "sqliteschema.h"
#include "utctime.h"

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>

#include <curl/curl.h>
#include <sqlite3.h>

#include <memory>
#include <thread>

namespace {

// The corpus is filled with exactly this many events, and apiFloor() checks its count against it.
// Over 20,000 installations that makes 50 events each.
constexpr int apiEvents = 1000000;
constexpr int apiDays = 90;
constexpr int apiInstallations = 20000;
constexpr int answersPerRound = 3;

// A collector on 127.0.0.1 over a store, served by a thread of its own.
class ServedCollector
{
public:
    // Port 0 lets the system pick a free port, which port() reports after the bind. Binding
    // happens here and not on the thread, so the port is known when the constructor returns and a
    // failure shows in ok.
    ServedCollector(EventStore &store, int threads)
    {
        config.host = "127.0.0.1";
        config.port = 0;
        config.rate = 0;
        config.threads = threads;
        collector = std::make_unique<Collector>(store, config, QByteArray(32, 'k'), QByteArray());
        QString error;
        ok = collector->start(&error) && server.bind(Collector::serverOptions(config), &error);
        // The thread uses this object through its pointer, so the object must stay where it was
        // made until the destructor has joined the thread.
        if (ok)
            thread = std::thread([this] { server.run(collector->handler()); });
    }
    // The order matters: stopping the server makes run() return, the join waits for that, and only
    // then is the collector stopped, when the serving thread can no longer call its handler. If
    // the start failed there is no thread to join.
    ~ServedCollector()
    {
        server.stop();
        if (thread.joinable())
            thread.join();
        collector->stop();
    }

    bool ok = false;
    QByteArray url(const QByteArray &path) const
    {
        return "http://127.0.0.1:" + QByteArray::number(server.port()) + path;
    }
    int port() const { return server.port(); }
    qint64 transactions() const { return collector->writer().transactions(); }

private:
    CollectorConfig config;
    std::unique_ptr<Collector> collector;
    HttplibServer server;
    std::thread thread;
};

// Each iteration gets an empty store and a collector of its own, so no round is slowed by the rows
// of an earlier one. The locals are destroyed in reverse: the collector stops, the store closes,
// and the folder goes last.
void ingestSubject(benchmark::State &state, bool fullSync)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    double batches = 0;
    for (auto _ : state) {
        const std::vector<QByteArray> requests = ReportLoad::requests(ReportLoad::round(now));
        QTemporaryDir dir;
        SqliteEventStore::Options options;
        options.path = dir.filePath(QStringLiteral("events.sqlite"));
        options.fullSync = fullSync;
        QString error;
        const std::unique_ptr<SqliteEventStore> store = SqliteEventStore::open(options, &error);
        if (!store) {
            state.SkipWithError("no store");
            return;
        }
        // One thread for each keep-alive connection and eight to spare. cpp-httplib keeps a worker
        // on a connection for as long as it stays open, so with fewer threads some clients would
        // wait for others to leave.
        ServedCollector served(*store, ReportLoad::clients * ReportLoad::connectionsPerClient + 8);
        if (!served.ok) {
            state.SkipWithError("the collector did not start");
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        const std::map<int, int> statuses = ReportLoad::post(
            served.port(), requests, ReportLoad::clients, ReportLoad::connectionsPerClient);
        state.SetIterationTime(Bench::secondsSince(start));
        // Reports for each transaction of the writer: 20,000 reports in 400 transactions would be
        // 50. The lower bound of 1 avoids a division by zero when nothing was committed.
        batches += double(ReportLoad::reportsPerRound)
            / double(std::max<qint64>(1, served.transactions()));
        if (statuses.size() != 1 || statuses.count(200) != 1) {
            state.SkipWithError("not every report was answered 200");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * ReportLoad::reportsPerRound);
    // batches is a sum over the rounds; kAvgIterations divides it by their number.
    state.counters["rows_per_commit"] =
        benchmark::Counter(batches, benchmark::Counter::kAvgIterations);
}

// Writes the rows of a round with SQLite alone, on one thread and one connection. Rows, file,
// schema and statement are ready before the clock starts, so the time covers binding, stepping and
// committing.
void ingestFloor(benchmark::State &state, bool fullSync)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Taken from the writer's own default, so the floor follows when that changes.
    const int batch = GroupCommitter::Settings().maxBatch;
    for (auto _ : state) {
        const std::vector<EventRow> rows = CollectorCorpus::rows(ReportLoad::round(now), now);
        QTemporaryDir dir;
        sqlite3 *db = nullptr;
        sqlite3_open_v2(QFile::encodeName(dir.filePath(QStringLiteral("floor.sqlite"))).constData(),
                        &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr);
        const QByteArray make = SqliteSchema::pragmas(fullSync) + SqliteSchema::create();
        sqlite3_stmt *insert = nullptr;
        // The tables have to exist before the insert is prepared, because SQLite compiles a
        // statement against the schema it finds.
        if (sqlite3_exec(db, make.constData(), nullptr, nullptr, nullptr) != SQLITE_OK
            || sqlite3_prepare_v3(db, SqliteSchema::insertEvent, -1, SQLITE_PREPARE_PERSISTENT,
                                  &insert, nullptr)
                != SQLITE_OK) {
            state.SkipWithError("the floor's store could not be made");
            sqlite3_close(db);
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
        for (size_t i = 0; i < rows.size() && ok; ++i) {
            ok = SqliteSchema::bindRow(insert, rows[i]) && sqlite3_step(insert) == SQLITE_DONE;
            // Reset after a failed step as well as a good one: SQLite refuses new bindings on a
            // statement that is still in progress.
            sqlite3_reset(insert);
            // With a batch of 1000, this commits after the rows at index 999, 1999 and so on. If
            // the rows end on such a boundary, the COMMIT after the loop just closes an empty
            // transaction.
            if (ok && (i + 1) % size_t(batch) == 0) {
                ok = sqlite3_exec(db, "COMMIT; BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
            }
        }
        ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        state.SetIterationTime(Bench::secondsSince(start));
        // The statement goes first, as sqlite3_close() refuses a connection that still has one.
        // Both are released before the result is checked, so the failing path leaves nothing open.
        sqlite3_finalize(insert);
        sqlite3_close(db);
        // The row count is checked too, because the items reported below assume a full round for
        // each iteration.
        if (!ok || rows.size() != size_t(ReportLoad::reportsPerRound)) {
            state.SkipWithError("the floor's inserts failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * ReportLoad::reportsPerRound);
}

// The store of a million events and a collector serving it, made once, on first use.
struct ApiFixture
{
    // Declared in the order they depend on each other, so destruction runs backwards: the
    // collector stops serving, the store closes, and the folder is removed last.
    QTemporaryDir dir;
    std::unique_ptr<SqliteEventStore> store;
    std::unique_ptr<ServedCollector> served;
    qint64 today = 0;

    static ApiFixture &get() { return Bench::filledOnce<ApiFixture>(); }

    void fill()
    {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        today = UtcTime::dayOf(now);
        const QString path = dir.filePath(QStringLiteral("events.sqlite"));
        {
            SqliteEventStore::Options options;
            options.path = path;
            options.fullSync = false;
            QString error;
            store = SqliteEventStore::open(options, &error);
        }
        if (!store)
            return;
        // Filled before the collector starts, so no question meets a store that is still growing.
        CollectorCorpus::fillSqlite(path, apiEvents, apiDays, apiInstallations, now);
        // Eight threads are plenty here, as apiSubject() sends one request at a time.
        served = std::make_unique<ServedCollector>(*store, 8);
    }

    // The path and parameters that ask one question of the whole store. The range includes both
    // ends, so it starts at today - 89 for 90 days. Required extra parameters are joined with "&"
    // and so rely on the "?" that the product and range put in.
    QByteArray query(const QuestionDefinition &definition) const
    {
        QByteArray path = QuestionCatalog::path(definition);
        if (definition.byProductAndRange) {
            path += "?product=" + QByteArray(CollectorCorpus::product)
                + "&from=" + UtcTime::dayText(today - (apiDays - 1)).toLatin1()
                + "&to=" + UtcTime::dayText(today).toLatin1();
        }
        for (const QuestionParameter &parameter : definition.extra) {
            if (parameter.required)
                path += QByteArray("&") + parameter.name + "=Wizard";
        }
        return path;
    }
};

// libcurl may deliver an answer in several pieces, so each is appended. Returning anything but the
// number of bytes offered would make it abort the transfer.
size_t keep(char *data, size_t size, size_t count, void *out)
{
    static_cast<QByteArray *>(out)->append(data, int(size * count));
    return size * count;
}

// Times one question over HTTP. A single easy handle serves all iterations, so its connection can
// be kept and later requests need not connect again.
void apiSubject(benchmark::State &state, const QuestionDefinition &definition)
{
    ApiFixture &fixture = ApiFixture::get();
    if (!fixture.served || !fixture.served->ok) {
        state.SkipWithError("no store of a million events");
        return;
    }
    CURL *easy = curl_easy_init();
    QByteArray answer;
    const QByteArray url = fixture.served->url(fixture.query(definition));
    curl_easy_setopt(easy, CURLOPT_URL, url.constData());
    // The process has several threads, and without this libcurl may use signals for its timeouts.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
    long status = 0;
    for (auto _ : state) {
        // Without this the answers would pile up, and answer_bytes would report their sum instead
        // of the size of the last one.
        answer.clear();
        const auto start = std::chrono::steady_clock::now();
        const CURLcode code = curl_easy_perform(easy);
        state.SetIterationTime(Bench::secondsSince(start));
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (code != CURLE_OK || status != 200) {
            state.SkipWithError("the question was not answered");
            // Leaves the loop rather than the function, so the handle is still cleaned up below.
            break;
        }
    }
    state.counters["answer_bytes"] = double(answer.size());
    curl_easy_cleanup(easy);
}

// Counts over a connection of its own, opened read-only on the file the collector serves. The
// statement is prepared once; each timed round binds, steps and resets it.
void apiFloor(benchmark::State &state)
{
    ApiFixture &fixture = ApiFixture::get();
    if (!fixture.store) {
        state.SkipWithError("no store of a million events");
        return;
    }
    sqlite3 *db = nullptr;
    sqlite3_open_v2(QFile::encodeName(fixture.store->path()).constData(), &db, SQLITE_OPEN_READONLY,
                    nullptr);
    // A negative cache_size is in KiB, so this is 32 MiB of page cache, with up to 256 MiB of the
    // file mapped into memory.
    sqlite3_exec(db, "PRAGMA cache_size = -32768; PRAGMA mmap_size = 268435456", nullptr, nullptr,
                 nullptr);
    sqlite3_stmt *count = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT COUNT(*) FROM events WHERE product = ?1 AND day BETWEEN ?2 AND ?3",
                       -1, &count, nullptr);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        sqlite3_bind_text(count, 1, CollectorCorpus::product, -1, SQLITE_STATIC);
        sqlite3_bind_int64(count, 2, fixture.today - (apiDays - 1));
        sqlite3_bind_int64(count, 3, fixture.today);
        const int result = sqlite3_step(count);
        // Read before the reset, after which the row's columns are no longer valid.
        const qint64 rows = sqlite3_column_int64(count, 0);
        sqlite3_reset(count);
        state.SetIterationTime(Bench::secondsSince(start));
        // All the events made by fill() belong to this product and these 90 days, so any other
        // number means that the floor measured something else.
        if (result != SQLITE_ROW || rows != apiEvents) {
            state.SkipWithError("the floor's count is wrong");
            break;
        }
    }
    sqlite3_finalize(count);
    sqlite3_close(db);
}

void registerAll()
{
    const auto manual = [](benchmark::TimeUnit unit, int iterations) {
        return [unit, iterations](benchmark::internal::Benchmark *b) {
            b->UseManualTime()->Iterations(iterations)->Unit(unit);
        };
    };
    Bench::registerPair(
        "collector/ingest", [](benchmark::State &state) { ingestFloor(state, true); },
        [](benchmark::State &state) { ingestSubject(state, true); },
        manual(benchmark::kMillisecond, 1));
    Bench::registerPair(
        "collector/ingest-normal", [](benchmark::State &state) { ingestFloor(state, false); },
        [](benchmark::State &state) { ingestSubject(state, false); },
        manual(benchmark::kMillisecond, 1));
    // Each function keeps a pointer to its definition and runs long after the loop, so the
    // definitions that all() hands out must last as long as the process runs benchmarks. The floor
    // is the same for each question.
    for (const QuestionDefinition &definition : QuestionCatalog::all()) {
        const QuestionDefinition *question = &definition;
        Bench::registerPair(
            std::string("collector/api/") + definition.name, apiFloor,
            [question](benchmark::State &state) { apiSubject(state, *question); },
            manual(benchmark::kMillisecond, answersPerRound));
    }
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("no_proxy", "127.0.0.1");
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return Bench::runBenchmarks(argc, argv, Bench::Application::Core, registerAll);
}
