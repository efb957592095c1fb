// What an attacker or a hostile machine does to the outbox and its sender, end to end against
// servers on 127.0.0.1 this test starts: damaged files, kills in the middle of a request,
// clocks that step, redirects, floods, long events, two applications with their own secrets,
// an outbox another process holds locked.
#include "localhttpserver.h"
#include "outbox.h"
#include "outboxclientprocess.h"
#include "sendoperation.h"
#include "testenvironment.h"
#include "transportsandbox.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMap>
#include <QMutex>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>

#include <csignal>
#include <sqlite3.h>
#include <unistd.h>

namespace {

enum Code { Ok = 0 };

const char *const libfaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

int scaled(int ms)
{
    return ms * TestEnvironment::timeScale();
}

QMutex linesLock;
QStringList lines;

void keepLine(QtMsgType, const QMessageLogContext &context, const QString &text)
{
    if (QByteArray(context.category).startsWith("ambervane")) {
        QMutexLocker locker(&linesLock);
        lines.append(text);
    }
}

QStringList takeLines()
{
    QMutexLocker locker(&linesLock);
    return std::exchange(lines, {});
}

QString closedUrl(const QByteArray &path)
{
    return QStringLiteral("http://127.0.0.1:%1").arg(LocalHttpServer::freePort())
        + QString::fromLatin1(path);
}

// The label numbers of the Measurement Protocol events a request carries.
QList<int> labelsOf(const LocalHttpServer::Request &request)
{
    QList<int> found;
    const QJsonArray events =
        QJsonDocument::fromJson(request.body).object().value(QLatin1String("events")).toArray();
    for (const QJsonValue &event : events) {
        const QString label = event.toObject()
                                  .value(QLatin1String("params"))
                                  .toObject()
                                  .value(QLatin1String("ts_label1"))
                                  .toString();
        found.append(label.mid(1).toInt());
    }
    return found;
}

QString ga4Query(int n, const QString &label)
{
    return QStringLiteral("&tid=G-1&ep.ts_productname=Faults&ep.ts_productversion=1.0"
                          "&ep.ts_category=test&ep.ts_action=send&ep.ts_label1=%1&en=test")
        .arg(label.isEmpty() ? QStringLiteral("r%1").arg(n) : label);
}

} // namespace

class tst_OutboxFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void redirects_data();
    void redirects();
    void damagedOutboxSetAside();
    void unreadableHeaderSaysWhy();
    void killAtTheFirstMeasurementRequest();
    void clockSteps_data();
    void clockSteps();
    void floodKeepsEveryOperation();
    void measurementBodiesCapped();
    void secretsStayWithTheirApplication();
    void lockedOutboxAndStalledServer();

private:
    QString outboxPath() const { return sandbox->filePath(QStringLiteral("outbox.sqlite")); }
    void start(QProcess &process, const QStringList &arguments,
               const QMap<QString, QString> &extra = {}) const;
    Ambervane::Outbox::Totals totals();

    std::unique_ptr<TransportSandbox> sandbox;
};

void tst_OutboxFaults::initTestCase()
{
    LocalHttpServer::bypassProxies();
    qInstallMessageHandler(keepLine);
}

void tst_OutboxFaults::init()
{
    sandbox = std::make_unique<TransportSandbox>();
    QVERIFY(sandbox->isValid());
    qputenv("AMBERVANE_OUTBOX", QFile::encodeName(outboxPath()));
    qputenv("AMBERVANE_FLUSH_MS", "0");
    QLoggingCategory::setFilterRules(QStringLiteral("ambervane.*=true"));
    takeLines();
}

void tst_OutboxFaults::cleanup()
{
    QLoggingCategory::setFilterRules(QString());
    sandbox.reset();
}

void tst_OutboxFaults::start(QProcess &process, const QStringList &arguments,
                             const QMap<QString, QString> &extra) const
{
    QString error;
    QVERIFY2(OutboxClientProcess::start(process, arguments, extra, &error), qPrintable(error));
}

Ambervane::Outbox::Totals tst_OutboxFaults::totals()
{
    return OutboxClientProcess::totalsOf(outboxPath());
}

