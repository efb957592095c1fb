#include "exportobjectptr.h"
#include "localhttpserver.h"
#include "outbox.h"
#include "wallclock.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <map>
#include <memory>
#include <random>
#include <set>

#include <climits>
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

namespace {

enum Code { Ok = 0, ConnectFailed = 3 };

const char *const variables[] = {"AMBERVANE_GA3_URL",
                                 "AMBERVANE_GA4_URL",
                                 "AMBERVANE_REPORT_URL",
                                 "AMBERVANE_JOURNAL",
                                 "AMBERVANE_OUTBOX",
                                 "AMBERVANE_OUTBOX_MAX_ENTRIES",
                                 "AMBERVANE_OUTBOX_MAX_BYTES",
                                 "AMBERVANE_FLUSH_MS"};
const QByteArray ga3Path("/ga3");
const QByteArray ga4Path("/ga4");
const QByteArray reportPath("/report");

// Which report a request carries: outboxclient's reports and the plugin's alike.
qint64 seqOf(const LocalHttpServer::Request &request)
{
    static const QRegularExpression ga3(QStringLiteral("&el=r(\\d+)"));
    static const QRegularExpression ga4(QStringLiteral("(?:&seq=|ts_label1=r)(\\d+)"));
    const QString body = QString::fromUtf8(request.body);
    if (request.target == ga3Path)
        return ga3.match(body).captured(1).toLongLong();
    if (request.target == ga4Path)
        return ga4.match(body).captured(1).toLongLong();
    const QJsonObject document = QJsonDocument::fromJson(request.body).object();
    if (document.contains(QLatin1String("seq")))
        return qint64(document.value(QLatin1String("seq")).toDouble());
    const QString label =
        document.value(QLatin1String("actions")).toObject().value(QLatin1String("event_label1")).toString();
    return label.startsWith(QLatin1Char('r')) ? label.mid(1).toLongLong() : -1;
}

// The sequence numbers of the reports that reached target, in the order they arrived.
QVector<qint64> arrived(const LocalHttpServer &server, const QByteArray &target)
{
    QVector<qint64> seqs;
    for (const LocalHttpServer::Request &request : server.requests(target))
        seqs.append(seqOf(request));
    return seqs;
}

QVector<qint64> range(qint64 first, qint64 count)
{
    QVector<qint64> seqs;
    for (qint64 i = 0; i < count; ++i)
        seqs.append(first + i);
    return seqs;
}

// Lets the servers of this thread answer meanwhile.
bool finish(QProcess &process, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (process.state() != QProcess::NotRunning) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        process.waitForFinished(5);
    }
    return true;
}

void serve(int ms)
{
    QTest::qWait(ms);
}

} // namespace

// Delivery through the outbox against servers on 127.0.0.1 this test starts: servers that are
// down, fail, throttle, reject or never answer, processes that are killed or exit with objects
// alive, processes that share an outbox, and the bounds.
class TestOutboxDelivery : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void downThenUp_data();
    void downThenUp();
    void retries_data();
    void retries();
    void killedWhileReporting();
    void sharedOutbox();
    void bounds_data();
    void bounds();
    void expiredEntriesDropped();
    void unusableOutbox_data();
    void unusableOutbox();
    void lastObjectStops_data();
    void lastObjectStops();
    void exitWithObjectAlive();
    void pluginReportsSurviveTeardown();

private:
    QString outboxPath() const { return dir->filePath(QStringLiteral("outbox.sqlite")); }
    void pointAt(const QByteArray &base);
    QProcessEnvironment childEnvironment() const;
    void start(QProcess &process, const QStringList &arguments) const;
    Ambervane::Outbox::Totals totals();

    std::unique_ptr<QTemporaryDir> dir;
};

void TestOutboxDelivery::initTestCase()
{
    qputenv("no_proxy", "127.0.0.1,localhost");
    qputenv("NO_PROXY", "127.0.0.1,localhost");
}

void TestOutboxDelivery::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    for (const char *name : variables)
        qunsetenv(name);
    qputenv("AMBERVANE_JOURNAL", QFile::encodeName(dir->filePath(QStringLiteral("journal.jsonl"))));
    qputenv("AMBERVANE_OUTBOX", QFile::encodeName(outboxPath()));
}

void TestOutboxDelivery::cleanup()
{
    dir.reset();
}

