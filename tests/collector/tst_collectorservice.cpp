/*
 * Feeds hand-built HttpRequest values straight into a collector's handler under Qt Test and checks
 * the HttpResponse that comes back. The data functions build their requests with report() and
 * get() and pair them with the expected answer. A Fixture then runs a collector over a temporary
 * SQLite file, or over a store the test hands in, with both clocks under the test's control so
 * that days and limits come out exact. Side effects are checked in the writer's counts and in the
 * rows of the database file. Two of the dashboard tests need no collector and ask a
 * DashboardEndpoint directly.
 */
#include "collector.h"
#include "reportheaders.h"
#include "scriptedstore.h"
#include "sqliteeventstore.h"
#include "utctime.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

namespace {

// The accepted document that many refusal rows alter. Other tests lean on its values: the product
// must be one that Fixture::defaults() collects, apiAnswers() expects one first start and two
// installs from it, and addressNeverStored() searches the disk for "toolbar" and for the email.
const QByteArray sampleDocument =
    R"({"actions":{"core_func_name":null,"event_action":"Save","event_category":"File","event_label1":"toolbar","event_label2":"ctrl-s","event_type":"event","func_step":null,"key_point":null},"brand":"PC","cross_end_id":"cross-7","email":"someone@example.org","entry":"install","is_new":1,"is_vip":0,"model":"PC","phone":"","pid":"","product":"Demo","product_version":"2.1","source_type":"product"})";
constexpr qint64 nowMs = 1700000000123; // 2023-11-14T22:13:20.123Z
// Handed to the collector by Fixture and sent back as "Bearer " + token by the one remote API row
// that must succeed.
const QByteArray token("a-token-of-twenty-chars");

// Parses the sample, sets one member and serialises it again. insert() replaces a member that is
// already there, so the result differs from the sample in that value alone; the value may have the
// wrong JSON type, as the "wrong type" row needs.
QByteArray withMember(const char *key, const QJsonValue &value)
{
    QJsonObject object = QJsonDocument::fromJson(sampleDocument).object();
    object.insert(QLatin1String(key), value);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// A report that is accepted as it stands. The key is the same by default, so a second report() to
// the same fixture is a duplicate; a test that wants another row must pass another key.
HttpRequest report(const QByteArray &body = sampleDocument, const QByteArray &key = "key-1")
{
    HttpRequest request;
    request.method = "POST";
    request.path = "/report";
    request.body = body;
    request.peerAddress = "192.0.2.10";
    // The order matters: ingest_data() drops the content type with removeFirst() and the
    // idempotency key with removeAt(1). Names are in lower case because setHeader() compares them
    // byte for byte. The report is made about two hours before nowMs on the same UTC day, so it is
    // neither ahead nor expired, and apiAnswers() can expect it under 2023-11-14.
    request.headers = {
        {"content-type", "application/json"},
        {"idempotency-key", key},
        {QByteArray(Ambervane::ReportHeaders::madeAt).toLower(), "2023-11-14T20:00:00.000Z"},
        {QByteArray(Ambervane::ReportHeaders::clientId).toLower(),
         "0b7f3d2e-1c4a-4f3e-9d2b-5a6c7e8f9a0b"},
        {"user-agent", "Ambervane/1.1.0.0 (debian 12; x86_64) Qt/5.15.8"}};
    return request;
}

// The peer is loopback unless given, which the API answers without a token. An empty authorization
// adds no header at all, so those rows test a missing header and not an empty one.
HttpRequest get(const QByteArray &path, const QMap<QByteArray, QByteArray> &query = {},
                const QByteArray &peer = "127.0.0.1", const QByteArray &authorization = {})
{
    HttpRequest request;
    request.method = "GET";
    request.path = path;
    request.query = query;
    request.peerAddress = peer;
    if (!authorization.isEmpty())
        request.headers.append(qMakePair(QByteArray("authorization"), authorization));
    return request;
}

// Overwrites the first header of that exact name or appends a new one, so that a changed header
// never ends up in the request twice. Pass the name in lower case, as report() stores it; another
// case would append a second header.
void setHeader(HttpRequest *request, const QByteArray &name, const QByteArray &value)
{
    for (auto &header : request->headers) {
        if (header.first == name) {
            header.second = value;
            return;
        }
    }
    request->headers.append(qMakePair(name, value));
}

// Counts through a read-only connection of its own, so it sees what the collector has committed
// and not what it merely holds in memory. If the file cannot be opened or queried, sqlite3_step()
// yields no row and the result is -1, which matches no expected count, not even 0.
int storedRows(const QString &path)
{
    sqlite3 *db = nullptr;
    sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    // The writer may be storing a refusal's count at this moment.
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt *statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM events", -1, &statement, nullptr);
    const int rows = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int(statement, 0) : -1;
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

// A collector over a store of its own, with clocks the test sets.
struct Fixture
{
    // A store passed in is borrowed: it must outlive the fixture, so the test declares it first.
    // In that case no SQLite file is opened, and path() names a file that does not exist.
    explicit Fixture(const CollectorConfig &config = defaults(), EventStore *given = nullptr)
    {
        SqliteEventStore::Options options;
        options.path = dir.filePath("events.sqlite");
        QString error;
        if (!given) {
            sqlite = SqliteEventStore::open(options, &error);
            given = sqlite.get();
        }
        GroupCommitter::Settings writer;
        writer.flushCountsMs = 10;
        // The wall clock stands still at nowMs, while the steady clock reads steadyMs afresh on
        // each call, so a test moves time by assigning to that member. The lambda holds this, so
        // the fixture must stay where it was built.
        collector = std::make_unique<Collector>(*given, config, QByteArray(32, 's'), token, writer,
                                                Collector::Clocks{[] { return nowMs; },
                                                                  [this] {
                                                                      return steadyMs;
                                                                  }});
        started = collector->start(&error);
    }
    // The body runs before any member is destroyed, so the collector stops while its store, its
    // directory and steadyMs still exist.
    ~Fixture() { collector->stop(); }

    // Rows that must be refused as not collected use a product outside this list. With a rate of 0
    // the other tests can send several reports from one address without meeting a 429; rateLimit()
    // sets its own rate and burst.
    static CollectorConfig defaults()
    {
        CollectorConfig config;
        config.products = QStringList{"Demo", "Atlas"};
        config.rate = 0;
        return config;
    }

    HttpResponse handle(const HttpRequest &request) { return collector->handler().handle(request); }
    QString path() const { return dir.filePath("events.sqlite"); }

    // Members are destroyed in reverse order: first the collector, then the store it refers to,
    // then the directory that holds the database file. Keep this order when adding members.
    QTemporaryDir dir;
    std::unique_ptr<SqliteEventStore> sqlite;
    std::unique_ptr<Collector> collector;
    qint64 steadyMs = 0;
    bool started = false;
};

} // namespace

// Lets QTest::addColumn and QFETCH carry an HttpRequest through QVariant. The macro has to stand
// at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(HttpRequest)

// The collector's routes without sockets: every way a report is answered and counted, the
// rate limit, who may ask the API, the answers, a store that cannot be written, and the
// dashboard's files.
class tst_CollectorService : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs the private slots as tests and calls the slot with the _data suffix first to
    // fill the table; the test then runs once per row. A new data function must keep the exact
    // name of its test plus _data.
    void ingest_data();
    void ingest();
    void copiesAreSettled();
    void rateLimit();
    void apiAccess_data();
    void apiAccess();
    void apiAnswers();
    void storeUnavailable_data();
    void storeUnavailable();
    void addressNeverStored();
    void dashboardFiles_data();
    void dashboardFiles();
    void dashboardLoadsOnlyWhatIsServed();
    void chartJs();
};

void tst_CollectorService::ingest_data()
{
    QTest::addColumn<HttpRequest>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reason"); // in the answer's one line
    QTest::addColumn<QByteArray>("counted"); // the health key; empty: accepted
    QTest::addColumn<bool>("closes"); // the connection, since the body was not read

    QTest::newRow("the dealer's document")
        << report() << 200 << QByteArray("stored") << QByteArray() << false;
    // Media types compare without regard to case, and a charset parameter does not spoil the
    // match.
    HttpRequest charset = report();
    setHeader(&charset, "content-type", "Application/JSON; charset=utf-8");
    QTest::newRow("JSON with a charset")
        << charset << 200 << QByteArray("stored") << QByteArray() << false;
    HttpRequest form = report();
    setHeader(&form, "content-type", "application/x-www-form-urlencoded");
    QTest::newRow("a form") << form << 415 << QByteArray("Content-Type must be application/json")
                            << QByteArray("content_type") << false;
    HttpRequest typeless = report();
    typeless.headers.removeFirst();
    QTest::newRow("no content type")
        << typeless << 415 << QByteArray("Content-Type") << QByteArray("content_type") << false;
    // The next three rows set bodyState, and the connection closes after each. The slow and broken
    // requests keep the full sample as their body, so their refusal can come from the state alone
    // and not from the content.
    HttpRequest large = report();
    large.body.clear();
    large.bodyState = HttpRequest::Body::TooLarge;
    QTest::newRow("too large") << large << 413 << QByteArray("larger than 64 KiB")
                               << QByteArray("too_large") << true;
    HttpRequest slow = report();
    slow.bodyState = HttpRequest::Body::TimedOut;
    QTest::newRow("too slow") << slow << 408 << QByteArray("not complete in time")
                              << QByteArray("timeout") << true;
    HttpRequest broken = report();
    broken.bodyState = HttpRequest::Body::Broken;
    QTest::newRow("cut off") << broken << 400 << QByteArray("could not be read")
                             << QByteArray("incomplete") << true;
    QTest::newRow("not JSON") << report("{\"product\":") << 400 << QByteArray("body is not JSON")
                              << QByteArray("not_json") << false;
    QTest::newRow("not an object")
        << report("[]") << 400 << QByteArray("not an object") << QByteArray("not_object") << false;
    QTest::newRow("no actions") << report(R"({"product":"Demo","product_version":"1"})") << 400
                                << QByteArray("missing \"actions\"") << QByteArray("missing_field")
                                << false;
    QTest::newRow("wrong type") << report(withMember("is_new", "yes")) << 400
                                << QByteArray("\"is_new\" must be 0 or 1")
                                << QByteArray("wrong_type") << false;
    // The bytes C0 AF are an overlong form of "/", which UTF-8 forbids. The row expects
    // invalid_utf8, not not_json, so the encoding has a reason of its own among the counts.
    QTest::newRow("invalid UTF-8")
        << report("{\"product\":\"\xc0\xaf\"}") << 400 << QByteArray("not valid UTF-8")
        << QByteArray("invalid_utf8") << false;
    // Index 1 is the idempotency key in the list report() builds.
    HttpRequest keyless = report();
    keyless.headers.removeAt(1);
    QTest::newRow("no Idempotency-Key") << keyless << 400 << QByteArray("missing Idempotency-Key")
                                        << QByteArray("missing_key") << false;
    // This is about 25 hours and 47 minutes after nowMs, just past the one day of tolerance.
    HttpRequest ahead = report();
    setHeader(&ahead, QByteArray(Ambervane::ReportHeaders::madeAt).toLower(),
              "2023-11-16T00:00:00.000Z");
    QTest::newRow("made a day ahead") << ahead << 400 << QByteArray("more than a day ahead")
                                      << QByteArray("made_at_future") << false;
    // About 1047 days before nowMs. The limit of 395 days is the configuration's own default,
    // since Fixture::defaults() does not set one.
    HttpRequest old = report();
    setHeader(&old, QByteArray(Ambervane::ReportHeaders::madeAt).toLower(),
              "2021-01-01T00:00:00.000Z");
    QTest::newRow("older than the retention") << old << 400 << QByteArray("retention of 395 days")
                                              << QByteArray("made_at_expired") << false;
    QTest::newRow("another product")
        << report(withMember("product", "Other")) << 404 << QByteArray("not collected here")
        << QByteArray("product_not_collected") << false;
    // The peer is remote and sends no token, yet the answer is 405 and not 401: /report is matched
    // before the API's access rule applies. "none" marks a refusal that is not counted.
    HttpRequest method = report();
    method.method = "GET";
    QTest::newRow("GET /report") << method << 405 << QByteArray("POST a report to /report")
                                 << QByteArray("none") << false;
}

void tst_CollectorService::ingest()
{
    QFETCH(HttpRequest, request);
    QFETCH(int, status);
    QFETCH(QByteArray, reason);
    QFETCH(QByteArray, counted);
    QFETCH(bool, closes);
    Fixture fixture;
    QVERIFY(fixture.started);
    const HttpResponse response = fixture.handle(request);
    QCOMPARE(response.status, status);
    QVERIFY2(response.body.contains(reason), response.body.constData());
    // One newline, and it is the last byte: together the two checks prove that the body is a
    // single complete line.
    QCOMPARE(response.body.count('\n'), 1);
    QVERIFY(response.body.endsWith('\n'));
    QCOMPARE(response.contentType, QByteArray("text/plain; charset=utf-8"));
    QCOMPARE(response.closeConnection, closes);
    const HealthCounts counts = fixture.collector->writer().counts();
    QCOMPARE(counts.accepted, qint64(status == 200 ? 1 : 0));
    // Both an accepted report and a refusal marked "none" must leave the map of rejections empty.
    // Otherwise the whole map is compared, so a refusal counted under a second reason fails too.
    if (counted.isEmpty() || counted == "none") {
        QVERIFY(counts.rejected.isEmpty());
    } else {
        QCOMPARE(counts.rejected, (QMap<QByteArray, qint64>{{counted, 1}}));
    }
    // Read right after the answer, without waiting: a 200 has to mean that the row is already
    // committed.
    QCOMPARE(storedRows(fixture.path()), status == 200 ? 1 : 0);
}

void tst_CollectorService::copiesAreSettled()
{
    Fixture fixture;
    QCOMPARE(fixture.handle(report()).body, QByteArray("stored\n"));
    // The outbox's retry of the same entry: settled, stored once.
    const HttpResponse copy = fixture.handle(report());
    QCOMPARE(copy.status, 200);
    QCOMPARE(copy.body, QByteArray("duplicate\n"));
    // The same document under another key is a new row, so the key decides what a duplicate is and
    // not the content. Of the three reports, two count as accepted and one as a duplicate.
    QCOMPARE(fixture.handle(report(sampleDocument, "key-2")).body, QByteArray("stored\n"));
    QCOMPARE(storedRows(fixture.path()), 2);
    const HealthCounts counts = fixture.collector->writer().counts();
    QCOMPARE(counts.accepted, qint64(2));
    QCOMPARE(counts.duplicates, qint64(1));
}

void tst_CollectorService::rateLimit()
{
    CollectorConfig config = Fixture::defaults();
    config.rate = 1;
    config.burst = 3;
    // steadyMs stays at 0 while the first reports are sent, so no token comes back: k0, k1 and k2
    // use up the burst of 3 and k3 is refused. At one token per second the wait is one second,
    // hence Retry-After: 1.
    Fixture fixture(config);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(fixture.handle(report(sampleDocument, "k" + QByteArray::number(i))).status, 200);
    HttpResponse refused = fixture.handle(report(sampleDocument, "k3"));
    QCOMPARE(refused.status, 429);
    QCOMPARE(refused.header("Retry-After"), QByteArray("1"));
    QVERIFY(refused.body.contains("too many reports from this address"));
    // Refused before anything else: even a bad document is answered 429.
    QCOMPARE(fixture.handle(report("nonsense", "k4")).status, 429);
    // Another address is not held up.
    HttpRequest other = report(sampleDocument, "k5");
    other.peerAddress = "192.0.2.11";
    QCOMPARE(fixture.handle(other).status, 200);
    // A second later the address has a token again.
    fixture.steadyMs += 1000;
    // The refused k3 did not use up its key, so the retry is stored and not settled as a
    // duplicate. The status cannot show this, as a duplicate is answered 200 too; the row count
    // does: k0, k1, k2, k5 and k3 make 5. The two rejections are the first k3 and k4.
    QCOMPARE(fixture.handle(report(sampleDocument, "k3")).status, 200);
    QCOMPARE(fixture.collector->writer().counts().rejected.value("rate_limited"), qint64(2));
    QCOMPARE(storedRows(fixture.path()), 5);
}

void tst_CollectorService::apiAccess_data()
{
    QTest::addColumn<HttpRequest>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reason");

    // A valid product, so that the overview rows turn on who asks and not on a missing parameter.
    const QMap<QByteArray, QByteArray> demo{{"product", "Demo"}};
    QTest::newRow("loopback") << get("/api/v1/overview", demo) << 200 << QByteArray("\"days\"");
    QTest::newRow("loopback IPv6")
        << get("/api/v1/health", {}, "::1") << 200 << QByteArray("\"accepted\"");
    QTest::newRow("remote without a token")
        << get("/api/v1/overview", demo, "192.0.2.10") << 401 << QByteArray("Bearer");
    QTest::newRow("remote with the token")
        << get("/api/v1/overview", demo, "192.0.2.10", "Bearer " + token) << 200
        << QByteArray("\"days\"");
    QTest::newRow("remote with another token")
        << get("/api/v1/health", {}, "192.0.2.10", "Bearer another-token-of-twenty") << 401
        << QByteArray("Bearer");
    // For a remote peer the token is checked before the path: unknown paths get the same 401 as
    // known ones. The loopback rows below show the 404 that the same kind of request gets once
    // access is granted.
    QTest::newRow("remote, unknown path")
        << get("/secret", {}, "192.0.2.10") << 401 << QByteArray("Bearer");
    QTest::newRow("remote, unknown question")
        << get("/api/v1/users", {}, "192.0.2.10") << 401 << QByteArray("Bearer");
    QTest::newRow("unknown question")
        << get("/api/v1/users") << 404 << QByteArray("ask one of: overview, versions");
    QTest::newRow("unknown path") << get("/nothing") << 404 << QByteArray("POST /report");
    QTest::newRow("bad parameter") << get("/api/v1/overview", {{"product", "Demo"}, {"from", "x"}})
                                   << 400 << QByteArray("from must be a date");
    QTest::newRow("no product") << get("/api/v1/retention") << 400 << QByteArray("name a product");
    HttpRequest post = get("/api/v1/health");
    post.method = "POST";
    QTest::newRow("POST to the API") << post << 405 << QByteArray("GET only");
    // The handler answers HEAD with the same body as GET, so the row can look for the content.
    HttpRequest head = get("/api/v1/health");
    head.method = "HEAD";
    QTest::newRow("HEAD") << head << 200 << QByteArray("\"accepted\"");
}

void tst_CollectorService::apiAccess()
{
    QFETCH(HttpRequest, request);
    QFETCH(int, status);
    QFETCH(QByteArray, reason);
    Fixture fixture;
    const HttpResponse response = fixture.handle(request);
    QCOMPARE(response.status, status);
    QVERIFY2(response.body.contains(reason), response.body.constData());
    // A 401 must name the scheme it wants in WWW-Authenticate, which HTTP requires of this status.
    if (status == 401)
        QCOMPARE(response.header("WWW-Authenticate"), QByteArray("Bearer realm=\"kivcollect\""));
    if (status == 200) {
        // API answers change with each report, so they are marked no-store; the dashboard's files
        // use no-cache instead, which lets a browser keep them but makes it ask again before
        // reuse.
        QCOMPARE(response.contentType, QByteArray("application/json"));
        QCOMPARE(response.header("Cache-Control"), QByteArray("no-store"));
    }
}

void tst_CollectorService::apiAnswers()
{
    Fixture fixture;
    // Both accepted reports carry the same client id, which gives one active installation but two
    // runs. Only the first has is_new set to 1, which gives one first start. The "{}" must show up
    // in the health counts and nowhere in the overview.
    QCOMPARE(fixture.handle(report()).status, 200);
    QCOMPARE(fixture.handle(report(withMember("is_new", 0), "key-2")).status, 200);
    QCOMPARE(fixture.handle(report("{}", "key-3")).status, 400);
    // Both ends of the range are included, and a day without reports is still listed, with zeros.
    const HttpResponse overview = fixture.handle(get(
        "/api/v1/overview", {{"product", "Demo"}, {"from", "2023-11-13"}, {"to", "2023-11-14"}}));
    QCOMPARE(overview.status, 200);
    QCOMPARE(QJsonDocument::fromJson(overview.body).object(),
             QJsonDocument::fromJson(
                 R"({"product":"Demo","days":[
                     {"day":"2023-11-13","active_installations":0,"runs":0,"first_starts":0,"installs":0,"updates":0,"events":0},
                     {"day":"2023-11-14","active_installations":1,"runs":2,"first_starts":1,"installs":2,"updates":0,"events":2}]})")
                 .object());
    const HttpResponse health = fixture.handle(get("/api/v1/health"));
    QJsonObject answer = QJsonDocument::fromJson(health.body).object();
    // The size of the file depends on SQLite, so it is only checked against a lower bound and then
    // removed, which lets the rest of the answer be compared exactly.
    QVERIFY(answer.value("store_bytes").toDouble() > 4096);
    answer.remove("store_bytes");
    QCOMPARE(
        answer,
        QJsonDocument::fromJson(R"({"accepted":2,"duplicates":0,"rejected":{"missing_field":1}})")
            .object());
    // Without from and to: the 30 days up to the collector's today.
    const HttpResponse recent = fixture.handle(get("/api/v1/overview", {{"product", "Demo"}}));
    const QJsonArray days = QJsonDocument::fromJson(recent.body).object().value("days").toArray();
    // With both ends included these are 2023-10-16 to 2023-11-14: 16 days of October and 14 of
    // November. The last day comes from the fixture's clock, not the machine's, so the test holds
    // on any date.
    QCOMPARE(days.size(), 30);
    QCOMPARE(days.last().toObject().value("day").toString(), QString("2023-11-14"));
    QCOMPARE(days.last().toObject().value("events").toInt(), 2);
}

