// An application developer's setup, end to end against servers on 127.0.0.1 this test starts:
// a dead endpoint beside a live one, a URL changed, entries dropped on request, two
// applications on one machine, and the outbox every application shared before.
#include "localhttpserver.h"
#include "outbox.h"
#include "outboxclientprocess.h"
#include "sendersettings.h"
#include "sendoperation.h"
#include "testenvironment.h"
#include "transportsandbox.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTest>

#include <memory>

namespace {

// The send methods' results are compared with int(Ok), because QCOMPARE wants the same type on
// both sides.
enum Code { Ok = 0 };

// Stretches a time limit for slower machines. Waits measured against a real-time setting, such as
// the 1100 ms in orphanedAfterTheirGrace(), do not go through it.
int scaled(int ms)
{
    return ms * TestEnvironment::timeScale();
}

// Each call asks for a free port anew, so two calls with one path may give different URLs. A test
// that compares the URL later must keep the result.
QByteArray closedUrl(const QByteArray &path)
{
    return "http://127.0.0.1:" + QByteArray::number(LocalHttpServer::freePort()) + path;
}

// A file that cannot be opened and an empty one both give an empty array, so callers must check
// for that before they compare contents.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Each test sets environment variables first and then creates the export object that is to work
// with them. Outcomes are read mostly from two places: the requests the local server received and
// the counters in the outbox file.
class tst_OutboxLanes : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void configuredLanes_data();
    void configuredLanes();
    void deadEndpointHoldsOnlyItself();
    void slowAnswerHoldsTheLane_data();
    void slowAnswerHoldsTheLane();
    void orphanedAfterTheirGrace();
    void dropOnRequest_data();
    void dropOnRequest();
    void applicationsKeepTheirOwnState();
    void oldSharedOutboxDelivered();

private:
    QString outboxPath() const { return sandbox->filePath(QStringLiteral("outbox.sqlite")); }
    // Reads the counters from the file and not from the sending object, so it serves both while
    // that object is alive and after its reset. Without a path it takes the sandbox's outbox.
    Ambervane::Outbox::Totals totals(const QString &path = QString())
    {
        return OutboxClientProcess::totalsOf(path.isEmpty() ? outboxPath() : path);
    }

    // Exists only between init() and cleanup(); outboxPath() dereferences it, so neither it nor
    // totals() without a path may be called outside a test.
    std::unique_ptr<TransportSandbox> sandbox;
};

void tst_OutboxLanes::initTestCase()
{
    LocalHttpServer::bypassProxies();
}

// Qt Test runs this before every data row, so each row starts with a new sandbox. The sandbox must
// come first, as outboxPath() depends on it.
void tst_OutboxLanes::init()
{
    sandbox = std::make_unique<TransportSandbox>();
    QVERIFY(sandbox->isValid());
    qputenv("AMBERVANE_OUTBOX", QFile::encodeName(outboxPath()));
    qputenv("AMBERVANE_FLUSH_MS", "0");
}

void tst_OutboxLanes::cleanup()
{
    // Destroyed here and not by the assignment in init(), which would build the new sandbox before
    // it destroyed the old one.
    sandbox.reset();
}

// The URLs in these rows are matched against the settings filled in by configuredLanes(); change
// both together.
void tst_OutboxLanes::configuredLanes_data()
{
    QTest::addColumn<QByteArray>("operation");
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<bool>("configured");

    const QByteArray mp = "https://www.google-analytics.com/mp/collect";
    QTest::newRow("the own report's URL")
        << QByteArray("sendReportJson") << QByteArray("http://c/report") << true;
    QTest::newRow("an old report URL")
        << QByteArray("sendReportJson") << QByteArray("http://old/report") << false;
    // The URL of the first row again: the answer depends on the pair of operation and URL, not on
    // the URL alone.
    QTest::newRow("the report URL for another operation")
        << QByteArray("sendGa3Event") << QByteArray("http://c/report") << false;
    QTest::newRow("GA3's URL") << QByteArray("sendGa3Event") << QByteArray("http://c/ga3") << true;
    // The configured URL has no query, so this row holds only if the measurement id is left out of
    // the comparison.
    QTest::newRow("the Measurement Protocol, any measurement id")
        << QByteArray("sendGa4Hit") << mp + "?measurement_id=G-7" << true;
    QTest::newRow("the validation server while not validating")
        << QByteArray("sendGa4Hit")
        << QByteArray("https://www.google-analytics.com/debug/mp/collect?measurement_id=G-7")
        << false;
    QTest::newRow("another Measurement Protocol host")
        << QByteArray("sendGa4Hit")
        << QByteArray("https://region1.google-analytics.com/mp/collect?measurement_id=G-7")
        << false;
    QTest::newRow("an unknown operation")
        << QByteArray("laterOperation") << QByteArray("http://c/report") << false;
}

