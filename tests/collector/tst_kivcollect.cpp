#include "collectorprocess.h"
#include "outboxclients.h"
#include "rawhttp.h"
#include "testenvironment.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QSet>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <sqlite3.h>

#include <csignal>
#include <memory>

namespace {

const QByteArray sampleDocument =
    R"({"actions":{"core_func_name":null,"event_action":"Save","event_category":"File","event_label1":"toolbar","event_label2":"ctrl-s","event_type":"event","func_step":null,"key_point":null},"brand":"PC","cross_end_id":"cross-7","email":"someone@example.org","entry":"install","is_new":1,"is_vip":0,"model":"PC","phone":"","pid":"","product":"Demo","product_version":"2.1","source_type":"product"})";

int scaled(int ms)
{
    return ms * TestEnvironment::timeScale();
}

QByteArray newKey()
{
    return QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
}

QByteArray withLabels(int count)
{
    QJsonObject object = QJsonDocument::fromJson(sampleDocument).object();
    QJsonObject actions = object.value("actions").toObject();
    for (int i = 1; i <= count; ++i)
        actions.insert(QStringLiteral("event_label%1").arg(i), "x");
    object.insert("actions", actions);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// One value of the store, read with SQLite itself while the collector runs.
qint64 scalar(const QString &store, const QByteArray &sql)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(store).constData(), &db, SQLITE_OPEN_READONLY, nullptr)
        != SQLITE_OK) {
        sqlite3_close(db);
        return -1;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt *statement = nullptr;
    qint64 value = -1;
    if (sqlite3_prepare_v2(db, sql.constData(), -1, &statement, nullptr) == SQLITE_OK
        && sqlite3_step(statement) == SQLITE_ROW)
        value = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
}

} // namespace

// The built kivcollect over HTTP on 127.0.0.1: bad input of every kind answered while it keeps
// serving, reports stored once however often they come and however the client dies, nothing
// acknowledged lost when the collector is killed, its command line, import and report.
class tst_KivCollect : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void badInput_data();
    void badInput();
    void onlyGoodReportsStored();
    void sameReportTwice();
    void clientKilledMidRequest_data();
    void clientKilledMidRequest();
    void killedWhileReportsStream();
    void stopsCleanly();
    void commandLine_data();
    void commandLine();
    void cannotStart_data();
    void cannotStart();
    void apiToken();
    void importAndReport();

private:
    QTemporaryDir home;
    std::unique_ptr<CollectorProcess> shared;
    int goodPosts = 0;
};

void tst_KivCollect::initTestCase()
{
    QVERIFY(home.isValid());
    qputenv("no_proxy", "127.0.0.1,localhost");
    shared = std::make_unique<CollectorProcess>(home.filePath("shared"));
    // Slow requests get 2 s, so that the slow-client rows take little time.
    QVERIFY2(shared->start({"--rate", "0", "--request-timeout", "2"}),
             qPrintable(shared->errorOutput()));
}

void tst_KivCollect::cleanupTestCase()
{
    if (shared)
        QVERIFY2(shared->stop(), qPrintable(shared->errorOutput()));
}