void tst_CollectorService::storeUnavailable_data()
{
    // The kind travels as an int, which needs no metatype declaration; the test casts it back to
    // StoreError::Kind.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("retryAfter");

    QTest::newRow("disk full") << int(StoreError::Full) << QByteArray("60");
    QTest::newRow("database locked") << int(StoreError::Busy) << QByteArray("1");
    QTest::newRow("read-only") << int(StoreError::ReadOnly) << QByteArray("10");
}

void tst_CollectorService::storeUnavailable()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, retryAfter);
    // Declared before the fixture so that it is destroyed after the collector that uses it. One
    // failure is scripted for writing, while askFailure sets what a question meets.
    ScriptedStore store;
    store.failures = 1;
    store.failure.kind = StoreError::Kind(kind);
    store.askFailure.kind = StoreError::Kind(kind);
    Fixture fixture(Fixture::defaults(), &store);
    QVERIFY(fixture.started);
    const HttpResponse refused = fixture.handle(report());
    QCOMPARE(refused.status, 503);
    // The wait depends on the kind of failure, and the question further down must give the same
    // one: for a full disk, 60 seconds in both answers.
    QCOMPARE(refused.header("Retry-After"), retryAfter);
    QVERIFY(refused.body.contains("cannot be written"));
    // The stand-in tries again later: then it is stored.
    QCOMPARE(fixture.handle(report()).status, 200);
    QCOMPARE(fixture.collector->writer().counts().rejected.value("store_unavailable"), qint64(1));
    // A question the store cannot answer.
    const HttpResponse question = fixture.handle(get("/api/v1/overview", {{"product", "Demo"}}));
    QCOMPARE(question.status, 503);
    QCOMPARE(question.header("Retry-After"), retryAfter);
    // The health answer needs no question: the counts are the writer's.
    const HttpResponse health = fixture.handle(get("/api/v1/health"));
    QCOMPARE(health.status, 200);
    // This test had one report accepted, so 100 of the 101 were there before it. The health answer
    // therefore carries on from earlier counts and does not start at zero.
    QCOMPARE(QJsonDocument::fromJson(health.body).object().value("accepted").toInt(), 101);
    QCOMPARE(QJsonDocument::fromJson(health.body).object().value("store_bytes").toInt(), 12345);
}