void TestOutboxDelivery::pointAt(const QByteArray &base)
{
    qputenv("AMBERVANE_GA3_URL", base + ga3Path);
    qputenv("AMBERVANE_GA4_URL", base + ga4Path);
    qputenv("AMBERVANE_REPORT_URL", base + reportPath);
}

QProcessEnvironment TestOutboxDelivery::childEnvironment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return environment;
}

void TestOutboxDelivery::start(QProcess &process, const QStringList &arguments) const
{
    process.setProcessEnvironment(childEnvironment());
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(QStringLiteral(OUTBOXCLIENT_FILE), arguments);
    QVERIFY2(process.waitForStarted(10000), qPrintable(process.errorString()));
}

Ambervane::Outbox::Totals TestOutboxDelivery::totals()
{
    Ambervane::Outbox reader;
    Ambervane::Outbox::Totals read;
    if (reader.open(outboxPath(), Ambervane::Outbox::Purpose::Read))
        reader.totals(&read);
    return read;
}

void TestOutboxDelivery::downThenUp_data()
{
    QTest::addColumn<bool>("restart"); // stored by one process, delivered by the next

    QTest::newRow("same process") << false;
    QTest::newRow("next process") << true;
}

void TestOutboxDelivery::downThenUp()
{
    QFETCH(bool, restart);
    const int reports = 20;
    const quint16 port = LocalHttpServer::freePort();
    QVERIFY(port);
    pointAt("http://127.0.0.1:" + QByteArray::number(port));
    LocalHttpServer server;

    ExportObjectPtr object;
    QProcess process;
    if (restart) {
        start(process, {"send", "0", QString::number(reports), "0"});
        QVERIFY(finish(process, 30000));
        QCOMPARE(process.exitCode(), 0);
        QCOMPARE(process.readAllStandardOutput().count(" 0 0 0\n"), reports);
    } else {
        object = createExportObject();
        QVERIFY(object);
        for (int i = 0; i < reports; ++i) {
            const std::string seq = std::to_string(i);
            QCOMPARE(object->sendGa3Event("UA-1-1", "Outbox", "1.0", "test", "send",
                                          ("r" + seq).c_str(), "&cd1=x"),
                     int(Ok));
            QCOMPARE(object->sendGa4Hit(("&tid=G-1&seq=" + seq).c_str()), int(Ok));
            QCOMPARE(object->sendReportJson(("{\"seq\":" + seq + "}").c_str()), int(Ok));
        }
        serve(300);
    }
    QCOMPARE(totals().entries, qint64(3 * reports));

    // Up: everything arrives without a new report, once and in order per operation.
    QVERIFY(server.listen(port));
    if (restart)
        start(process, {"wait"});
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 3 * reports, 30000);
    serve(200);
    for (const QByteArray &target : {ga3Path, ga4Path, reportPath})
        QCOMPARE(arrived(server, target), range(0, reports));
    if (restart) {
        process.closeWriteChannel();
        QVERIFY(finish(process, 10000));
    }
    object.reset();
    const Ambervane::Outbox::Totals after = totals();
    QCOMPARE(after.entries, qint64(0));
    QCOMPARE(after.delivered, qint64(3 * reports));
}

void TestOutboxDelivery::retries_data()
{
    QTest::addColumn<QList<int>>("statuses");
    QTest::addColumn<QByteArray>("retryAfter"); // of the first answer
    QTest::addColumn<QList<int>>("gapsMs"); // at most this long between tries, each
    QTest::addColumn<int>("leastGapMs"); // between the first two tries
    QTest::addColumn<qint64>("delivered");
    QTest::addColumn<qint64>("rejected");

    // Full jitter: the n-th wait is anything up to 1 s doubled n - 1 times.
    QTest::newRow("500 twice, then 200")
        << QList<int>{500, 500, 200} << QByteArray() << QList<int>{1000, 2000} << 0 << qint64(1)
        << qint64(0);
    QTest::newRow("408, then 200") << QList<int>{408, 200} << QByteArray() << QList<int>{1000} << 0
                                   << qint64(1) << qint64(0);
    QTest::newRow("429 with Retry-After: 2")
        << QList<int>{429, 200} << QByteArray("2") << QList<int>{2000} << 1900 << qint64(1)
        << qint64(0);
    QTest::newRow("400, not retried")
        << QList<int>{400} << QByteArray() << QList<int>{} << 0 << qint64(0) << qint64(1);
}