void tst_KivCollect::badInput_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("byteDelayMs");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reason");
    QTest::addColumn<QByteArray>("counted"); // the health key; empty: not a report's refusal

    using RawHttp::request;
    const auto report = [](const QByteArray &body) {
        return request("POST", "/report", RawHttp::reportHeaders(newKey()), body);
    };
    QTest::newRow("not JSON") << report("<report/>") << 0 << 400 << QByteArray("body is not JSON")
                              << QByteArray("not_json");
    QTest::newRow("JSON, not an object") << report("[\"Demo\"]") << 0 << 400
                                         << QByteArray("not an object") << QByteArray("not_object");
    QTest::newRow("missing product")
        << report(R"({"product_version":"1","actions":{}})") << 0 << 400
        << QByteArray("missing \"product\"") << QByteArray("missing_field");
    QTest::newRow("missing actions")
        << report(R"({"product":"Demo","product_version":"1"})") << 0 << 400
        << QByteArray("missing \"actions\"") << QByteArray("missing_field");
    QTest::newRow("wrong type") << report(
        R"({"product":"Demo","product_version":"1","actions":{"func_step":"two"}})")
                                << 0 << 400 << QByteArray("\"func_step\" must be a whole number")
                                << QByteArray("wrong_type");
    QTest::newRow("invalid UTF-8")
        << report("{\"product\":\"Demo\xed\xa0\x80\",\"product_version\":\"1\",\"actions\":{}}")
        << 0 << 400 << QByteArray("not valid UTF-8") << QByteArray("invalid_utf8");
    QTest::newRow("1,000 labels") << report(withLabels(1000)) << 0 << 400
                                  << QByteArray("more than 256 labels")
                                  << QByteArray("too_many_labels");
    QTest::newRow("10,000 labels, over 64 KiB")
        << report(withLabels(10000)) << 0 << 413 << QByteArray("larger than 64 KiB")
        << QByteArray("too_large");
    QTest::newRow("10 MB body") << report(QByteArray(10 * 1024 * 1024, ' ') + sampleDocument) << 0
                                << 413 << QByteArray("larger than 64 KiB")
                                << QByteArray("too_large");
    QByteArray chunked = "POST /report HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                         "application/json\r\nIdempotency-Key: k\r\nTransfer-Encoding: "
                         "chunked\r\n\r\n";
    for (int i = 0; i < 5; ++i)
        chunked += "8000\r\n" + QByteArray(0x8000, ' ') + "\r\n";
    chunked += "0\r\n\r\n";
    QTest::newRow("chunked, over 64 KiB")
        << chunked << 0 << 413 << QByteArray("larger than 64 KiB") << QByteArray("too_large");
    QTest::newRow("slow client, its head a byte a second")
        << report(sampleDocument) << 1000 << 408 << QByteArray("not complete in time")
        << QByteArray();
    const QByteArray whole = report(sampleDocument);
    const int headEnd = whole.indexOf("\r\n\r\n") + 4;
    QTest::newRow("slow client, its body a byte a second")
        << whole << -headEnd << 408 << QByteArray("not complete in time") << QByteArray("timeout");
    QTest::newRow("another content type")
        << request("POST", "/report",
                   {{"Content-Type", "text/plain"}, {"Idempotency-Key", newKey()}}, sampleDocument)
        << 0 << 415 << QByteArray("Content-Type must be application/json")
        << QByteArray("content_type");
    QTest::newRow("no Idempotency-Key")
        << request("POST", "/report", {{"Content-Type", "application/json"}}, sampleDocument) << 0
        << 400 << QByteArray("missing Idempotency-Key") << QByteArray("missing_key");
    QTest::newRow("not HTTP") << QByteArray("HELLO\r\n\r\n") << 0 << 400
                              << QByteArray("bad request") << QByteArray();
}

void tst_KivCollect::badInput()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, byteDelayMs);
    QFETCH(int, status);
    QFETCH(QByteArray, reason);
    QFETCH(QByteArray, counted);
    const int port = shared->port();
    const QJsonObject before = RawHttp::health(port).value("rejected").toObject();
    // A negative delay: the head (of that many bytes) at once, then the body a byte a second.
    HttpReply reply;
    QElapsedTimer clock;
    clock.start();
    if (byteDelayMs < 0) {
        QTcpSocket socket;
        socket.setProxy(QNetworkProxy::NoProxy);
        socket.connectToHost(QHostAddress::LocalHost, quint16(port));
        QVERIFY(socket.waitForConnected(scaled(5000)));
        socket.write(bytes.left(-byteDelayMs));
        QVERIFY(socket.waitForBytesWritten(scaled(5000)));
        QByteArray received;
        for (int i = -byteDelayMs; i < bytes.size() && received.isEmpty()
             && socket.state() == QAbstractSocket::ConnectedState;
             ++i) {
            socket.write(bytes.constData() + i, 1);
            socket.waitForBytesWritten(1000);
            socket.waitForReadyRead(1000);
            // Also what arrived while the byte was written.
            received += socket.readAll();
        }
        while (socket.waitForReadyRead(scaled(3000)))
            received += socket.readAll();
        received += socket.readAll();
        reply.status = received.split(' ').value(1).toInt();
        reply.body = received.mid(received.indexOf("\r\n\r\n") + 4);
    } else {
        reply = RawHttp::exchange(port, bytes, scaled(30000), byteDelayMs);
    }
    QCOMPARE(reply.status, status);
    QVERIFY2(reply.body.contains(reason), reply.body.constData());
    QCOMPARE(reply.body.count('\n'), 1);
    if (status == 408) {
        // The request's own time, not the slow client's pace, ends it.
        QVERIFY(clock.elapsed() >= 1900);
        QVERIFY(clock.elapsed() < scaled(8000));
    }
    // It keeps serving.
    const HttpReply good = RawHttp::post(port, sampleDocument, RawHttp::reportHeaders(newKey()));
    QCOMPARE(good.status, 200);
    ++goodPosts;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            const QJsonObject after = RawHttp::health(port).value("rejected").toObject();
            for (const QString &key : after.keys()) {
                const int added = after.value(key).toInt() - before.value(key).toInt();
                if (added != (key == QLatin1String(counted) ? 1 : 0))
                    return false;
            }
            return counted.isEmpty() || after.contains(QLatin1String(counted));
        }(),
        scaled(5000));
}

