// The stand-in transport's outbox, over the real libAmbervane.so, each figure against a floor
// measured in the same run:
//
// * outbox/store: a send that stores its entry (sendReportJson() on the calling thread, which
//   in the plugin is a dealer's worker), against a bare SQLite insert of the same row into a
//   table of the same columns, with the same pragmas and one commit per row.
// * outbox/delivery: reports a second from the first send until a loopback keep-alive server
//   that answers 200 at once has all three requests of every report, against a bare libcurl
//   loop posting the same bodies over one kept handle per endpoint.
// * outbox/teardown: deleting the plugin right after 1,000 reports were queued while nothing
//   listens at the URLs, against the same teardown over the journal; "stored" counts the
//   requests the outbox holds afterwards.

#include "benchpairs.h"
#include "benchrunner.h"
#include "exportobj.h"
#include "hitencoding.h"
#include "kivplugin.h"
#include "loopbackserver.h"
#include "outbox.h"
#include "sendbudget.h"

#include <QFile>
#include <QTemporaryDir>
#include <QUrl>
#include <QUuid>

#include <curl/curl.h>
#include <sqlite3.h>

#include <memory>
#include <thread>

namespace {

constexpr int storesPerRound = 6000;
constexpr int reportsPerDelivery = 1000;
constexpr int deliveriesPerRound = 3;
constexpr int queuedReports = 1000;
constexpr int teardownsPerRound = 3;

const char ga3Tid[] = "UA-12345678-1";
const char product[] = "KivBench";
const char version[] = "2.4.1";
const char category[] = "Document";
const char action[] = "Export";
const char label[] = "toolbar_pdf_a4_portrait";
const char dimension[] = "&cd1=pro&cd2=de-DE";
// A typical report's GA4 query and JSON document, as the dealers make them.
const char ga4Query[] =
    "&tid=G-KIVBENCH1&ep.ts_productname=KivBench&ep.ts_productversion=2.4.1"
    "&ep.ts_category=Document&ep.ts_action=Export&ep.ts_label1=toolbar&ep.ts_label2=pdf"
    "&ep.ts_label3=a4&ep.ts_label4=portrait&en=Document&ep.cd1=pro&ep.cd2=de-DE";
const char json[] =
    "{\"actions\":{\"event_action\":\"Export\",\"event_category\":\"Document\","
    "\"event_label1\":\"toolbar\",\"event_label2\":\"pdf\",\"event_label3\":\"a4\","
    "\"event_label4\":\"portrait\"},\"client\":{\"account\":\"user@example.org\","
    "\"os\":\"Linux\",\"pid\":\"4711\",\"platform\":\"PC\",\"product\":\"KivBench\","
    "\"version\":\"2.4.1\"},\"entry\":\"icon\",\"time\":\"2026-12-24T10:00:00.000Z\","
    "\"track_id\":\"\"}";

// A folder of its own for the journal, the client id and the outbox; URLs at base, or none.
class Place
{
public:
    explicit Place(const QByteArray &base = QByteArray())
    {
        qputenv("AMBERVANE_JOURNAL", QFile::encodeName(dir.filePath(QStringLiteral("j.jsonl"))));
        qputenv("AMBERVANE_OUTBOX", QFile::encodeName(outboxPath()));
        for (const auto &[variable, path] :
             {std::pair{"AMBERVANE_GA3_URL", "/ga3"}, std::pair{"AMBERVANE_GA4_URL", "/ga4"},
              std::pair{"AMBERVANE_REPORT_URL", "/report"}}) {
            if (base.isEmpty())
                qunsetenv(variable);
            else
                qputenv(variable, base + path);
        }
    }

    QString outboxPath() const { return dir.filePath(QStringLiteral("outbox.sqlite")); }
    QString path(const char *name) const { return dir.filePath(QLatin1String(name)); }