void TestOutboxDelivery::retries()
{
    QFETCH(QList<int>, statuses);
    QFETCH(QByteArray, retryAfter);
    QFETCH(QList<int>, gapsMs);
    QFETCH(int, leastGapMs);
    QFETCH(qint64, delivered);
    QFETCH(qint64, rejected);

    LocalHttpServer server;
    QVERIFY(server.listen());
    QVector<LocalHttpServer::Reply> replies;
    for (const int status : statuses)
        replies.append({status, replies.isEmpty() ? retryAfter : QByteArray()});
    server.script(reportPath, replies);
    qputenv("AMBERVANE_REPORT_URL", server.url(reportPath));
    ExportObjectPtr object = createExportObject();
    QVERIFY(object);

    QCOMPARE(object->sendReportJson("{\"seq\":7}"), int(Ok));
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), statuses.size(), 15000);
    // No try more than the answers call for.
    serve(2500);
    const QVector<LocalHttpServer::Request> tries = server.requests();
    QCOMPARE(tries.size(), statuses.size());
    for (int i = 1; i < tries.size(); ++i) {
        QCOMPARE(tries.at(i).idempotencyKey, tries.at(0).idempotencyKey);
        QCOMPARE(tries.at(i).body, QByteArray("{\"seq\":7}"));
        const qint64 gap = tries.at(i).receivedMs - tries.at(i - 1).receivedMs;
        QVERIFY2(gap <= gapsMs.at(i - 1) + 300, QByteArray::number(gap).constData());
        if (i == 1)
            QVERIFY2(gap >= leastGapMs, QByteArray::number(gap).constData());
    }
    object.reset();

    const Ambervane::Outbox::Totals after = totals();
    QCOMPARE(after.entries, qint64(0));
    QCOMPARE(after.delivered, delivered);
    QCOMPARE(after.rejected, rejected);
    QCOMPARE(after.lastError,
             "sendReportJson: HTTP " + QByteArray::number(statuses.value(statuses.size() - 2, 400)));
}