void tst_OutboxFaults::redirects_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("location"); // a path of the server, or a whole URL
    QTest::addColumn<int>("toReport"); // requests to /report, the redirect's included
    QTest::addColumn<int>("toMoved"); // requests to /moved

    // A collector that moves loses nothing: the entry waits and goes once it answers.
    QTest::newRow("302: kept, tried again") << 302 << QByteArray("/moved") << 2 << 0;
    QTest::newRow("301: kept, tried again") << 301 << QByteArray("/moved") << 2 << 0;
    QTest::newRow("307 to the same server: followed once") << 307 << QByteArray("/moved") << 1 << 1;
    QTest::newRow("308 to the same server: followed once") << 308 << QByteArray("/moved") << 1 << 1;
    QTest::newRow("307 to another host: kept, tried again")
        << 307 << QByteArray("http://127.0.0.2:9/moved") << 2 << 0;
}

void tst_OutboxFaults::redirects()
{
    QFETCH(int, status);
    QFETCH(QByteArray, location);
    QFETCH(int, toReport);
    QFETCH(int, toMoved);

    LocalHttpServer server;
    server.setKeepAlive(true);
    QVERIFY(server.listen());
    server.script("/report", {LocalHttpServer::Reply(status, {}, {}, {}, location)});
    qputenv("AMBERVANE_REPORT_URL", server.url("/report"));
    ExportObjPtr object = createExportObj();
    QVERIFY(object);
    QCOMPARE(object->sendReportJson("{\"seq\":1}"), int(Ok));
    QVERIFY(serveUntil([&] { return totals().delivered == 1; }, scaled(10000)));
    object.reset();

    QCOMPARE(server.requests("/report").size(), toReport);
    QCOMPARE(server.requests("/moved").size(), toMoved);
    for (const LocalHttpServer::Request &request : server.requests())
        QCOMPARE(request.body, QByteArray("{\"seq\":1}"));
    const Ambervane::Outbox::Totals after = totals();
    QCOMPARE(after.rejected, qint64(0));
    QCOMPARE(after.entries, qint64(0));
    if (toReport == 2)
        QVERIFY(after.lastError.contains("a redirect, not followed"));
}

void tst_OutboxFaults::damagedOutboxSetAside()
{
    // Random bytes in the middle of the outbox, while no process runs: the next run finds it,
    // sets it aside whole, says so, and delivers every later report from a fresh one.
    // The later run's server, listening already, so that the earlier run's dead one is
    // another port.
    LocalHttpServer server;
    QVERIFY(server.listen());
    {
        // An earlier run, a process that has ended, left entries for a server that was down.
        QProcess earlier;
        start(earlier, {"send", "0", "1500", "0"},
              {{QStringLiteral("AMBERVANE_REPORT_URL"), closedUrl("/report")}});
        QVERIFY(earlier.waitForFinished(scaled(30000)));
        QCOMPARE(earlier.exitCode(), 0);
    }
    // Everything written back from the log first, so that the damage is in what SQLite reads.
    {
        sqlite3 *db = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(outboxPath()).constData(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);
        QCOMPARE(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
                 SQLITE_OK);
        sqlite3_close(db);
    }
    {
        QFile file(outboxPath());
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.size() > 64 * 1024);
        QVERIFY(file.seek(file.size() / 2));
        QByteArray noise(4096, '\0');
        for (char &c : noise)
            c = char(QRandomGenerator::global()->generate());
        QCOMPARE(file.write(noise), qint64(noise.size()));
    }
    takeLines();

    qputenv("AMBERVANE_REPORT_URL", server.url("/report"));
    ExportObjPtr object = createExportObj();
    QVERIFY(object);
    // Sent from another thread while this one serves: a store that finds the file damaged, or
    // busy while the sender sets it aside on a slow machine, posts directly instead.
    for (int i = 0; i < 5; ++i) {
        const QByteArray json = "{\"later\":" + QByteArray::number(i) + "}";
        QCOMPARE(sendWhileServing([&] { return object->sendReportJson(json.constData()); }),
                 int(Ok));
        serve(50);
    }
    // At least once: a store that raced with the move may arrive twice.
    const bool delivered = serveUntil(
        [&] {
            QSet<QByteArray> later;
            for (const LocalHttpServer::Request &request : server.requests()) {
                if (request.body.startsWith("{\"later\":"))
                    later.insert(request.body);
            }
            return later.size() == 5;
        },
        scaled(15000));
    object.reset();
    const QStringList said = takeLines();
    QVERIFY2(delivered, qPrintable(said.join(QLatin1Char('\n'))));

    const QStringList aside =
        QDir(sandbox->path()).entryList({QStringLiteral("outbox.sqlite.corrupt-*")}, QDir::Files);
    QCOMPARE(aside.filter(QRegularExpression(QStringLiteral("corrupt-[0-9-]+$"))).size(), 1);
    QVERIFY2(!said.filter(QStringLiteral("damaged")).isEmpty(), qPrintable(said.join('\n')));
    const Ambervane::Outbox::Totals after = totals();
    QCOMPARE(after.damaged, qint64(1));
    QCOMPARE(after.damagedAside, aside.first().toUtf8());
}

