// The stand-in transport's outbox, over the real libAmbervane.so, each figure against a floor
// measured in the same run:
//
// * outbox/store: a send that stores its entry (sendReportJson() on the calling thread, which
//   in the plugin is a dealer's worker), against a bare SQLite insert of the same row into the
//   outbox's own schema, with the same pragmas, the store's own INSERT kept prepared and one
//   commit per row.
// * outbox/teardown: deleting the plugin right after 1,000 reports were queued while nothing
//   listens at the URLs, against the same teardown over the journal; "stored" counts the
//   requests the outbox holds afterwards.

#include "benchpairs.h"
#include "benchrunner.h"
#include "exportobj.h"
#include "kivplugin.h"
#include "loopbackserver.h"
#include "outbox.h"
#include "outboxschema.h"
#include "outboxstatements.h"
#include "sendbudget.h"
#include "transportplace.h"

#include <QCoreApplication>
#include <QFile>
#include <QUrl>
#include <QUuid>

#include <sqlite3.h>

namespace {

constexpr int storesPerRound = 6000;
constexpr int queuedReports = 1000;
constexpr int teardownsPerRound = 3;

const char ga3Tid[] = "UA-12345678-1";
const char product[] = "KivBench";
const char version[] = "2.4.1";
const char category[] = "Document";
const char action[] = "Export";
const char dimension[] = "&cd1=pro&cd2=de-DE";
// A typical report's JSON document, as the own dealer makes it.
const char json[] =
    "{\"actions\":{\"event_action\":\"Export\",\"event_category\":\"Document\","
    "\"event_label1\":\"toolbar\",\"event_label2\":\"pdf\",\"event_label3\":\"a4\","
    "\"event_label4\":\"portrait\"},\"client\":{\"account\":\"user@example.org\","
    "\"os\":\"Linux\",\"pid\":\"4711\",\"platform\":\"PC\",\"product\":\"KivBench\","
    "\"version\":\"2.4.1\"},\"entry\":\"icon\",\"time\":\"2026-12-24T10:00:00.000Z\","
    "\"track_id\":\"\"}";

void storeFloor(benchmark::State &state)
{
    const TransportPlace place;
    sqlite3 *db = nullptr;
    const QByteArray name = QFile::encodeName(place.filePath("floor.sqlite"));
    sqlite3_open_v2(name.constData(), &db,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(db, Ambervane::SendBudget::storeWaitMs);
    const QByteArray pragmas = Ambervane::Outbox::pragmas(Ambervane::Outbox::Purpose::Store);
    // The outbox's own tables, indexes and trigger and its own INSERT: what a store does
    // besides (its transaction, the counts it reads, the bounds, making the entry) is the
    // outbox's.
    const int made = sqlite3_exec(db, pragmas.constData(), nullptr, nullptr, nullptr)
        | sqlite3_exec(db, Ambervane::OutboxSchema::text(), nullptr, nullptr, nullptr);
    sqlite3_stmt *insert = nullptr;
    sqlite3_prepare_v3(db, Ambervane::OutboxStatements::text(Ambervane::OutboxStatement::Insert),
                       -1, SQLITE_PREPARE_PERSISTENT, &insert, nullptr);
    if (made != SQLITE_OK || !insert) {
        state.SkipWithError("the floor's table could not be made");
        sqlite3_finalize(insert);
        sqlite3_close(db);
        return;
    }
    const QByteArray id = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    const QByteArray application = QCoreApplication::applicationName().toUtf8();
    // A URL of the subject's length: a loopback port of five digits.
    const QByteArray url = TransportPlace::baseOf(54321) + "/report";
    const QByteArray type = "application/json";
    const qint64 size = qint64(sizeof json - 1) + url.size() + type.size();
    qint64 storedTotal = 0;
    qint64 bytesTotal = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const qint64 nowUs = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
        sqlite3_bind_text(insert, 1, id.constData(), id.size(), SQLITE_STATIC);
        sqlite3_bind_text(insert, 2, application.constData(), application.size(), SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, "sendReportJson", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 4, url.constData(), url.size(), SQLITE_STATIC);
        sqlite3_bind_text(insert, 5, type.constData(), type.size(), SQLITE_STATIC);
        sqlite3_bind_blob(insert, 6, json, int(sizeof json - 1), SQLITE_STATIC);
        sqlite3_bind_int64(insert, 7, size);
        sqlite3_bind_int64(insert, 8, nowUs);
        sqlite3_bind_int64(insert, 9, nowUs);
        sqlite3_bind_int64(insert, 10, ++storedTotal);
        sqlite3_bind_int64(insert, 11, bytesTotal += size);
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
    const TransportPlace place(TransportPlace::Urls::Forms, stalling.port());
    ExportObj *object = CreateExportObj();
    if (!object || object->sendReportJson(json) != 0
        || !Bench::waitUntil([&] { return stalling.requests() >= 1; }, 60000)) {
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
        const TransportPlace place(outbox ? TransportPlace::Urls::Forms
                                          : TransportPlace::Urls::None,
                                   LoopbackServer::freePort());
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
