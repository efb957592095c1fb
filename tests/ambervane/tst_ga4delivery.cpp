// GA4 over the Measurement Protocol through the stand-in transport, end to end against servers
// on 127.0.0.1 this test starts: the request a report becomes, sessions, batches, validation
// mode, and a GA4 URL without its secret.
#include "ga4delivery.h"
#include "ga4event.h"
#include "ga4query.h"
#include "ga4session.h"
#include "localhttpserver.h"
#include "operationnames.h"
#include "outbox.h"
#include "outboxentry.h"
#include "resultcode.h"
#include "testenvironment.h"
#include "transportobject.h"
#include "transportsandbox.h"
#include "transportsettings.h"
#include "useragent.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMutex>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <functional>
#include <future>
#include <memory>

using namespace Ambervane;

namespace {

const QByteArray secret = "s3cr3t-Xy_9";
const QByteArray clientId = "0b7f3d2e-1c4a-4f3e-9d2b-5a6c7e8f9a0b";
// The dealer's query of README.md's sample report, with init(..., "G-9", "Demo", "2.1", ...).
const QByteArray sampleQuery =
    "&tid=G-9&ep.ts_productname=Demo&ep.ts_productversion=2.1&ep.ts_category=File"
    "&ep.ts_action=Save&ep.ts_label1=toolbar&ep.ts_label2=ctrl-s&en=File&ep.cd2=pro";
// 2023-11-14T22:13:20.123Z.
constexpr qint64 baseMs = Q_INT64_C(1700000000123);
constexpr qint64 minuteMs = 60 * 1000;

int scaled(int ms)
{
    return ms * TestEnvironment::timeScale();
}

QJsonArray eventsOf(const LocalHttpServer::Request &request)
{
    return QJsonDocument::fromJson(request.body).object().value(QLatin1String("events")).toArray();
}

QJsonObject paramsOf(const QJsonValue &event)
{
    return event.toObject().value(QLatin1String("params")).toObject();
}

// The diagnostics of ambervane.delivery while a test runs.
QMutex linesLock;
QStringList deliveryLines;

void captureLines(QtMsgType, const QMessageLogContext &context, const QString &message)
{
    QMutexLocker locker(&linesLock);
    if (context.category && QByteArray(context.category).startsWith("ambervane."))
        deliveryLines.append(message);
}

QStringList takeLines()
{
    QMutexLocker locker(&linesLock);
    return std::exchange(deliveryLines, {});
}

} // namespace

class tst_Ga4Delivery : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void workedRecord();
    void sessions_data();
    void sessions();
    void batches_data();
    void batches();
    void validation_data();
    void validation();
    void noApiSecret_data();
    void noApiSecret();
    void secretStaysOut();

private:
    QString path(const char *name) const { return sandbox->filePath(QLatin1String(name)); }
    // An object on the settings of the environment, its session on the clock given.
    std::unique_ptr<TransportObject> object(const std::function<qint64()> &clock);
    // Whether the outbox was made within the usual wait.
    bool outboxMade();
    Outbox::Totals totals();
    QList<QJsonObject> journal() const;
    // The bytes of the outbox and its log.
    QByteArray outboxFiles() const;

    std::unique_ptr<TransportSandbox> sandbox;
};

void tst_Ga4Delivery::initTestCase()
{
    LocalHttpServer::bypassProxies();
    qInstallMessageHandler(captureLines);
}

void tst_Ga4Delivery::init()
{
    sandbox = std::make_unique<TransportSandbox>();
    QVERIFY(sandbox->isValid());
    qputenv("AMBERVANE_OUTBOX", QFile::encodeName(path("outbox.sqlite")));
    qputenv("AMBERVANE_GA4_API_SECRET", secret);
    qputenv("AMBERVANE_FLUSH_MS", "0");
    // The client id of this installation, as the transport reads it back.
    QFile id(path("client_id"));
    QVERIFY(id.open(QIODevice::WriteOnly));
    id.write(clientId + '\n');
    QLoggingCategory::setFilterRules(QStringLiteral("ambervane.*=true"));
    takeLines();
}

void tst_Ga4Delivery::cleanup()
{
    QLoggingCategory::setFilterRules(QString());
    sandbox.reset();
}

std::unique_ptr<TransportObject> tst_Ga4Delivery::object(const std::function<qint64()> &clock)
{
    return std::make_unique<TransportObject>(TransportSettings::fromEnvironment(),
                                             Ga4Session(sandbox->path(), clock));
}