void tst_OutboxFaults::unreadableHeaderSaysWhy()
{
    // An outbox whose header lost its page size (a flipped bit): SQLite cannot read it, and the
    // send's warning says what SQLite said and its code.
    {
        Ambervane::Outbox outbox;
        QVERIFY(outbox.open(outboxPath(), Ambervane::Outbox::Purpose::Store));
        QVERIFY(outbox.store({Ambervane::OutboxEntry::make("sendReportJson", "http://127.0.0.1:9/r",
                                                           "application/json", "{}")},
                             Ambervane::OutboxLimits(), 1));
    }
    {
        // The log written back and gone, so that the header is what SQLite reads first.
        sqlite3 *db = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(outboxPath()).constData(), &db), SQLITE_OK);
        QCOMPARE(sqlite3_exec(db, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr),
                 SQLITE_OK);
        sqlite3_close(db);
        QVERIFY(!QFile::exists(outboxPath() + QLatin1String("-wal")));
    }
    {
        QFile file(outboxPath());
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.seek(16));
        QCOMPARE(file.write(QByteArray("\0\3", 2)), qint64(2));
    }
    qputenv("AMBERVANE_REPORT_URL", closedUrl("/report").toUtf8());
    takeLines();
    ExportObjPtr object = createExportObj();
    QVERIFY(object);
    object->sendReportJson("{\"after\":1}");
    object.reset();
    const QStringList said = takeLines();
    QVERIFY2(!said.filter(QStringLiteral("a store found the file damaged (file is not a database "
                                         "(26))"))
                  .isEmpty(),
             qPrintable(said.join(QLatin1Char('\n'))));
}

void tst_OutboxFaults::killAtTheFirstMeasurementRequest()
{
    // Killed while its first Measurement Protocol request waits for an answer: the next run
    // sends that request again whole, under the same key, and every other event once.
    LocalHttpServer stalled(LocalHttpServer::Stall);
    QVERIFY(stalled.listen());
    const quint16 port = stalled.port();
    const QMap<QString, QString> environment{
        {QStringLiteral("AMBERVANE_GA4_URL"),
         QStringLiteral("http://127.0.0.1:%1/mp/collect").arg(port)},
        {QStringLiteral("AMBERVANE_GA4_API_SECRET"), QStringLiteral("s3cret")}};
    const int count = 30;
    QProcess first;
    start(first, {"send-ga4", "0", QString::number(count), "2000"}, environment);
    QVERIFY(serveUntil([&] { return !stalled.requests().isEmpty(); }, scaled(10000)));
    // The rest are stored meanwhile, behind the request in flight.
    QVERIFY(serveUntil([&] { return totals().entries >= count; }, scaled(10000)));
    ::kill(pid_t(first.processId()), SIGKILL);
    QVERIFY(first.waitForFinished(10000));
    const QVector<LocalHttpServer::Request> before = stalled.requests();
    stalled.close();

    LocalHttpServer server;
    server.setKeepAlive(true);
    QVERIFY(server.listen(port));
    QProcess second;
    start(second, {"send-ga4", "1000", "0", "0"}, environment);
    QVERIFY(serveUntil([&] { return totals().entries == 0; }, scaled(15000)));
    second.closeWriteChannel();
    QVERIFY(serveUntil([&] { return second.state() == QProcess::NotRunning; }, scaled(10000)));

    std::map<int, std::set<QByteArray>> keysOfEvent;
    std::map<QByteArray, QList<int>> eventsOfKey;
    for (const LocalHttpServer::Request &request : before + server.requests()) {
        const QList<int> events = labelsOf(request);
        const auto known = eventsOfKey.find(request.idempotencyKey);
        // A key always carries the same events.
        if (known != eventsOfKey.end())
            QCOMPARE(events, known->second);
        eventsOfKey[request.idempotencyKey] = events;
        for (int event : events)
            keysOfEvent[event].insert(request.idempotencyKey);
    }
    QCOMPARE(int(keysOfEvent.size()), count);
    for (const auto &event : keysOfEvent)
        QVERIFY2(event.second.size() == 1, qPrintable(QString::number(event.first)));
    // The request in flight at the kill went again, whole, under its key.
    QVERIFY(!before.isEmpty());
    int resent = 0;
    for (const LocalHttpServer::Request &request : server.requests())
        resent += request.idempotencyKey == before.first().idempotencyKey ? 1 : 0;
    QCOMPARE(resent, 1);
}