void tst_OutboxLanes::configuredLanes()
{
    QFETCH(QByteArray, operation);
    QFETCH(QByteArray, url);
    QFETCH(bool, configured);
    Ambervane::SenderSettings settings;
    settings.ga3Url = "http://c/ga3";
    settings.reportUrl = "http://c/report";
    settings.ga4Url = "https://www.google-analytics.com/mp/collect";
    // With the target equal to the plain collect URL, the settings are not validating, which the
    // row with the debug URL relies on.
    settings.ga4Target = settings.ga4Url;
    QVERIFY(settings.knowsConfiguration());
    QCOMPARE(settings.configures({"Molvera/Notes", operation, url}), configured);
    // Settings that name no URL say nothing of what is configured.
    QVERIFY(!Ambervane::SenderSettings().knowsConfiguration());
}

void tst_OutboxLanes::deadEndpointHoldsOnlyItself()
{
    // An old report_url that no longer answers, then the live one: the live server gets every
    // later report at once, whatever waits for the dead one.
    const QByteArray dead = closedUrl("/report");
    qputenv("AMBERVANE_REPORT_URL", dead);
    {
        // The block ends this object before the URL changes, so its three reports outlive it in
        // the outbox file. Ok here means accepted, since nothing can have been delivered.
        ExportObjPtr before = createExportObj();
        QVERIFY(before);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(before->sendReportJson("{\"to\":\"dead\"}"), int(Ok));
    }
    LocalHttpServer live;
    QVERIFY(live.listen());
    qputenv("AMBERVANE_REPORT_URL", live.url("/report"));
    ExportObjPtr object = createExportObj();
    QVERIFY(object);
    for (int i = 0; i < 2; ++i)
        QCOMPARE(object->sendReportJson("{\"to\":\"live\"}"), int(Ok));
    // Waits for the outbox's counter and not for the server's requests: a request arrives before
    // its answer can be recorded as a delivery.
    QVERIFY(serveUntil([&] { return totals().delivered == 2; }, scaled(10000)));
    QCOMPARE(live.requests().size(), 2);
    object.reset();
    // Kept for their grace period, the old URL's entries wait.
    Ambervane::Outbox reader;
    QVERIFY(reader.open(outboxPath(), Ambervane::Outbox::Purpose::Read));
    // Waiting entries come grouped, each group with pairs of URL and count. Expected is one group
    // with one pair, the dead URL and 3; the live URL has nothing waiting and does not appear.
    const QVector<Ambervane::Outbox::Pending> pending = reader.pending();
    QCOMPARE(pending.size(), 1);
    QCOMPARE(pending.first().urls.size(), 1);
    QCOMPARE(pending.first().urls.first().first, dead);
    QCOMPARE(pending.first().urls.first().second, qint64(3));
}

void tst_OutboxLanes::slowAnswerHoldsTheLane_data()
{
    QTest::addColumn<QByteArray>("laneRequests"); // empty: the default
    QTest::addColumn<int>("passing"); // delivered while the first request waits for its answer

    QTest::newRow("one at a time, by default") << QByteArray() << 0;
    // The stalled request takes one of the four places, and the other four reports go through the
    // remaining three: 5 - 1 = 4 delivered.
    QTest::newRow("four at a time") << QByteArray("4") << 4;
}

void tst_OutboxLanes::slowAnswerHoldsTheLane()
{
    // A server that does not answer the first request: with one request at a time the lane
    // waits for it; with four, the next reports pass it. Once the server drops that
    // connection, the first goes again. Every report is delivered, none twice.
    QFETCH(QByteArray, laneRequests);
    QFETCH(int, passing);
    const int reports = 5;
    LocalHttpServer server;
    server.setKeepAlive(true);
    QVERIFY(server.listen());
    // Only one reply is scripted, so the first request stalls and the later ones, its own repeat
    // included, are answered.
    server.script("/report", {LocalHttpServer::Reply::stalled()});
    qputenv("AMBERVANE_REPORT_URL", server.url("/report"));
    if (!laneRequests.isEmpty())
        qputenv("AMBERVANE_LANE_REQUESTS", laneRequests);
    ExportObjPtr object = createExportObj();
    QVERIFY(object);
    // The number makes each body different, so the set of bodies below counts reports and not
    // requests.
    for (int i = 0; i < reports; ++i)
        QCOMPARE(object->sendReportJson(("{\"seq\":" + std::to_string(i) + "}").c_str()), int(Ok));

    // While the first waits: what passed it.
    QVERIFY(serveUntil([&] { return server.requests().size() >= 1 + passing; }, scaled(2000)));
    // By default the wait above ends with the very first request. Only this extra time would show
    // a second one that wrongly passed it.
    serve(scaled(300));
    QCOMPARE(server.requests().size(), 1 + passing);
    QCOMPARE(totals().delivered, qint64(passing));

    // Dropped, and tried again after its backoff: all of them, each once.
    server.close();
    // The same port again, because the waiting entry still goes to the URL it was stored with.
    QVERIFY(server.listen(server.port()));
    QVERIFY(serveUntil([&] { return totals().delivered == reports; }, scaled(15000)));
    QSet<QByteArray> bodies;
    QSet<QByteArray> delivered;
    for (const LocalHttpServer::Request &request : server.requests()) {
        bodies.insert(request.body);
        // A repeated request carries the key of its first attempt, so six requests must give five
        // keys.
        delivered.insert(request.idempotencyKey);
    }
    QCOMPARE(bodies.size(), reports);
    QCOMPARE(delivered.size(), reports);
    // The stalled one came twice, the rest once.
    QCOMPARE(server.requests().size(), reports + 1);
    QCOMPARE(totals().entries, qint64(0));
}