bool tst_Ga4Delivery::outboxMade()
{
    // The sender makes the outbox on its own thread. A send before that may find it busy and
    // post at once, to a server this thread cannot answer while it waits: on a busy machine a
    // case would test that instead of the outbox.
    const QDeadlineTimer ready(scaled(10000));
    while (!Outbox().open(path("outbox.sqlite"), Outbox::Purpose::Read)) {
        if (ready.hasExpired())
            return false;
        QThread::msleep(5);
    }
    return true;
}

Outbox::Totals tst_Ga4Delivery::totals()
{
    Outbox reader;
    Outbox::Totals read;
    if (reader.open(path("outbox.sqlite"), Outbox::Purpose::Read))
        reader.totals(&read);
    return read;
}

QByteArray tst_Ga4Delivery::outboxFiles() const
{
    QByteArray bytes;
    for (const char *name : {"outbox.sqlite", "outbox.sqlite-wal"}) {
        QFile file(path(name));
        if (file.open(QIODevice::ReadOnly))
            bytes += file.readAll();
    }
    return bytes;
}

QList<QJsonObject> tst_Ga4Delivery::journal() const
{
    QFile file(path("journal.jsonl"));
    QList<QJsonObject> lines;
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (!line.isEmpty())
            lines.append(QJsonDocument::fromJson(line).object());
    }
    return lines;
}

void tst_Ga4Delivery::workedRecord()
{
    // README.md's sample report, made at a fixed moment, as the Measurement Protocol request
    // it becomes: the secret is added as it is sent, the event is that of the report's moment.
    LocalHttpServer server;
    QVERIFY(server.listen());
    qputenv("AMBERVANE_GA4_URL", server.url("/mp/collect"));
    auto transport = object([] { return baseMs; });

    QCOMPARE(transport->sendGa4Hit(sampleQuery.constData()), int(Ok));
    QVERIFY(serveUntil([&] { return totals().delivered == 1; }, scaled(10000)));
    transport.reset();

    const LocalHttpServer::Request request = server.requests().constFirst();
    QCOMPARE(request.line,
             QByteArray("POST /mp/collect?measurement_id=G-9&api_secret=s3cr3t-Xy_9 HTTP/1.1"));
    QCOMPARE(request.userAgent, UserAgent::text());
    QCOMPARE(request.contentType, QByteArray("application/json"));
    QCOMPARE(request.body,
             QByteArray("{\"client_id\":\"0b7f3d2e-1c4a-4f3e-9d2b-5a6c7e8f9a0b\","
                        "\"events\":[{\"name\":\"File\",\"params\":{\"cd2\":\"pro\","
                        "\"engagement_time_msec\":1,\"session_id\":1700000000,"
                        "\"ts_action\":\"Save\",\"ts_category\":\"File\","
                        "\"ts_label1\":\"toolbar\",\"ts_label2\":\"ctrl-s\","
                        "\"ts_productname\":\"Demo\",\"ts_productversion\":\"2.1\"},"
                        "\"timestamp_micros\":1700000000123000}],"
                        "\"timestamp_micros\":1700000000123000}"));
    QCOMPARE(server.requests().size(), 1);
}

void tst_Ga4Delivery::sessions_data()
{
    QTest::addColumn<qint64>("gapMs");
    QTest::addColumn<bool>("shared");
    QTest::addColumn<qint64>("engagementMs"); // of the second report

    QTest::newRow("10 minutes apart: one session") << 10 * minuteMs << true << 10 * minuteMs;
    QTest::newRow("31 minutes apart: two") << 31 * minuteMs << false << qint64(1);
}