void tst_KivCollect::onlyGoodReportsStored()
{
    // After the whole table: only the reports that got a 200 are in the store.
    QCOMPARE(scalar(shared->storePath(), "SELECT COUNT(*) FROM events"), qint64(goodPosts));
    QCOMPARE(RawHttp::health(shared->port()).value("accepted").toInt(), goodPosts);
}

void tst_KivCollect::sameReportTwice()
{
    const QByteArray key = newKey();
    const RawHttp::Headers headers = RawHttp::reportHeaders(key, "2023-11-14T22:13:20.123Z");
    CollectorProcess collector(home.filePath("twice"));
    QVERIFY(collector.start({"--retain-days", "36500"}));
    const HttpReply first = RawHttp::post(collector.port(), sampleDocument, headers);
    QCOMPARE(first.status, 200);
    QCOMPARE(first.body, QByteArray("stored\n"));
    const HttpReply second = RawHttp::post(collector.port(), sampleDocument, headers);
    QCOMPARE(second.status, 200);
    QCOMPARE(second.body, QByteArray("duplicate\n"));
    QCOMPARE(scalar(collector.storePath(), "SELECT COUNT(*) FROM events"), qint64(1));
    const QJsonObject counts = RawHttp::health(collector.port());
    QCOMPARE(counts.value("accepted").toInt(), 1);
    QCOMPARE(counts.value("duplicates").toInt(), 1);
    QVERIFY(collector.stop());
}

void tst_KivCollect::clientKilledMidRequest_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QByteArray>("retryAnswer");

    // Killed with half its body sent: nothing stored, the retry stores it.
    QTest::newRow("half the body sent") << "partial" << QByteArray("stored\n");
    // Killed after sending it all, before reading the answer: stored, the retry is a copy.
    QTest::newRow("answer never read") << "whole" << QByteArray("duplicate\n");
}

void tst_KivCollect::clientKilledMidRequest()
{
    QFETCH(QString, mode);
    QFETCH(QByteArray, retryAnswer);
    CollectorProcess collector(home.filePath("killed-" + mode));
    QVERIFY(collector.start({"--rate", "0"}));
    const QByteArray key = newKey();
    QProcess client;
    client.start(REPORTCLIENT_FILE,
                 {mode, QString::number(collector.port()), QString::fromLatin1(key)});
    QVERIFY(client.waitForReadyRead(scaled(10000)));
    QCOMPARE(client.readLine().trimmed(), QByteArray("sent"));
    if (mode == "whole") {
        // Its commit is the answer it never reads.
        QVERIFY(TestEnvironment::waitUntil(
            [&] { return scalar(collector.storePath(), "SELECT COUNT(*) FROM events") == 1; },
            scaled(10000)));
    }
    ::kill(pid_t(client.processId()), SIGKILL);
    QVERIFY(client.waitForFinished(scaled(10000)));
    if (mode == "partial") {
        QVERIFY(TestEnvironment::waitUntil(
            [&] {
                return RawHttp::health(collector.port())
                           .value("rejected")
                           .toObject()
                           .value("incomplete")
                           .toInt()
                    == 1;
            },
            scaled(10000)));
        QCOMPARE(scalar(collector.storePath(), "SELECT COUNT(*) FROM events"), qint64(0));
    }
    // The outbox's retry carries the same key and the same document.
    const QByteArray body =
        QByteArray(
            R"({"actions":{"core_func_name":null,"event_action":"Stream","event_category":"Durability","event_label1":"raw-)")
        + key
        + R"(","event_type":"event","func_step":null,"key_point":null},"brand":"PC","cross_end_id":"","email":"","is_login":0,"is_new":0,"is_vip":0,"model":"PC","phone":"","pid":"","product":"Durable","product_version":"1.0","source_type":"product"})";
    const HttpReply retry = RawHttp::post(collector.port(), body, RawHttp::reportHeaders(key));
    QCOMPARE(retry.status, 200);
    QCOMPARE(retry.body, retryAnswer);
    QCOMPARE(RawHttp::post(collector.port(), body, RawHttp::reportHeaders(key)).body,
             QByteArray("duplicate\n"));
    QCOMPARE(scalar(collector.storePath(), "SELECT COUNT(*) FROM events WHERE key = '" + key + "'"),
             qint64(1));
    QVERIFY(collector.stop());
}