void tst_OutboxLanes::orphanedAfterTheirGrace()
{
    // Once past their grace, the entries of a URL no longer configured are dropped and counted.
    qputenv("AMBERVANE_REPORT_URL", closedUrl("/old"));
    {
        ExportObjPtr before = createExportObj();
        QVERIFY(before);
        for (int i = 0; i < 4; ++i)
            QCOMPARE(before->sendReportJson("{\"old\":1}"), int(Ok));
    }
    // Makes the old entries older than the grace of 1 s set below: 1100 ms against 1000 ms. No
    // object is alive meanwhile to send or drop them.
    QTest::qWait(1100);
    LocalHttpServer live;
    QVERIFY(live.listen());
    qputenv("AMBERVANE_REPORT_URL", live.url("/report"));
    qputenv("AMBERVANE_ORPHAN_GRACE_S", "1");
    ExportObjPtr object = createExportObj();
    QVERIFY(object);
    QCOMPARE(object->sendReportJson("{\"new\":1}"), int(Ok));
    QVERIFY(serveUntil([&] { return totals().orphaned == 4 && totals().delivered == 1; },
                       scaled(10000)));
    object.reset();
    // One reading for all the checks below, so that the sum compares counters of the same moment.
    const Ambervane::Outbox::Totals after = totals();
    QCOMPARE(after.entries, qint64(0));
    QCOMPARE(after.delivered, qint64(1));
    // Every stored entry must be accounted for under exactly one outcome or still be waiting. Here
    // 5 stored = 1 delivered + 4 orphaned, with the other terms at 0.
    QCOMPARE(after.stored,
             after.delivered + after.rejected + after.expired + after.evicted + after.orphaned
                 + after.dropped + after.entries);
}

void tst_OutboxLanes::dropOnRequest_data()
{
    QTest::addColumn<bool>("all");
    QTest::addColumn<qint64>("dropped");
    QTest::addColumn<qint64>("left");

    // The test stores three reports for one URL and two GA3 events for another: dropping the first
    // URL removes 3 and leaves 2, dropping all removes 5.
    QTest::newRow("one URL") << false << qint64(3) << qint64(2);
    QTest::newRow("all") << true << qint64(5) << qint64(0);
}

void tst_OutboxLanes::dropOnRequest()
{
    QFETCH(bool, all);
    QFETCH(qint64, dropped);
    QFETCH(qint64, left);
    const QByteArray typo = closedUrl("/reprot");
    qputenv("AMBERVANE_REPORT_URL", typo);
    qputenv("AMBERVANE_GA3_URL", closedUrl("/ga3"));
    {
        ExportObjPtr object = createExportObj();
        QVERIFY(object);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(object->sendReportJson("{}"), int(Ok));
        // These share the outbox with the reports but have another URL, so they must survive when
        // only the reports' URL is dropped.
        for (int i = 0; i < 2; ++i)
            QCOMPARE(sendOperation(object.get(), Ga3, {"UA-1-1", "P", "1", "c", "a", "l", ""}),
                     int(Ok));
    }
    QTest::qWait(scaled(200));
    Ambervane::Outbox outbox;
    QVERIFY(outbox.open(outboxPath(), Ambervane::Outbox::Purpose::Deliver));
    // No real count is negative, so a drop() that never wrote its result would fail the
    // comparison.
    qint64 removed = -1;
    // An empty URL asks for the entries of every URL.
    QVERIFY(outbox.drop(all ? QByteArray() : typo, &removed));
    QCOMPARE(removed, dropped);
    const Ambervane::Outbox::Totals after = totals();
    QCOMPARE(after.entries, left);
    QCOMPARE(after.dropped, dropped);
}