void tst_CollectorService::addressNeverStored()
{
    Fixture fixture;
    // One address goes through the accepted path and the other through the refused one, since a
    // refusal writes to the store as well, through its count.
    HttpRequest request = report();
    request.peerAddress = "203.0.113.77";
    QCOMPARE(fixture.handle(request).status, 200);
    request.body = "not JSON";
    request.peerAddress = "203.0.113.78";
    QCOMPARE(fixture.handle(request).status, 400);
    QTRY_VERIFY(fixture.collector->writer().counts().rejected.value("not_json") == 1);
    // Stopped before the files are read, so that no later write escapes the search. The fixture's
    // destructor calls stop() again, so it has to bear a second call.
    fixture.collector->stop();
    QByteArray disk;
    // In SQLite's write-ahead mode, recent commits may still sit in the -wal file and not yet in
    // the main one. A file that does not exist fails to open and adds nothing.
    for (const QString &name : {fixture.path(), fixture.path() + "-wal"}) {
        QFile file(name);
        if (file.open(QIODevice::ReadOnly))
            disk += file.readAll();
    }
    // Proves that the bytes read really hold the report; without it, the two checks below would
    // also pass on an empty read. The address prefix they look for is common to both peers.
    QVERIFY(disk.contains("toolbar"));
    QVERIFY(!disk.contains("203.0.113"));
    QVERIFY(!disk.contains("someone@example.org"));
}