void tst_KivCollect::killedWhileReportsStream()
{
    constexpr int clients = 4;
    constexpr int perClient = 2500;
    CollectorProcess collector(home.filePath("durable"));
    QVERIFY(collector.start({"--rate", "0"}));
    const int port = collector.port();
    OutboxClients installations(home.filePath("durable"), clients, perClient);
    QVERIFY(installations.start({QStringLiteral("http://127.0.0.1:%1/report").arg(port)}));
    // Killed while the reports stream in.
    const QString store = collector.storePath();
    QVERIFY(TestEnvironment::waitUntil(
        [&] { return scalar(store, "SELECT COUNT(*) FROM events") >= 1000; }, scaled(60000)));
    collector.kill();
    const qint64 storedAtKill = scalar(store, "SELECT COUNT(*) FROM events");
    QVERIFY2(storedAtKill < clients * perClient, "the kill came too late to show anything");

    // Every report its client saw a 200 for has left its outbox; each must be in the store.
    const QSet<QString> acknowledged = installations.all() - installations.waiting();
    QVERIFY(!acknowledged.isEmpty());
    QVERIFY(collector.start({"--rate", "0"}, port));
    qint64 missing = 0;
    {
        sqlite3 *db = nullptr;
        sqlite3_open_v2(QFile::encodeName(store).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt *statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT labels FROM events", -1, &statement, nullptr);
        QSet<QString> stored;
        while (sqlite3_step(statement) == SQLITE_ROW)
            stored.insert(QString::fromUtf8(
                reinterpret_cast<const char *>(sqlite3_column_text(statement, 0))));
        sqlite3_finalize(statement);
        sqlite3_close(db);
        for (const QString &label : acknowledged)
            missing += stored.contains("[\"" + label + "\"]") ? 0 : 1;
    }
    QCOMPARE(missing, qint64(0));

    // The outboxes deliver the rest: every report once.
    QVERIFY2(
        TestEnvironment::waitUntil(
            [&] { return scalar(store, "SELECT COUNT(*) FROM events") == clients * perClient; },
            scaled(60000)),
        qPrintable(QString::number(scalar(store, "SELECT COUNT(*) FROM events"))));
    QCOMPARE(scalar(store, "SELECT COUNT(DISTINCT labels) FROM events"),
             qint64(clients * perClient));
    QVERIFY2(
        TestEnvironment::waitUntil([&] { return installations.allDelivered(); }, scaled(30000)),
        qPrintable(installations.state()));
    // The counts went down with the rows: none lost, none twice.
    QCOMPARE(RawHttp::health(collector.port()).value("accepted").toInt(), clients * perClient);
    QVERIFY(installations.finish());
    QVERIFY(collector.stop());
}

void tst_KivCollect::stopsCleanly()
{
    CollectorProcess collector(home.filePath("stop"));
    QVERIFY(collector.start());
    QCOMPARE(
        RawHttp::post(collector.port(), sampleDocument, RawHttp::reportHeaders(newKey())).status,
        200);
    QCOMPARE(RawHttp::post(collector.port(), "x", RawHttp::reportHeaders(newKey())).status, 400);
    QVERIFY(collector.stop());
    // Everything committed; the refusal's count went in with the last transaction.
    QCOMPARE(scalar(collector.storePath(), "SELECT COUNT(*) FROM events"), qint64(1));
    QCOMPARE(scalar(collector.storePath(),
                    "SELECT value FROM counters WHERE name = 'rejected:not_json'"),
             qint64(1));
    QVERIFY(!QFile::exists(collector.storePath() + "-wal")
            || QFileInfo(collector.storePath() + "-wal").size() == 0);
    // The key file it made on the first start, private.
    QCOMPARE(QFileInfo(home.filePath("stop/store/kivcollect.key")).permissions()
                 & (QFile::ReadGroup | QFile::ReadOther),
             QFile::Permissions());
}

void tst_KivCollect::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");

    QTest::newRow("help") << QStringList{"--help"} << 0 << "kivcollect serve [options]"
                          << "";
    QTest::newRow("serve help") << QStringList{"serve", "--help"} << 0 << "--retain-days DAYS"
                                << "";
    QTest::newRow("import help") << QStringList{"import", "--help"} << 0 << "--client-id ID"
                                 << "";
    QTest::newRow("report help") << QStringList{"report", "--help"} << 0 << "--from YYYY-MM-DD"
                                 << "";
    QTest::newRow("no command") << QStringList() << 2 << ""
                                << "name a command";
    QTest::newRow("bad option") << QStringList{"serve", "--rate", "-1"} << 2 << ""
                                << "kivcollect serve: --rate must be a number from 0 to";
    QTest::newRow("report without a store")
        << QStringList{"report", "--store", "/nonexistent/events.sqlite"} << 1 << ""
        << "there is no store at /nonexistent/events.sqlite";
    QTest::newRow("import of no file")
        << QStringList{"import", "/nonexistent/journal.jsonl"} << 1 << ""
        << "cannot read the journal /nonexistent/journal.jsonl";
}