void tst_OutboxLanes::applicationsKeepTheirOwnState()
{
    // Two products on one machine, each with the default locations: two client ids, two
    // outboxes, two journals, each in a folder named for its application.
    qunsetenv("AMBERVANE_OUTBOX");
    qunsetenv("AMBERVANE_JOURNAL");
    LocalHttpServer server;
    QVERIFY(server.listen());
    // The children's isolated user folders (see testenvironment.cpp): one for both.
    const QString user = sandbox->filePath(QStringLiteral("user"));
    const QString data = user + QLatin1String("/data");
    QProcess notesProcess;
    QProcess paintProcess;
    // Both are started before either is waited for, so they run side by side. Pointers, because a
    // QProcess cannot be copied.
    for (QProcess *process : {&notesProcess, &paintProcess}) {
        const QString name =
            process == &notesProcess ? QStringLiteral("Notes") : QStringLiteral("Paint");
        QString error;
        QVERIFY2(OutboxClientProcess::start(
                     *process, {"send-wait", "0", "2", "0"},
                     {{QStringLiteral("OUTBOXCLIENT_APP"), name},
                      {QStringLiteral("AMBERVANE_GA3_URL"), QString::fromUtf8(server.url("/ga3"))},
                      {QStringLiteral("KIV_TEST_USER_FOLDER"), user}},
                     &error),
                 qPrintable(error));
    }
    QVERIFY(serveUntil([&] { return server.requests().size() == 4; }, scaled(15000)));
    for (QProcess *process : {&notesProcess, &paintProcess}) {
        // The child stays until its standard input closes. The server keeps being served while the
        // child ends.
        process->closeWriteChannel();
        QVERIFY(
            serveUntil([&] { return process->state() == QProcess::NotRunning; }, scaled(10000)));
        QCOMPARE(process->exitCode(), 0);
    }
    const QByteArray notes = readAll(data + QLatin1String("/Ambervane/Notes/client_id")).trimmed();
    const QByteArray paint = readAll(data + QLatin1String("/Ambervane/Paint/client_id")).trimmed();
    // Both are checked first, since one missing file would also make the two ids differ.
    QVERIFY(!notes.isEmpty());
    QVERIFY(!paint.isEmpty());
    QVERIFY(notes != paint);
    for (const QString &name : {QStringLiteral("Notes"), QStringLiteral("Paint")}) {
        QVERIFY(QFile::exists(data + QStringLiteral("/Ambervane/%1/outbox.sqlite").arg(name)));
        QVERIFY(QFile::exists(data + QStringLiteral("/Ambervane/%1/journal.jsonl").arg(name)));
    }
    QVERIFY(!QFile::exists(data + QLatin1String("/Ambervane/outbox.sqlite")));
    QSet<QByteArray> clients;
    for (const LocalHttpServer::Request &request : server.requests()) {
        // The id starts after the 5 characters of "&cid=" and is 36 long. Without that parameter
        // the slice would be some other text, and the comparison of the sets would fail.
        const int at = request.body.indexOf("&cid=");
        clients.insert(request.body.mid(at + 5, 36));
    }
    // Four requests must come down to exactly the two ids on disk, so each application sends the
    // id from its own folder.
    QCOMPARE(clients, (QSet<QByteArray>{notes, paint}));
}

void tst_OutboxLanes::oldSharedOutboxDelivered()
{
    // The outbox every application shared before each had its own: what waits in it goes out
    // as well, with the application's own outbox beside it.
    qunsetenv("AMBERVANE_OUTBOX");
    const QString data = sandbox->dataHome();
    const QString shared = data + QLatin1String("/Ambervane/outbox.sqlite");
    LocalHttpServer server;
    QVERIFY(server.listen());
    {
        // Filled and closed before the export object exists, as if left behind by an earlier run.
        // The server already listens, because the entry's URL needs its port.
        Ambervane::Outbox old;
        QVERIFY(old.open(shared, Ambervane::Outbox::Purpose::Store));
        Ambervane::OutboxEntry entry = Ambervane::OutboxEntry::make(
            "sendReportJson", server.url("/report"), "application/json", "{\"old\":1}");
        QVERIFY(old.store({entry}, Ambervane::OutboxLimits(), old.clock().nowUs()));
    }
    // The same URL as the old entry's, so that entry belongs to a configured URL and is not one to
    // be orphaned.
    qputenv("AMBERVANE_REPORT_URL", server.url("/report"));
    ExportObjPtr object = createExportObj();
    QVERIFY(object);
    QCOMPARE(object->sendReportJson("{\"new\":1}"), int(Ok));
    QVERIFY(
        serveUntil([&] { return totals(shared).delivered == 1 && server.requests().size() == 2; },
                   scaled(10000)));
    object.reset();
    QCOMPARE(totals(shared).entries, qint64(0));
    QCOMPARE(totals(shared).delivered, qint64(1));
}

// Runs with a QCoreApplication, so the tests need no display but still have the event loop that
// sockets and processes use.
QTEST_GUILESS_MAIN(tst_OutboxLanes)

#include "tst_outboxlanes.moc"