void tst_CollectorService::dashboardFiles_data()
{
    QTest::addColumn<HttpRequest>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("content");

    const QByteArray html("text/html; charset=utf-8");
    const QByteArray script("text/javascript; charset=utf-8");
    const QByteArray text("text/plain; charset=utf-8");
    QTest::newRow("the page") << get("/") << 200 << html << QByteArray("<title>kivcollect");
    // The files hold no data: a browser elsewhere gets them, and the page asks for the token.
    QTest::newRow("the page, remote without a token")
        << get("/", {}, "192.0.2.10") << 200 << html << QByteArray("id=\"signin\"");
    QTest::newRow("a script") << get("/dashboard/main.js", {}, "192.0.2.10") << 200 << script
                              << QByteArray("import * as api from './api.js';");
    QTest::newRow("the style") << get("/dashboard/dashboard.css") << 200
                               << QByteArray("text/css; charset=utf-8") << QByteArray(".panels");
    QTest::newRow("the icon") << get("/dashboard/favicon.svg") << 200 << QByteArray("image/svg+xml")
                              << QByteArray("<svg");
    // These rows ask for names under /dashboard/ that are not served: the list itself, a path with
    // "..", an empty name, a different case, and the page, which exists at / alone. They come from
    // loopback, so they get 404 and not 401.
    QTest::newRow("the resource list") << get("/dashboard/dashboard.qrc") << 404 << text
                                       << QByteArray("no such file of the dashboard");
    QTest::newRow("out of the folder")
        << get("/dashboard/../collector.cpp") << 404 << text << QByteArray("no such file");
    QTest::newRow("a folder") << get("/dashboard/") << 404 << text << QByteArray("no such file");
    QTest::newRow("another case") << get("/dashboard/Main.js") << 404 << text
                                  << QByteArray("no such file");
    QTest::newRow("the page by name")
        << get("/dashboard/index.html") << 404 << text << QByteArray("no such file");
    HttpRequest post = get("/");
    post.method = "POST";
    QTest::newRow("POST") << post << 405 << text << QByteArray("GET only");
    HttpRequest head = get("/dashboard/api.js");
    head.method = "HEAD";
    QTest::newRow("HEAD") << head << 200 << script << QByteArray("sessionStorage");
    // Everything else keeps the API's rule.
    QTest::newRow("remote, another path")
        << get("/index.html", {}, "192.0.2.10") << 401 << text << QByteArray("Bearer");
    QTest::newRow("another path") << get("/index.html") << 404 << text
                                  << QByteArray("the dashboard is at /");
}