    qint64 stored() const
    {
        Ambervane::Outbox outbox;
        Ambervane::Outbox::Totals totals;
        return outbox.open(outboxPath(), Ambervane::Outbox::Purpose::Read) && outbox.totals(&totals)
            ? totals.stored
            : 0;
    }

private:
    QTemporaryDir dir;
};

QByteArray baseOf(int port)
{
    return "http://127.0.0.1:" + QByteArray::number(port);
}

bool waitFor(const std::function<bool()> &done, int timeoutMs = 60000)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

void sendReport(ExportObj *object)
{
    object->sendGa3Event(ga3Tid, product, version, category, action, label, dimension);
    object->sendGa4Hit(ga4Query);
    object->sendReportJson(json);
}

void storeFloor(benchmark::State &state)
{
    Place place;
    sqlite3 *db = nullptr;
    const QByteArray name = QFile::encodeName(place.path("floor.sqlite"));
    sqlite3_open_v2(name.constData(), &db,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(db, Ambervane::SendBudget::storeWaitMs);
    const QByteArray pragmas = Ambervane::Outbox::pragmas(Ambervane::Outbox::Purpose::Store);
    // The entries table's columns and index, without the outbox's counting and bounds.
    const int made = sqlite3_exec(db, pragmas.constData(), nullptr, nullptr, nullptr)
        | sqlite3_exec(db,
                       "CREATE TABLE entries (seq INTEGER PRIMARY KEY, id TEXT NOT NULL, "
                       "application TEXT NOT NULL DEFAULT '', operation TEXT NOT NULL, "
                       "url TEXT NOT NULL, content_type TEXT NOT NULL, body BLOB NOT NULL, "
                       "size INTEGER NOT NULL, created_us INTEGER NOT NULL, "
                       "stored_us INTEGER NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, "
                       "next_attempt_us INTEGER NOT NULL DEFAULT 0, lease_owner TEXT, "
                       "lease_until_us INTEGER NOT NULL DEFAULT 0, batch TEXT);"
                       "CREATE INDEX entries_by_operation ON entries (operation, seq);"
                       "CREATE INDEX entries_by_lane ON entries "
                       "(application, operation, url, seq);",
                       nullptr, nullptr, nullptr);
    sqlite3_stmt *insert = nullptr;
    sqlite3_prepare_v3(db,
                       "INSERT INTO entries (id, application, operation, url, content_type, "
                       "body, size, created_us, stored_us) "
                       "VALUES (?1, 'bench', ?2, ?3, ?4, ?5, ?6, ?7, ?7)",
                       -1, SQLITE_PREPARE_PERSISTENT, &insert, nullptr);
    if (made != SQLITE_OK || !insert) {
        state.SkipWithError("the floor's table could not be made");
        return;
    }
    const QByteArray id = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    const QByteArray url = baseOf(1) + "/report";
    const QByteArray type = "application/json";
    const int bodySize = int(sizeof json - 1);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        sqlite3_bind_text(insert, 1, id.constData(), id.size(), SQLITE_STATIC);
        sqlite3_bind_text(insert, 2, "sendReportJson", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, url.constData(), url.size(), SQLITE_STATIC);
        sqlite3_bind_text(insert, 4, type.constData(), type.size(), SQLITE_STATIC);
        sqlite3_bind_blob(insert, 5, json, bodySize, SQLITE_STATIC);
        sqlite3_bind_int64(insert, 6, bodySize + url.size() + type.size());
        sqlite3_bind_int64(insert, 7,
                           std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());
        const int code = sqlite3_step(insert);
        sqlite3_reset(insert);
        state.SetIterationTime(Bench::secondsSince(start));
        if (code != SQLITE_DONE) {
            state.SkipWithError("insert failed");
            break;
        }
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
}

void storeSubject(benchmark::State &state)
{
    // The sender's one request stalls, so it leaves the outbox to the sends meanwhile.
    LoopbackServer stalling(LoopbackServer::Stall);
    Place place(baseOf(stalling.port()));
    ExportObj *object = CreateExportObj();
    if (!object || object->sendReportJson(json) != 0
        || !waitFor([&] { return stalling.requests() >= 1; })) {
        state.SkipWithError("the outbox could not be set up");
        return;
    }
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int result = object->sendReportJson(json);
        state.SetIterationTime(Bench::secondsSince(start));
        if (result != 0) {
            state.SkipWithError("the send did not store");
            break;
        }
    }
    DestroyExportObj(object);
}

struct EasyDeleter
{
    void operator()(CURL *easy) const { curl_easy_cleanup(easy); }
};

void deliveryFloor(benchmark::State &state)
{
    LoopbackServer server;
    const QByteArray base = baseOf(server.port());
    const QByteArray cid = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    const Ambervane::HitEncoding::Ga3Event event{ga3Tid, product, version,  category,
                                                 action, label,   dimension};
    struct Endpoint
    {
        QByteArray url;
        QByteArray type;
        QByteArray body;
    };
    const Endpoint endpoints[] = {
        {base + "/ga3", "application/x-www-form-urlencoded",
         Ambervane::HitEncoding::ga3Body(cid, event)},
        {base + "/ga4", "application/x-www-form-urlencoded",
         Ambervane::HitEncoding::ga4FormBody(cid, ga4Query)},
        {base + "/report", "application/json", QByteArray(json)},
    };
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::unique_ptr<CURL, EasyDeleter> handles[3];
    curl_slist *headers[3] = {};
    for (int i = 0; i < 3; ++i) {
        handles[i].reset(curl_easy_init());
        CURL *easy = handles[i].get();
        headers[i] = curl_slist_append(
            nullptr, QByteArray("Content-Type: " + endpoints[i].type).constData());
        headers[i] = curl_slist_append(headers[i], "Expect:");
        curl_easy_setopt(easy, CURLOPT_URL, endpoints[i].url.constData());
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers[i]);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, endpoints[i].body.constData());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(endpoints[i].body.size()));
        curl_easy_setopt(
            easy, CURLOPT_WRITEFUNCTION,
            +[](char *, size_t size, size_t count, void *) { return size * count; });
    }
    for (auto _ : state) {
        const std::uint64_t before = server.requests();
        const auto start = std::chrono::steady_clock::now();
        for (int report = 0; report < reportsPerDelivery; ++report) {
            for (auto &handle : handles)
                curl_easy_perform(handle.get());
        }
        state.SetIterationTime(Bench::secondsSince(start));
        if (server.requests() - before != 3 * std::uint64_t(reportsPerDelivery))
            state.SkipWithError("requests went missing");
    }
    state.SetItemsProcessed(state.iterations() * reportsPerDelivery);
    for (curl_slist *list : headers)
        curl_slist_free_all(list);
}