void TestOutboxDelivery::killedWhileReporting()
{
    // Processes killed at random moments while they report and deliver, then a clean run.
    const int kills = 24;
    const quint64 startValue = qEnvironmentVariableIsSet("KIV_OUTBOX_KILL_START")
        ? qEnvironmentVariable("KIV_OUTBOX_KILL_START").toULongLong()
        : QRandomGenerator::system()->generate64();
    qInfo("kill test start value: %llu (set KIV_OUTBOX_KILL_START to repeat)", startValue);
    std::mt19937_64 random(startValue);

    // Each answer takes a moment, so that kills land in the middle of requests too.
    LocalHttpServer server(LocalHttpServer::Answer, 200, 1);
    server.setKeepAlive(true);
    QVERIFY(server.listen());
    pointAt(server.url(""));

    // (operation, seq) of every send that answered 0.
    std::set<std::pair<QByteArray, qint64>> acknowledged;
    for (int k = 0; k < kills; ++k) {
        QProcess process;
        start(process, {"send", QString::number(qint64(k) * 1000000), "0", "500"});
        QTRY_VERIFY_WITH_TIMEOUT(process.canReadLine(), 10000);
        serve(int(std::uniform_int_distribution<int>(10, 250)(random)));
        process.kill();
        QVERIFY(finish(process, 10000));
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
        const QList<QByteArray> lines = process.readAllStandardOutput().split('\n');
        // The last piece was cut off by the kill, or is empty.
        for (int i = 0; i + 1 < lines.size(); ++i) {
            const QList<QByteArray> fields = lines.at(i).split(' ');
            QCOMPARE(fields.size(), 4);
            const qint64 seq = fields.at(0).toLongLong();
            const QByteArray targets[] = {ga3Path, ga4Path, reportPath};
            for (int op = 0; op < 3; ++op) {
                if (fields.at(op + 1) == "0")
                    acknowledged.insert({targets[op], seq});
            }
        }
    }
    QVERIFY(acknowledged.size() > size_t(kills) * 3);

    QProcess clean;
    start(clean, {"wait"});
    auto allArrived = [&] {
        std::set<std::pair<QByteArray, qint64>> seen;
        for (const LocalHttpServer::Request &request : server.requests())
            seen.insert({request.target, seqOf(request)});
        return std::includes(seen.begin(), seen.end(), acknowledged.begin(), acknowledged.end());
    };
    QTRY_VERIFY_WITH_TIMEOUT(allArrived(), 60000);
    if (!allArrived()) {
        std::set<std::pair<QByteArray, qint64>> seen;
        for (const LocalHttpServer::Request &request : server.requests())
            seen.insert({request.target, seqOf(request)});
        int shown = 0;
        for (const auto &a : acknowledged) {
            if (!seen.count(a) && shown++ < 10)
                qInfo("missing %s %lld", a.first.constData(), a.second);
        }
        qInfo("entries left %lld", totals().entries);
    }
    QTRY_COMPARE_WITH_TIMEOUT(totals().entries, qint64(0), 30000);
    clean.closeWriteChannel();
    QVERIFY(finish(clean, 10000));
    QCOMPARE(clean.exitCode(), 0);

    // Copies only of entries a kill left delivered but not yet removed, at most one per
    // operation and kill, each with the key of its first copy. Every body is whole.
    QFile idFile(dir->filePath(QStringLiteral("client_id")));
    QVERIFY(idFile.open(QIODevice::ReadOnly));
    const QByteArray cid = idFile.readAll().trimmed();
    std::map<std::pair<QByteArray, qint64>, QByteArray> keys;
    QSet<QByteArray> allKeys;
    int copies = 0;
    for (const LocalHttpServer::Request &request : server.requests()) {
        const qint64 seq = seqOf(request);
        const QByteArray n = QByteArray::number(seq);
        const QByteArray expected = request.target == ga3Path
            ? "v=1&t=event&tid=UA-1-1&cid=" + cid + "&an=Outbox&av=1.0&ec=test&ea=send&el=r" + n
                + "&cd1=x"
            : request.target == ga4Path ? "v=2&cid=" + cid + "&tid=G-1&seq=" + n
                                        : "{\"seq\":" + n + "}";
        QCOMPARE(request.body, expected);
        const auto found = keys.find({request.target, seq});
        if (found == keys.end()) {
            keys[{request.target, seq}] = request.idempotencyKey;
            QVERIFY(!allKeys.contains(request.idempotencyKey));
            allKeys.insert(request.idempotencyKey);
        } else {
            QCOMPARE(request.idempotencyKey, found->second);
            ++copies;
        }
    }
    QVERIFY2(copies <= kills * 3, QByteArray::number(copies).constData());
    qInfo("%d kills, %d reports acknowledged, %d requests, %d copies", kills,
          int(acknowledged.size()), int(server.requests().size()), copies);

    Ambervane::Outbox check;
    QVERIFY(check.open(outboxPath(), Ambervane::Outbox::Purpose::Read));
    QVERIFY(check.integrityOk());
}

void TestOutboxDelivery::sharedOutbox()
{
    // A backlog left by one process, then two processes that report and deliver at once.
    const int backlog = 300;
    const int each = 300;
    const quint16 port = LocalHttpServer::freePort();
    pointAt("http://127.0.0.1:" + QByteArray::number(port));
    QProcess first;
    start(first, {"send", "0", QString::number(backlog), "0"});
    QVERIFY(finish(first, 30000));
    QCOMPARE(first.exitCode(), 0);

    LocalHttpServer server;
    server.setKeepAlive(true);
    QVERIFY(server.listen(port));
    QProcess one;
    QProcess two;
    start(one, {"send-wait", "1000000", QString::number(each), "200"});
    start(two, {"send-wait", "2000000", QString::number(each), "200"});
    const int expected = 3 * (backlog + 2 * each);
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), expected, 60000);
    serve(500);
    one.closeWriteChannel();
    two.closeWriteChannel();
    QVERIFY(finish(one, 10000));
    QVERIFY(finish(two, 10000));

    QCOMPARE(server.requests().size(), expected);
    for (const QByteArray &target : {ga3Path, ga4Path, reportPath}) {
        QVector<qint64> seqs = arrived(server, target);
        std::sort(seqs.begin(), seqs.end());
        QCOMPARE(seqs, range(0, backlog) + range(1000000, each) + range(2000000, each));
    }
    QCOMPARE(totals().entries, qint64(0));
    // Both took part: each process keeps a connection per operation.
    QVERIFY2(server.connections() >= 6, QByteArray::number(server.connections()).constData());
}