void tst_CollectorService::dashboardFiles()
{
    QFETCH(HttpRequest, request);
    QFETCH(int, status);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, content);
    Fixture fixture;
    const HttpResponse response = fixture.handle(request);
    QCOMPARE(response.status, status);
    QCOMPARE(response.contentType, contentType);
    QVERIFY2(response.body.contains(content), response.body.left(200).constData());
    if (status == 200) {
        // Compared with the endpoint's own constant, so a changed policy passes here;
        // dashboardLoadsOnlyWhatIsServed() is the test that pins the script-src part.
        QCOMPARE(response.header("Content-Security-Policy"),
                 QByteArray(DashboardEndpoint::contentSecurityPolicy));
        QCOMPARE(response.header("X-Content-Type-Options"), QByteArray("nosniff"));
        QCOMPARE(response.header("Cache-Control"), QByteArray("no-cache"));
    }
}

// Every file the page and its modules load is served, and none of them holds what the page's
// Content-Security-Policy would refuse: an inline script, a handler or a style attribute.
void tst_CollectorService::dashboardLoadsOnlyWhatIsServed()
{
    QVERIFY(QByteArray(DashboardEndpoint::contentSecurityPolicy).contains("script-src 'self';"));
    const DashboardEndpoint dashboard;
    const HttpResponse page = dashboard.handle(get("/"));
    QCOMPARE(page.status, 200);
    QStringList loaded;
    // Relative to the page at /.
    const QRegularExpression reference(QStringLiteral("(?:src|href)=\"(dashboard/[^\"]+)\""));
    for (auto match = reference.globalMatch(QString::fromUtf8(page.body)); match.hasNext();)
        loaded.append("/" + match.next().captured(1));
    QVERIFY2(loaded.contains("/dashboard/main.js"), qPrintable(loaded.join(' ')));
    QVERIFY(loaded.contains(DashboardEndpoint::chartJsPath));
    // The lookahead searches the rest of the tag for src=, so <script type="module" src="x"> does
    // not match but <script> does.
    const QRegularExpression inlineScript(QStringLiteral("<script(?![^>]*\\ssrc=)"));
    // Needs white space in front, so onclick= and style= match as attributes of their own, while
    // data-style= does not.
    const QRegularExpression attributes(QStringLiteral("\\s(?:on[a-z]+|style)\\s*="));
    QVERIFY(!inlineScript.match(QString::fromUtf8(page.body)).hasMatch());
    QVERIFY(!attributes.match(QString::fromUtf8(page.body)).hasMatch());

    // Follows one form of import: from './name.js' in single quotes, the name in lower-case
    // letters, digits and hyphens. Modules have to keep to it to be found by the walk below.
    const QRegularExpression import(QStringLiteral("from '\\./([a-z0-9-]+\\.js)'"));
    QStringList modules{"/dashboard/main.js"};
    // The list grows while it is walked, so the loop goes by index and reads size() again each
    // round. The contains() check adds each module once, which also ends the walk when modules
    // import each other. A module added to the dashboard changes the total checked afterwards.
    for (int i = 0; i < modules.size(); ++i) {
        const HttpResponse module = dashboard.handle(get(modules.at(i).toLatin1()));
        QVERIFY2(module.status == 200, qPrintable(modules.at(i)));
        QVERIFY2(!module.body.contains("innerHTML") && !module.body.contains("eval("),
                 qPrintable(modules.at(i)));
        for (auto match = import.globalMatch(QString::fromUtf8(module.body)); match.hasNext();) {
            const QString path = "/dashboard/" + match.next().captured(1);
            if (!modules.contains(path))
                modules.append(path);
        }
    }
    QCOMPARE(modules.size(), 8); // main.js and the seven modules it loads
    for (const QString &path : loaded) {
        // Chart.js is read from an installed file that may be absent where the test runs, so its
        // status is left to chartJs().
        if (path != DashboardEndpoint::chartJsPath)
            QVERIFY2(dashboard.handle(get(path.toLatin1())).status == 200, qPrintable(path));
    }
}