void tst_Ga4Delivery::sessions()
{
    // Two reports through one object on a clock the test sets; each event keeps the moment
    // its report was made.
    QFETCH(qint64, gapMs);
    QFETCH(bool, shared);
    QFETCH(qint64, engagementMs);

    LocalHttpServer server;
    QVERIFY(server.listen());
    qputenv("AMBERVANE_GA4_URL", server.url("/mp/collect"));
    qint64 now = baseMs;
    auto transport = object([&now] { return now; });
    QCOMPARE(transport->sendGa4Hit("&tid=G-1&en=first"), int(Ok));
    now += gapMs;
    QCOMPARE(transport->sendGa4Hit("&tid=G-1&en=second"), int(Ok));

    QJsonArray events;
    QVERIFY(serveUntil(
        [&] {
            events = {};
            for (const LocalHttpServer::Request &request : server.requests()) {
                for (const QJsonValue &event : eventsOf(request))
                    events.append(event);
            }
            return events.size() == 2;
        },
        scaled(10000)));
    transport.reset();

    const QJsonObject first = paramsOf(events.at(0));
    const QJsonObject second = paramsOf(events.at(1));
    QCOMPARE(first.value(QLatin1String("session_id")).toDouble(), double(baseMs / 1000));
    QCOMPARE(first.value(QLatin1String("session_id")) == second.value(QLatin1String("session_id")),
             shared);
    QCOMPARE(second.value(QLatin1String("engagement_time_msec")).toDouble(), double(engagementMs));
    if (!shared)
        QCOMPARE(second.value(QLatin1String("session_id")).toDouble(),
                 double((baseMs + gapMs) / 1000));
    QCOMPARE(events.at(1).toObject().value(QLatin1String("timestamp_micros")).toDouble(),
             double((baseMs + gapMs) * 1000));
}

void tst_Ga4Delivery::batches_data()
{
    QTest::addColumn<int>("firstStatus"); // of the answer to the first request; the rest: 200
    QTest::addColumn<QList<int>>("sizes"); // events per request, in order
    QTest::addColumn<qint64>("delivered");
    QTest::addColumn<qint64>("rejected");

    // Not retried: those 25 are dropped once, counted, and the rest goes on.
    QTest::newRow("400 to the first batch")
        << 400 << QList<int>{25, 25, 10} << qint64(35) << qint64(25);
    // Tried again after its backoff, as a whole, under the same key.
    QTest::newRow("500 to the first batch")
        << 500 << QList<int>{25, 25, 25, 10} << qint64(60) << qint64(0);
}

void tst_Ga4Delivery::batches()
{
    // 60 events of one measurement id and client, due at once: left by an earlier run, as the
    // transport stores them.
    QFETCH(int, firstStatus);
    QFETCH(QList<int>, sizes);
    QFETCH(qint64, delivered);
    QFETCH(qint64, rejected);

    LocalHttpServer server;
    server.setKeepAlive(true);
    QVERIFY(server.listen());
    const QByteArray url = server.url("/mp/collect?measurement_id=G-1");
    const QByteArray target = "/mp/collect?measurement_id=G-1&api_secret=" + secret;
    server.script(target, {{firstStatus}});
    {
        Outbox earlier;
        QVERIFY(earlier.open(path("outbox.sqlite"), Outbox::Purpose::Store));
        for (int i = 0; i < 60; ++i) {
            Ga4Session::Mark mark;
            mark.sessionId = baseMs / 1000;
            mark.reportTimeMs = baseMs + i;
            const Ga4Event event = Ga4Event::make(
                Ga4Query::parse("&tid=G-1&en=batch&ep.n=" + QByteArray::number(i)), clientId, mark);
            QVERIFY(
                earlier.store({OutboxEntry::make(OperationNames::ga4Hit, url, "application/json",
                                                 Ga4Delivery::storedBody(event))},
                              OutboxLimits(), earlier.clock().nowUs()));
        }
    }
    qputenv("AMBERVANE_GA4_URL", server.url("/mp/collect"));
    auto transport = object({});
    QVERIFY(serveUntil([&] { return totals().entries == 0; }, scaled(10000)));
    // No further try of the rejected batch comes within a second.
    serve(rejected ? 1200 : 100);
    transport.reset();

    const QVector<LocalHttpServer::Request> requests = server.requests();
    QList<int> seen;
    QList<int> numbers;
    for (const LocalHttpServer::Request &request : requests) {
        QCOMPARE(request.target, target);
        QCOMPARE(request.userAgent, UserAgent::text());
        const QJsonArray events = eventsOf(request);
        seen.append(events.size());
        for (const QJsonValue &event : events)
            numbers.append(paramsOf(event).value(QLatin1String("n")).toString().toInt());
    }
    QCOMPARE(seen, sizes);
    // In order, every event once, but the first batch twice when it was tried again.
    QList<int> expected;
    for (int i = 0; i < 60; ++i)
        expected.append(i);
    if (sizes.size() == 4) {
        expected = expected.mid(0, 25) + expected;
        QCOMPARE(requests.at(1).idempotencyKey, requests.at(0).idempotencyKey);
        QCOMPARE(requests.at(1).body, requests.at(0).body);
    }
    QCOMPARE(numbers, expected);
    QVERIFY(requests.at(0).idempotencyKey != requests.constLast().idempotencyKey);

    const Outbox::Totals after = totals();
    QCOMPARE(after.delivered, delivered);
    QCOMPARE(after.rejected, rejected);
    QCOMPARE(after.stored, after.delivered + after.rejected);
    const QStringList lines = takeLines();
    QCOMPARE(lines.filter(QStringLiteral("HTTP %1").arg(firstStatus)).size(), 1);
    if (rejected)
        QVERIFY2(lines.contains(QStringLiteral("sendGa4Hit: HTTP 400: rejected, its 25 entries "
                                               "are dropped")),
                 qPrintable(lines.join(QLatin1Char('\n'))));
}