void tst_OutboxFaults::clockSteps_data()
{
    QTest::addColumn<QString>("storer"); // the wall clock of the process that stores
    QTest::addColumn<QString>("deliverer"); // of the one that delivers (empty: true time)
    QTest::addColumn<bool>("stepInTheRun"); // the deliverer's clock steps back a day meanwhile

    QTest::newRow("read four days ahead") << QString() << QStringLiteral("+4d") << false;
    QTest::newRow("stored four days behind") << QStringLiteral("-4d") << QString() << false;
    QTest::newRow("read a day back") << QString() << QStringLiteral("-1d") << false;
    QTest::newRow("set back a day while it delivers") << QString() << QString() << true;
}

void tst_OutboxFaults::clockSteps()
{
    // Minutes-old entries never expire for a wall clock that steps, and delivery goes on.
    QFETCH(QString, storer);
    QFETCH(QString, deliverer);
    QFETCH(bool, stepInTheRun);
    if (!QFile::exists(QString::fromLatin1(libfaketime)))
        QSKIP("libfaketime is not installed (scripts/install-deps installs it)");
    if (TestEnvironment::timeScale() > 1)
        QSKIP("libfaketime cannot be preloaded before a sanitizer's run-time");

    const QString clockFile = sandbox->filePath(QStringLiteral("faketime"));
    auto writeClock = [&](const QString &offset) {
        QFile file(clockFile);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            && file.write(offset.toUtf8() + '\n') > 0;
    };
    auto shifted = [&](const QString &offset, bool live) {
        QMap<QString, QString> environment{
            {QStringLiteral("LD_PRELOAD"), QString::fromLatin1(libfaketime)},
            {QStringLiteral("DONT_FAKE_MONOTONIC"), QStringLiteral("1")}};
        if (live) {
            environment.insert(QStringLiteral("FAKETIME_TIMESTAMP_FILE"), clockFile);
            environment.insert(QStringLiteral("FAKETIME_NO_CACHE"), QStringLiteral("1"));
        } else {
            environment.insert(QStringLiteral("FAKETIME"), offset);
        }
        return environment;
    };

    const quint16 port = LocalHttpServer::freePort();
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
    QMap<QString, QString> urls{{QStringLiteral("AMBERVANE_GA3_URL"), base + "/ga3"},
                                {QStringLiteral("AMBERVANE_GA4_URL"), base + "/ga4"},
                                {QStringLiteral("AMBERVANE_REPORT_URL"), base + "/report"}};
    const int reports = 20;
    {
        QMap<QString, QString> environment =
            storer.isEmpty() ? QMap<QString, QString>() : shifted(storer, false);
        environment.insert(urls);
        QProcess process;
        start(process, {"send", "0", QString::number(reports), "0"}, environment);
        QVERIFY(serveUntil([&] { return process.state() == QProcess::NotRunning; }, scaled(20000)));
        QCOMPARE(process.exitCode(), 0);
    }
    QCOMPARE(totals().entries, qint64(3 * reports));

    LocalHttpServer server(LocalHttpServer::Answer, stepInTheRun ? 503 : 200);
    server.setKeepAlive(true);
    QVERIFY(server.listen(port));
    QVERIFY(writeClock(QStringLiteral("+0")));
    QMap<QString, QString> environment = deliverer.isEmpty() && !stepInTheRun
        ? QMap<QString, QString>()
        : shifted(deliverer, stepInTheRun);
    environment.insert(urls);
    QProcess process;
    start(process, {"wait"}, environment);
    if (stepInTheRun) {
        // Failing at first; the wall clock goes back a day; then the server answers.
        QVERIFY(serveUntil([&] { return server.requests().size() >= 3; }, scaled(10000)));
        QVERIFY(writeClock(QStringLiteral("-1d")));
        serve(300);
        server.close();
        LocalHttpServer up;
        up.setKeepAlive(true);
        QVERIFY(up.listen(port));
        QVERIFY(serveUntil([&] { return totals().entries == 0; }, scaled(30000)));
    } else {
        QVERIFY(serveUntil([&] { return totals().entries == 0; }, scaled(15000)));
    }
    process.closeWriteChannel();
    QVERIFY(serveUntil([&] { return process.state() == QProcess::NotRunning; }, scaled(10000)));

    const Ambervane::Outbox::Totals after = totals();
    QCOMPARE(after.expired, qint64(0));
    QCOMPARE(after.delivered, qint64(3 * reports));
}