void tst_KivCollect::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);
    const CollectorProcess collector(home.filePath("commands"));
    const CollectorProcess::Run run = collector.run(arguments);
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.out.contains(out), qPrintable(run.out));
    QVERIFY2(run.err.contains(err), qPrintable(run.err));
}

void tst_KivCollect::cannotStart_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("err");

    QTest::newRow("port taken") << "port"
                                << "choose another address or port with --listen";
    QTest::newRow("store is a folder") << "folder"
                                       << "as a regular file of this user";
    QTest::newRow("readable token file") << "token"
                                         << "can be read by others: chmod 600";
    QTest::newRow("token required, none given") << "required"
                                                << "needs a token";
}

void tst_KivCollect::cannotStart()
{
    QFETCH(QString, setup);
    QFETCH(QString, err);
    const QString folder = home.filePath("cannot-" + setup);
    CollectorProcess collector(folder);
    QStringList arguments{"serve", "--listen", "127.0.0.1:0", "--store",
                          folder + "/store/events.sqlite"};
    if (setup == "port")
        arguments[2] = QStringLiteral("127.0.0.1:%1").arg(shared->port());
    if (setup == "folder")
        QVERIFY(QDir().mkpath(folder + "/store/events.sqlite"));
    if (setup == "token") {
        QFile token(folder + "/token");
        QVERIFY(token.open(QIODevice::WriteOnly));
        token.write("a-token-long-enough-1234\n");
        token.close();
        QVERIFY(token.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        arguments << "--api-token-file" << token.fileName();
    }
    if (setup == "required")
        arguments << "--api-token-required";
    const CollectorProcess::Run run = collector.run(arguments);
    QVERIFY(run.exitCode == 1 || run.exitCode == 2);
    QVERIFY2(run.err.contains(err), qPrintable(run.err));
    QVERIFY(!run.err.contains('\n') || run.err.indexOf('\n') == run.err.size() - 1);
}

void tst_KivCollect::apiToken()
{
    const QString folder = home.filePath("token");
    QVERIFY(QDir().mkpath(folder));
    QFile token(folder + "/token");
    QVERIFY(token.open(QIODevice::WriteOnly));
    token.write("a-token-long-enough-1234\n");
    token.close();
    QVERIFY(token.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    CollectorProcess collector(folder);
    QVERIFY2(collector.start({"--api-token-file", token.fileName(), "--api-token-required"}),
             qPrintable(collector.errorOutput()));
    const HttpReply refused = RawHttp::get(collector.port(), "/api/v1/health");
    QCOMPARE(refused.status, 401);
    QCOMPARE(refused.headers.value("www-authenticate"), QByteArray("Bearer realm=\"kivcollect\""));
    QCOMPARE(RawHttp::get(collector.port(), "/api/v1/health",
                          {{"Authorization", "Bearer a-token-long-enough-123"}})
                 .status,
             401);
    QCOMPARE(RawHttp::get(collector.port(), "/api/v1/health",
                          {{"Authorization", "Bearer a-token-long-enough-1234"}})
                 .status,
             200);
    // Ingest needs no token.
    QCOMPARE(
        RawHttp::post(collector.port(), sampleDocument, RawHttp::reportHeaders(newKey())).status,
        200);
    QVERIFY(collector.stop());
}

void tst_KivCollect::importAndReport()
{
    const QString folder = home.filePath("import");
    QVERIFY(QDir().mkpath(folder + "/journal"));
    QFile journal(folder + "/journal/journal.jsonl");
    QVERIFY(journal.open(QIODevice::WriteOnly));
    const auto line = [](const char *time, const QByteArray &document) {
        return QJsonDocument(QJsonObject{{"time", time},
                                         {"operation", "sendReportJson"},
                                         {"json", QString::fromUtf8(document)}})
                   .toJson(QJsonDocument::Compact)
            + '\n';
    };
    journal.write(line("2024-03-01T09:00:00.000Z", sampleDocument));
    journal.write(line("2024-03-01T09:05:00.000Z", sampleDocument));
    journal.write(line("2024-03-02T10:00:00.000Z", sampleDocument));
    journal.write(
        R"({"time":"2024-03-02T10:00:00.001Z","operation":"sendGa4Hit","query":"&tid=G-1"})"
        "\n");
    journal.write(line("2024-03-02T10:00:00.002Z", "{}"));
    journal.close();
    QFile clientId(folder + "/journal/client_id");
    QVERIFY(clientId.open(QIODevice::WriteOnly));
    clientId.write("0b7f3d2e-1c4a-4f3e-9d2b-5a6c7e8f9a0b\n");
    clientId.close();

    const CollectorProcess collector(folder);
    const QString store = folder + "/store/events.sqlite";
    const QStringList import{"import", journal.fileName(), "--store",
                             store,    "--retain-days",    "36500"};
    CollectorProcess::Run run = collector.run(import);
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.out.contains(
                 "4 reports: 3 stored, 0 already in the store, 1 refused (missing_field 1); "
                 "1 other lines, 0 unreadable"),
             qPrintable(run.out));
    QVERIFY(run.out.contains("installation: 0b7f3d2e-1c4a-4f3e-9d2b-5a6c7e8f9a0b"));
    run = collector.run(import);
    QVERIFY2(run.out.contains("4 reports: 0 stored, 3 already in the store, 1 refused"),
             qPrintable(run.out));

    run = collector.run({"report", "--store", store, "--from", "2024-03-01", "--to", "2024-03-03"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(
        run.out,
        QString(
            "Demo, UTC days\n"
            "day         active installations  runs  first starts  installs  updates  events\n"
            "2024-03-01                     1     2             2         2        0       2\n"
            "2024-03-02                     1     1             1         1        0       1\n"
            "2024-03-03                     0     0             0         0        0       0\n"));
    run = collector.run({"report", "--store", store, "--product", "Demo", "--from", "2024-03-04",
                         "--to", "2024-03-03"});
    QCOMPARE(run.exitCode, 2);
    QVERIFY(run.err.contains("from must not be after to"));
    // A collector serving the store answers the same.
    CollectorProcess served(folder);
    QVERIFY(served.start({"--retain-days", "36500"}));
    const QJsonObject overview =
        QJsonDocument::fromJson(
            RawHttp::get(served.port(),
                         "/api/v1/overview?product=Demo&from=2024-03-02&to=2024-03-02")
                .body)
            .object();
    QCOMPARE(overview.value("days").toArray().first().toObject().value("events").toInt(), 1);
    QVERIFY(served.stop());
}

QTEST_GUILESS_MAIN(tst_KivCollect)
#include "tst_kivcollect.moc"