void TestOutboxDelivery::bounds_data()
{
    QTest::addColumn<QByteArray>("maxEntries"); // empty: the default
    QTest::addColumn<QByteArray>("maxBytes");
    QTest::addColumn<int>("sends");
    QTest::addColumn<int>("padding"); // bytes of filler in each report
    QTest::addColumn<int>("kept");

    QTest::newRow("10,001 entries, the oldest goes")
        << QByteArray() << QByteArray() << 10001 << 0 << 10000;
    QTest::newRow("at most 5 entries") << QByteArray("5") << QByteArray() << 8 << 0 << 5;
    QTest::newRow("at most 1 MiB") << QByteArray() << QByteArray("1048576") << 8 << 200 * 1024
                                   << 5;
}

void TestOutboxDelivery::bounds()
{
    QFETCH(QByteArray, maxEntries);
    QFETCH(QByteArray, maxBytes);
    QFETCH(int, sends);
    QFETCH(int, padding);
    QFETCH(int, kept);

    if (!maxEntries.isEmpty())
        qputenv("AMBERVANE_OUTBOX_MAX_ENTRIES", maxEntries);
    if (!maxBytes.isEmpty())
        qputenv("AMBERVANE_OUTBOX_MAX_BYTES", maxBytes);
    qputenv("AMBERVANE_REPORT_URL",
            "http://127.0.0.1:" + QByteArray::number(LocalHttpServer::freePort()) + "/report");
    ExportObjectPtr object = createExportObject();
    QVERIFY(object);
    const QByteArray filler(padding, 'x');
    for (int i = 0; i < sends; ++i) {
        const QByteArray json =
            "{\"seq\":" + QByteArray::number(i) + ",\"pad\":\"" + filler + "\"}";
        QCOMPARE(object->sendReportJson(json.constData()), int(Ok));
    }
    object.reset();

    const Ambervane::Outbox::Totals after = totals();
    QCOMPARE(after.stored, qint64(sends));
    QCOMPARE(after.entries, qint64(kept));
    QCOMPARE(after.evicted, qint64(sends - kept));
    QCOMPARE(after.stored, after.delivered + after.rejected + after.expired + after.evicted
                 + after.entries);
    // The oldest went.
    Ambervane::Outbox outbox;
    QVERIFY(outbox.open(outboxPath(), Ambervane::Outbox::Purpose::Deliver));
    QVERIFY(outbox.begin());
    const QVector<Ambervane::OutboxEntry> left = outbox.claim(
        "sendReportJson", "1-test", Ambervane::WallClock::nowUs(), LLONG_MAX, sends);
    QVERIFY(outbox.commit());
    QCOMPARE(left.size(), kept);
    QVERIFY(left.first().body.startsWith("{\"seq\":" + QByteArray::number(sends - kept) + ","));
}

void TestOutboxDelivery::expiredEntriesDropped()
{
    // Left by an earlier run: Google takes no hit older than 72 hours, so it is never sent.
    LocalHttpServer server;
    QVERIFY(server.listen());
    const qint64 hour = qint64(3600) * 1000 * 1000;
    const qint64 now = Ambervane::WallClock::nowUs();
    {
        Ambervane::Outbox earlier;
        QVERIFY(earlier.open(outboxPath(), Ambervane::Outbox::Purpose::Store));
        struct Left
        {
            const char *operation;
            QByteArray path;
            qint64 ageHours;
        };
        for (const Left &left : {Left{"sendGa4Hit", ga4Path, 73}, Left{"sendGa4Hit", ga4Path, 1},
                                 Left{"sendReportJson", reportPath, 73},
                                 Left{"sendReportJson", reportPath, 31 * 24}}) {
            Ambervane::OutboxEntry entry = Ambervane::OutboxEntry::make(
                left.operation, server.url(left.path), "text/plain",
                QByteArray::number(left.ageHours));
            entry.createdUs = now - left.ageHours * hour;
            QVERIFY(earlier.store(entry, Ambervane::OutboxLimits()));
        }
    }
    qputenv("AMBERVANE_REPORT_URL", server.url(reportPath));
    ExportObjectPtr object = createExportObject();
    QVERIFY(object);
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 2, 10000);
    serve(300);
    object.reset();

    QCOMPARE(server.requests(ga4Path).size(), 1);
    QCOMPARE(server.requests(ga4Path).first().body, QByteArray("1"));
    QCOMPARE(server.requests(reportPath).size(), 1);
    QCOMPARE(server.requests(reportPath).first().body, QByteArray("73"));
    const Ambervane::Outbox::Totals after = totals();
    QCOMPARE(after.expired, qint64(2));
    QCOMPARE(after.delivered, qint64(2));
    QCOMPARE(after.entries, qint64(0));
}