void deliverySubject(benchmark::State &state)
{
    LoopbackServer server;
    Place place(baseOf(server.port()));
    ExportObj *object = CreateExportObj();
    if (!object) {
        state.SkipWithError("no transport object");
        return;
    }
    for (auto _ : state) {
        const std::uint64_t until = server.requests() + 3 * std::uint64_t(reportsPerDelivery);
        const auto start = std::chrono::steady_clock::now();
        for (int report = 0; report < reportsPerDelivery; ++report)
            sendReport(object);
        const bool all = waitFor([&] { return server.requests() >= until; });
        state.SetIterationTime(Bench::secondsSince(start));
        if (!all)
            state.SkipWithError("requests went missing");
    }
    state.SetItemsProcessed(state.iterations() * reportsPerDelivery);
    DestroyExportObj(object);
}

void teardown(benchmark::State &state, bool outbox)
{
    KivBag record;
    record.category = QString::fromLatin1(category);
    record.action = QString::fromLatin1(action);
    record.labels = QStringList{QStringLiteral("toolbar"), QStringLiteral("pdf")};
    record.dimension = QString::fromLatin1(dimension);
    record.account = QStringLiteral("user@example.org");
    qint64 stored = 0;
    for (auto _ : state) {
        // Nothing listens at the URLs: every request stays in the outbox.
        Place place(outbox ? baseOf(LoopbackServer::freePort()) : QByteArray());
        auto *plugin = new KivPlugin;
        plugin->init(QString::fromLatin1(ga3Tid), QStringLiteral("G-KIVBENCH1"),
                     QString::fromLatin1(product), QString::fromLatin1(version),
                     QUrl(QStringLiteral("https://example.org/welcome")),
                     QUrl(QStringLiteral("https://example.org/news")));
        const qint64 before = place.stored();
        for (int i = 0; i < queuedReports; ++i)
            plugin->dataReport(record, false);
        const auto start = std::chrono::steady_clock::now();
        delete plugin;
        state.SetIterationTime(Bench::secondsSince(start));
        stored += place.stored() - before;
    }
    state.counters["stored"] =
        benchmark::Counter(double(stored), benchmark::Counter::kAvgIterations);
}

void registerAll()
{
    Bench::registerPair(
        "outbox/store", storeFloor, storeSubject, [](benchmark::internal::Benchmark *b) {
            b->UseManualTime()->Iterations(storesPerRound)->Unit(benchmark::kMicrosecond);
        });
    Bench::registerPair(
        "outbox/delivery", deliveryFloor, deliverySubject, [](benchmark::internal::Benchmark *b) {
            b->UseManualTime()->Iterations(deliveriesPerRound)->Unit(benchmark::kMillisecond);
        });
    Bench::registerPair(
        "outbox/teardown", [](benchmark::State &state) { teardown(state, false); },
        [](benchmark::State &state) { teardown(state, true); },
        [](benchmark::internal::Benchmark *b) {
            b->UseManualTime()->Iterations(teardownsPerRound)->Unit(benchmark::kMillisecond);
        });
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("no_proxy", "127.0.0.1");
    return Bench::runBenchmarks(argc, argv, Bench::Application::Gui, registerAll);
}