void tst_OutboxFaults::floodKeepsEveryOperation()
{
    // A flood of GA hits with the server down, then the own reports: every operation keeps
    // entries, and the one holding the fewest loses none.
    qputenv("AMBERVANE_OUTBOX_MAX_ENTRIES", "3000");
    qputenv("AMBERVANE_GA3_URL", closedUrl("/ga3").toUtf8());
    qputenv("AMBERVANE_GA4_URL", closedUrl("/ga4").toUtf8());
    qputenv("AMBERVANE_REPORT_URL", closedUrl("/report").toUtf8());
    ExportObjPtr object = createExportObj();
    QVERIFY(object);
    const QByteArrayList ga3{"UA-1-1", "Flood", "1.0", "test", "send", "r", "&cd1=x"};
    for (int i = 0; i < 12000; ++i) {
        QCOMPARE(sendOperation(object.get(), Ga3, ga3), int(Ok));
        QCOMPARE(object->sendGa4Hit(ga4Query(i, QString()).toUtf8().constData()), int(Ok));
    }
    for (int i = 0; i < 500; ++i)
        QCOMPARE(object->sendReportJson("{\"own\":1}"), int(Ok));
    object.reset();

    Ambervane::Outbox reader;
    QVERIFY(reader.open(outboxPath(), Ambervane::Outbox::Purpose::Read));
    QMap<QByteArray, qint64> held;
    for (const Ambervane::Outbox::Pending &row : reader.pending())
        held.insert(row.operation, row.entries);
    QCOMPARE(held.value("sendReportJson"), qint64(500));
    QVERIFY(held.value("sendGa3Event") >= 1000);
    QVERIFY(held.value("sendGa4Hit") >= 1000);
    QCOMPARE(held.value("sendGa3Event") + held.value("sendGa4Hit") + 500, qint64(3000));
}

void tst_OutboxFaults::measurementBodiesCapped()
{
    // 25 events with long non-ASCII labels: more than one request, none over Google's 130 kB.
    const QByteArray secret = "s3cret";
    const quint16 port = LocalHttpServer::freePort();
    qputenv("AMBERVANE_GA4_URL", "http://127.0.0.1:" + QByteArray::number(port) + "/mp/collect");
    qputenv("AMBERVANE_GA4_API_SECRET", secret);
    ExportObjPtr object = createExportObj();
    QVERIFY(object);
    const QString wide(95, QChar(0x6587)); // 文, three bytes in UTF-8
    for (int i = 0; i < 25; ++i) {
        // The dealer's form: the labels in order, before the event name.
        QString labels = QStringLiteral("&ep.ts_label1=r%1").arg(i);
        for (int label = 2; label <= 20; ++label)
            labels += QStringLiteral("&ep.ts_label%1=%2").arg(label).arg(wide);
        const QString query = QStringLiteral("&tid=G-1&ep.ts_productname=Faults"
                                             "&ep.ts_productversion=1.0&ep.ts_category=test"
                                             "&ep.ts_action=send%1&en=test")
                                  .arg(labels);
        QCOMPARE(object->sendGa4Hit(query.toUtf8().constData()), int(Ok));
    }
    LocalHttpServer server;
    server.setKeepAlive(true);
    QVERIFY(server.listen(port));
    QVERIFY(serveUntil([&] { return totals().entries == 0; }, scaled(15000)));
    object.reset();

    QSet<int> seen;
    int batched = 0;
    qint64 sent = 0;
    for (const LocalHttpServer::Request &request : server.requests()) {
        sent += request.body.size();
        QVERIFY2(request.body.size() <= 130000,
                 QByteArray::number(request.body.size()).constData());
        const QList<int> events = labelsOf(request);
        batched += events.size() > 1 ? 1 : 0;
        for (int event : events)
            seen.insert(event);
    }
    QCOMPARE(seen.size(), 25);
    QVERIFY(batched >= 1);
    // One request could not have held them all.
    QVERIFY2(sent > 130000, QByteArray::number(sent).constData());
}