void tst_Ga4Delivery::validation_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("messages"); // as the journal holds them; empty: none readable

    QTest::newRow("no messages") << QByteArray("{\n  \"validationMessages\": [ ]\n}")
                                 << QStringLiteral("[]");
    QTest::newRow("a message")
        << QByteArray("{\"validationMessages\":[{\"fieldPath\":\"events\",\"description\":"
                      "\"Event at index: [0] has invalid name [_x].\","
                      "\"validationCode\":\"NAME_INVALID\"}]}")
        << QStringLiteral("[{\"description\":\"Event at index: [0] has invalid name [_x].\","
                          "\"fieldPath\":\"events\",\"validationCode\":\"NAME_INVALID\"}]");
    QTest::newRow("not a validation answer") << QByteArray("<html>busy</html>") << QString();
}

void tst_Ga4Delivery::validation()
{
    // The validation server of the same host gets the events; each answer is one journal line.
    QFETCH(QByteArray, answer);
    QFETCH(QString, messages);

    LocalHttpServer server;
    server.setAnswer(answer, "application/json");
    QVERIFY(server.listen());
    qputenv("AMBERVANE_GA4_URL", server.url("/mp/collect"));
    qputenv("AMBERVANE_GA4_VALIDATE", "1");
    auto transport = object({});
    QCOMPARE(transport->sendGa4Hit("&tid=G-7&en=_x"), int(Ok));
    QVERIFY(serveUntil([&] { return totals().delivered == 1; }, scaled(10000)));
    transport.reset();

    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(server.requests().constFirst().target,
             "/debug/mp/collect?measurement_id=G-7&api_secret=" + secret);
    const QList<QJsonObject> lines = journal();
    QCOMPARE(lines.size(), 1);
    const QJsonObject line = lines.constFirst();
    QCOMPARE(line.value(QLatin1String("operation")).toString(), QStringLiteral("ga4Validation"));
    QCOMPARE(line.value(QLatin1String("url")).toString(),
             QString::fromLatin1(server.url("/debug/mp/collect?measurement_id=G-7")));
    QCOMPARE(line.value(QLatin1String("status")).toString(), QStringLiteral("200"));
    QCOMPARE(line.value(QLatin1String("events")).toString(), QStringLiteral("1"));
    QCOMPARE(line.value(QLatin1String("validationMessages")).toString(), messages);
    QCOMPARE(line.contains(QLatin1String("error")), messages.isEmpty());
}

void tst_Ga4Delivery::noApiSecret_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("requests");

    // Google would refuse it: never stored, sent or tried again, but counted.
    QTest::newRow("Measurement Protocol") << QByteArray("/mp/collect") << int(NoApiSecret) << 0;
    QTest::newRow("validation server") << QByteArray("/debug/mp/collect") << int(NoApiSecret) << 0;
    // A collector of its own needs no secret.
    QTest::newRow("own collector") << QByteArray("/g/collect") << int(Ok) << 1;
}

void tst_Ga4Delivery::noApiSecret()
{
    QFETCH(QByteArray, path);
    QFETCH(int, result);
    QFETCH(int, requests);

    LocalHttpServer server;
    QVERIFY(server.listen());
    qputenv("AMBERVANE_GA4_URL", server.url(path));
    qputenv("AMBERVANE_GA4_API_SECRET", "");
    QVERIFY(QFile::remove(this->path("client_id")));
    auto transport = object({});
    QCOMPARE(transport->sendGa4Hit("&tid=G-1&en=menu"), result);
    if (requests)
        QVERIFY(serveUntil([&] { return totals().delivered == requests; }, scaled(10000)));
    serve(300);
    transport.reset();

    QCOMPARE(server.requests().size(), requests);
    const Outbox::Totals after = totals();
    QCOMPARE(after.entries, qint64(0));
    QCOMPARE(after.stored, qint64(requests));
    QCOMPARE(after.rejected, qint64(requests ? 0 : 1));
    if (!requests) {
        QCOMPARE(after.lastError,
                 QByteArray("sendGa4Hit: no API secret (ga4_api_secret) for the Measurement "
                            "Protocol"));
        // Refused before anything else: not even a client id was made for it.
        QVERIFY(!QFile::exists(this->path("client_id")));
        QCOMPARE(takeLines().filter(QStringLiteral("no API secret")).size(), 1);
    }
}