// Chart.js comes from its installed file, read when asked for; without it the collector says
// what to install, and the page shows its tables alone.
void tst_CollectorService::chartJs()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("chart.min.js");
    // The endpoint is built before the file exists and is not rebuilt later. The second request
    // can succeed only if the file is looked up per request and its absence is not remembered.
    const DashboardEndpoint dashboard(path);
    const HttpRequest request = get(DashboardEndpoint::chartJsPath);
    HttpResponse response = dashboard.handle(request);
    QCOMPARE(response.status, 404);
    QVERIFY(response.body.contains("Chart.js is not installed"));
    QVERIFY(response.body.contains("apt-get install libjs-chart.js"));
    QVERIFY(response.body.contains(QFile::encodeName(path)));

    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("/*! Chart.js v3.9.1 */ window.Chart = function () {};");
    // Closing flushes QFile's buffer; without it the endpoint could read an empty or partial file.
    file.close();
    response = dashboard.handle(request);
    QCOMPARE(response.status, 200);
    QCOMPARE(response.contentType, QByteArray("text/javascript; charset=utf-8"));
    QCOMPARE(response.body, QByteArray("/*! Chart.js v3.9.1 */ window.Chart = function () {};"));
    QCOMPARE(response.header("Content-Security-Policy"),
             QByteArray(DashboardEndpoint::contentSecurityPolicy));
}

// Supplies a main() with a QCoreApplication, so no display is needed. The .moc include has to
// follow because the class with Q_OBJECT is declared in a .cpp file.
QTEST_GUILESS_MAIN(tst_CollectorService)
#include "tst_collectorservice.moc"