void tst_OutboxFaults::secretsStayWithTheirApplication()
{
    // Two applications share an outbox, each with its own GA4 URL and secret: each sender
    // sends only its own application's entries, each secret only to its own URL.
    const quint16 port = LocalHttpServer::freePort();
    auto of = [&](const QString &name, const QString &secret) {
        return QMap<QString, QString>{
            {QStringLiteral("OUTBOXCLIENT_APP"), name},
            {QStringLiteral("AMBERVANE_GA4_URL"),
             QStringLiteral("http://127.0.0.1:%1/%2/mp/collect").arg(port).arg(name)},
            {QStringLiteral("AMBERVANE_GA4_API_SECRET"), secret}};
    };
    const auto run = [&](const QMap<QString, QString> &environment, const QStringList &arguments,
                         const std::function<bool()> &done) {
        QProcess process;
        start(process, arguments, environment);
        const bool reached = serveUntil(done, scaled(15000));
        process.closeWriteChannel();
        serveUntil([&] { return process.state() == QProcess::NotRunning; }, scaled(10000));
        return reached;
    };
    // Y's hits wait, the server being down.
    QVERIFY(run(of(QStringLiteral("y"), QStringLiteral("secret-of-y")),
                {"send-ga4", "0", "10", "0"}, [&] { return totals().entries == 10; }));

    LocalHttpServer server;
    server.setKeepAlive(true);
    QVERIFY(server.listen(port));
    // X delivers its own and leaves Y's.
    QVERIFY(run(of(QStringLiteral("x"), QStringLiteral("secret-of-x")),
                {"send-ga4", "100", "5", "0"}, [&] { return totals().delivered == 5; }));
    serve(1500);
    QCOMPARE(totals().entries, qint64(10));
    // Y, started again, delivers its own.
    QVERIFY(run(of(QStringLiteral("y"), QStringLiteral("secret-of-y")), {"send-ga4", "0", "0", "0"},
                [&] { return totals().entries == 0; }));

    QSet<int> toX;
    QSet<int> toY;
    for (const LocalHttpServer::Request &request : server.requests()) {
        const bool x = request.target.startsWith("/x/");
        QVERIFY2(x || request.target.startsWith("/y/"), request.target.constData());
        QVERIFY2(request.target.endsWith(x ? "api_secret=secret-of-x" : "api_secret=secret-of-y"),
                 request.target.constData());
        for (int event : labelsOf(request))
            (x ? toX : toY).insert(event);
    }
    QCOMPARE(toX, (QSet<int>{100, 101, 102, 103, 104}));
    QCOMPARE(toY.size(), 10);
}

void tst_OutboxFaults::lockedOutboxAndStalledServer()
{
    // Another process holds the outbox's write lock and the server never answers: a report's
    // sends on the caller's thread, three of the own one among them, end within two seconds.
    LocalHttpServer server(LocalHttpServer::Stall);
    QVERIFY(server.listen());
    qputenv("AMBERVANE_GA3_URL", server.url("/ga3"));
    qputenv("AMBERVANE_GA4_URL", server.url("/ga4"));
    qputenv("AMBERVANE_REPORT_URL", server.url("/report"));
    {
        ExportObjPtr maker = createExportObj();
        QVERIFY(maker);
        QCOMPARE(maker->sendReportJson("{\"first\":1}"), int(Ok));
    }
    sqlite3 *holder = nullptr;
    QCOMPARE(sqlite3_open(QFile::encodeName(outboxPath()).constData(), &holder), SQLITE_OK);
    // The first object's sender may still be settling its aborted request.
    sqlite3_busy_timeout(holder, 5000);
    QCOMPARE(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    ExportObjPtr object = createExportObj();
    QVERIFY(object);
    QElapsedTimer clock;
    clock.start();
    std::future<void> sends = std::async(std::launch::async, [&] {
        sendOperation(object.get(), Ga3, {"UA-1-1", "Locked", "1.0", "c", "a", "l", ""});
        object->sendGa4Hit("&tid=G-1&en=c");
        for (int attempt = 0; attempt < 3; ++attempt)
            object->sendReportJson("{\"locked\":1}");
    });
    QVERIFY(serveUntil(
        [&] { return sends.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        scaled(10000)));
    const qint64 took = clock.elapsed();
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    object.reset();
    QVERIFY2(took < scaled(2000), QByteArray::number(took).constData());
}

QTEST_GUILESS_MAIN(tst_OutboxFaults)

#include "tst_outboxfaults.moc"