void TestOutboxDelivery::unusableOutbox_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("stored"); // else posted at once

    QTest::newRow("garbage in the file") << QStringLiteral("garbage") << true;
    QTest::newRow("a folder in its place") << QStringLiteral("folder") << false;
    QTest::newRow("a symbolic link in its place") << QStringLiteral("symlink") << false;
    QTest::newRow("disk full") << QStringLiteral("full") << false;
    QTest::newRow("read-only folder") << QStringLiteral("readOnlyFolder") << false;
}

void TestOutboxDelivery::unusableOutbox()
{
    // The host keeps working whatever stands where the outbox should be: the send stores, or
    // posts at once and says what came of that. The server is down at first.
    QFETCH(QString, kind);
    QFETCH(bool, stored);

    const QString path = outboxPath();
    const QByteArray garbage = QByteArray(6000, '\x17') + "no database here";
    const QString target = dir->filePath(QStringLiteral("elsewhere"));
    if (kind == QLatin1String("garbage")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(garbage);
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(path));
    } else if (kind == QLatin1String("symlink")) {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(QFile::link(target, path));
    } else if (kind == QLatin1String("readOnlyFolder")) {
        if (::geteuid() == 0)
            QSKIP("permissions do not bind root");
        const QString folder = dir->filePath(QStringLiteral("readonly"));
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        qputenv("AMBERVANE_OUTBOX", QFile::encodeName(folder + QLatin1String("/outbox.sqlite")));
    }

    const quint16 port = LocalHttpServer::freePort();
    qputenv("AMBERVANE_REPORT_URL", "http://127.0.0.1:" + QByteArray::number(port) + "/report");
    ExportObjectPtr object = createExportObject();
    QVERIFY(object);

    int result = -1;
    if (kind == QLatin1String("full")) {
        // Writes beyond 1 KiB fail with EFBIG, as on a full disk.
        rlimit saved{};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit tiny = saved;
        tiny.rlim_cur = 1024;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
        result = object->sendReportJson("{\"seq\":1}");
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
    } else {
        result = object->sendReportJson("{\"seq\":1}");
    }
    QCOMPARE(result, int(stored ? Ok : ConnectFailed));

    if (kind == QLatin1String("garbage")) {
        const QStringList aside =
            QDir(dir->path()).entryList({QStringLiteral("outbox.sqlite.corrupt-*")}, QDir::Files);
        QCOMPARE(aside.size(), 1);
        QFile kept(dir->filePath(aside.first()));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), garbage);
    } else if (kind == QLatin1String("symlink")) {
        QCOMPARE(QFileInfo(target).size(), 0);
        QVERIFY(QFileInfo(path).isSymLink());
    }

    // Once the server is up, what was stored arrives; the rest was posted already.
    LocalHttpServer server;
    QVERIFY(server.listen(port));
    if (stored)
        QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 15000);
    else
        serve(300);
    QCOMPARE(server.requests().size(), stored ? 1 : 0);
}

void TestOutboxDelivery::lastObjectStops_data()
{
    QTest::addColumn<QByteArray>("flushMs"); // empty: the default, 500
    QTest::addColumn<bool>("stalled"); // else nothing listens
    QTest::addColumn<int>("leastMs");
    QTest::addColumn<int>("mostMs");

    // A request in flight gets the flush window, then is aborted; nothing due, no wait.
    QTest::newRow("request in flight, default window") << QByteArray() << true << 450 << 650;
    QTest::newRow("request in flight, 100 ms window") << QByteArray("100") << true << 50 << 250;
    QTest::newRow("request in flight, no window") << QByteArray("0") << true << 0 << 150;
    QTest::newRow("server down, nothing due") << QByteArray() << false << 0 << 150;
}