void tst_Ga4Delivery::secretStaysOut()
{
    // Delivered, rejected, retried, validated and posted at once: the secret is in none of
    // the diagnostics, the journal or the outbox file, and neither is the client id.
    LocalHttpServer server;
    server.setAnswer("{\"validationMessages\":[{\"fieldPath\":\"events\",\"description\":"
                     "\"bad\",\"validationCode\":\"VALUE_INVALID\"}]}",
                     "application/json");
    QVERIFY(server.listen());
    const QByteArray target = "/debug/mp/collect?measurement_id=G-2&api_secret=" + secret;
    server.script(target, {{500}, {400}});
    qputenv("AMBERVANE_GA4_URL", server.url("/mp/collect"));
    qputenv("AMBERVANE_GA4_VALIDATE", "1");
    auto transport = object({});
    QVERIFY(outboxMade());
    QCOMPARE(transport->sendGa4Hit("&tid=G-2&en=one&ep.cd1=private-value"), int(Ok));
    QVERIFY(serveUntil([&] { return server.requests().size() == 1; }, scaled(10000)));
    // While it waits for its next try, the entry is in the file: its URL, without the secret.
    QByteArray files = outboxFiles();
    QVERIFY(files.contains("/debug/mp/collect?measurement_id=G-2"));
    QCOMPARE(transport->sendGa4Hit("&tid=G-2&en=two"), int(Ok));
    QVERIFY(serveUntil([&] { return totals().entries == 0; }, scaled(10000)));
    QCOMPARE(transport->sendGa4Hit("&tid=G-2&en=three"), int(Ok));
    // "one" is tried again after a jittered wait, alone, as its request was made at the first
    // try: the 400 rejects it alone, and "two" goes in a request of its own.
    QVERIFY(serveUntil(
        [&] {
            const Outbox::Totals now = totals();
            return now.entries == 0 && now.delivered + now.rejected == 3;
        },
        scaled(10000)));
    transport.reset();
    QCOMPARE(totals().rejected, qint64(1));
    QCOMPARE(totals().delivered, qint64(2));
    files += outboxFiles();
    // The outbox cannot be used: posted at once, with the secret, to the validation server.
    QVERIFY(QFile::remove(path("outbox.sqlite")));
    QFile::remove(path("outbox.sqlite-wal"));
    QFile::remove(path("outbox.sqlite-shm"));
    QVERIFY(QDir().mkpath(path("outbox.sqlite")));
    transport = object({});
    // On a thread of its own, while this one's event loop runs the server.
    std::future<int> direct =
        std::async(std::launch::async, [&] { return transport->sendGa4Hit("&tid=G-2&en=four"); });
    QVERIFY(serveUntil(
        [&] { return direct.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        scaled(10000)));
    QCOMPARE(direct.get(), int(Ok));
    transport.reset();
    QCOMPARE(server.requests().size(), 5);
    QVERIFY(QDir().rmdir(path("outbox.sqlite")));

    const QStringList lines = takeLines();
    QVERIFY2(lines.size() >= 4, qPrintable(lines.join(QLatin1Char('\n'))));
    for (const QString &line : lines) {
        for (const QByteArray &hidden : {secret, clientId, QByteArray("private-value")})
            QVERIFY2(!line.contains(QString::fromLatin1(hidden)), qPrintable(line));
    }
    QFile journalFile(path("journal.jsonl"));
    QVERIFY(journalFile.open(QIODevice::ReadOnly));
    files += journalFile.readAll();
    QVERIFY(files.contains("VALUE_INVALID"));
    QVERIFY(!files.contains(secret));
    QVERIFY(!files.contains("api_secret"));
    // An answer each: 500, 400, and three with a message, the last to the post at once.
    QCOMPARE(journal().size(), 5);
    QCOMPARE(journal().constLast().value(QLatin1String("status")).toString(),
             QStringLiteral("200"));
}

QTEST_GUILESS_MAIN(tst_Ga4Delivery)

#include "tst_ga4delivery.moc"