void TestOutboxDelivery::lastObjectStops()
{
    QFETCH(QByteArray, flushMs);
    QFETCH(bool, stalled);
    QFETCH(int, leastMs);
    QFETCH(int, mostMs);

    if (!flushMs.isEmpty())
        qputenv("AMBERVANE_FLUSH_MS", flushMs);
    LocalHttpServer server(LocalHttpServer::Stall);
    QVERIFY(server.listen());
    const QByteArray url = stalled
        ? server.url(reportPath)
        : "http://127.0.0.1:" + QByteArray::number(LocalHttpServer::freePort()) + "/report";
    qputenv("AMBERVANE_REPORT_URL", url);
    ExportObjectPtr object = createExportObject();
    ExportObjectPtr second = createExportObject();
    QVERIFY(object && second);
    QCOMPARE(object->sendReportJson("{\"seq\":1}"), int(Ok));
    if (stalled)
        QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 10000);
    else
        serve(200);

    // Another object still delivers: no wait for the first.
    QElapsedTimer clock;
    clock.start();
    object.reset();
    QVERIFY(clock.elapsed() < 50);
    clock.restart();
    second.reset();
    const qint64 elapsed = clock.elapsed();
    QVERIFY2(elapsed >= leastMs && elapsed <= mostMs, QByteArray::number(elapsed).constData());

    // The entry stays for the next run, free for any sender.
    Ambervane::Outbox outbox;
    QVERIFY(outbox.open(outboxPath(), Ambervane::Outbox::Purpose::Deliver));
    const Ambervane::Outbox::Head head =
        outbox.head("sendReportJson", "1-test", Ambervane::WallClock::nowUs());
    QVERIFY(head.exists);
    QCOMPARE(totals().entries, qint64(1));
}

void TestOutboxDelivery::exitWithObjectAlive()
{
    // The exit hook gives the sender its window and stops it; the process ends normally.
    const quint16 port = LocalHttpServer::freePort();
    pointAt("http://127.0.0.1:" + QByteArray::number(port));
    QProcess process;
    {
        LocalHttpServer stalling(LocalHttpServer::Stall);
        QVERIFY(stalling.listen(port));
        QElapsedTimer clock;
        clock.start();
        start(process, {"exit-alive", "5"});
        QVERIFY(finish(process, 20000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        // 200 ms of reporting, the 500 ms window, a start-up.
        QVERIFY2(clock.elapsed() < 3000, QByteArray::number(clock.elapsed()).constData());
        QVERIFY(stalling.requests().size() >= 1);
        QCOMPARE(process.readAllStandardError(), QByteArray());
    }
    QCOMPARE(totals().entries, qint64(15));

    LocalHttpServer server;
    QVERIFY(server.listen(port));
    start(process, {"wait"});
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 15, 20000);
    process.closeWriteChannel();
    QVERIFY(finish(process, 10000));
    for (const QByteArray &target : {ga3Path, ga4Path, reportPath})
        QCOMPARE(arrived(server, target), range(0, 5));
}

void TestOutboxDelivery::pluginReportsSurviveTeardown()
{
    // 1,000 queued reports and the plugin deleted at once while the server is down; a later
    // process with the server up delivers every payload of every report.
    const int reports = 1000;
    const quint16 port = LocalHttpServer::freePort();
    pointAt("http://127.0.0.1:" + QByteArray::number(port));
    QProcess process;
    start(process, {"plugin", QString::number(reports)});
    QVERIFY(finish(process, 30000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);

    LocalHttpServer server;
    server.setKeepAlive(true);
    QVERIFY(server.listen(port));
    start(process, {"plugin-wait"});
    QTRY_VERIFY_WITH_TIMEOUT(server.requests().size() >= 3 * reports, 60000);
    serve(300);
    process.closeWriteChannel();
    QVERIFY(finish(process, 10000));

    for (const QByteArray &target : {ga3Path, ga4Path, reportPath}) {
        QVector<qint64> seqs = arrived(server, target);
        std::sort(seqs.begin(), seqs.end());
        QCOMPARE(seqs, range(0, reports));
    }
}

QTEST_GUILESS_MAIN(TestOutboxDelivery)

#include "tst_outboxdelivery.moc"
