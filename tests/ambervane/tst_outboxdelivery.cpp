#include "applicationname.h"
#include "localhttpserver.h"
#include "outbox.h"
#include "outboxclientprocess.h"
#include "sendoperation.h"
#include "testenvironment.h"
#include "transportsandbox.h"
#include "wallclock.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum Code { Ok = 0, ConnectFailed = 3 };

const QByteArray ga3Path("/ga3");
const QByteArray ga4Path("/ga4");
const QByteArray reportPath("/report");
// The application the entries of outboxclient belong to.
const QByteArray clientName("outboxclient");
// The whole teardown of the plugin, and a little for a loaded machine.
constexpr int teardownBoundMs = 2100;

int scaled(int ms)
{
    return ms * TestEnvironment::timeScale();
}

bool finish(QProcess &process, int timeoutMs)
{
    return serveUntil([&] { return process.state() == QProcess::NotRunning; }, timeoutMs, 5);
}

// Which report a request carries: outboxclient's reports and the plugin's alike.
qint64 seqOf(const LocalHttpServer::Request &request)
{
    static const QRegularExpression ga3(QStringLiteral("&el=r(\\d+)"));
    static const QRegularExpression ga4(QStringLiteral("(?:&ep\\.seq=|ts_label1=r)(\\d+)"));
    const QString body = QString::fromUtf8(request.body);
    if (request.target == ga3Path)
        return ga3.match(body).captured(1).toLongLong();
    if (request.target == ga4Path)
        return ga4.match(body).captured(1).toLongLong();
    const QJsonObject document = QJsonDocument::fromJson(request.body).object();
    if (document.contains(QLatin1String("seq")))
        return qint64(document.value(QLatin1String("seq")).toDouble());
    const QString label = document.value(QLatin1String("actions"))
                              .toObject()
                              .value(QLatin1String("event_label1"))
                              .toString();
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

QVector<qint64> sorted(QVector<qint64> seqs)
{
    std::sort(seqs.begin(), seqs.end());
    return seqs;
}

QVector<qint64> range(qint64 first, qint64 count)
{
    QVector<qint64> seqs;
    for (qint64 i = 0; i < count; ++i)
        seqs.append(first + i);
    return seqs;
}

// The threads of this process, as the kernel counts them.
int threadCount()
{
    return QDir(QStringLiteral("/proc/self/task"))
        .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
        .size();
}

// The count once the senders of earlier cases have ended: they end on their own, a moment
// after their last object.
int settledThreadCount()
{
    int count = threadCount();
    for (int same = 0; same < 3;) {
        serve(30);
        const int now = threadCount();
        same = now == count ? same + 1 : 0;
        count = now;
    }
    return count;
}

} // namespace

// Delivery through the outbox against servers on 127.0.0.1 this test starts: servers that are
// down, fail, throttle, reject or never answer, processes that are killed or exit with objects
// alive, processes that share an outbox, the bounds, and the plugin's teardown over it.
class tst_OutboxDelivery : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void downThenUp_data();
    void downThenUp();
    void burstDeliveredAtOnce();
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
    void exitStops_data();
    void exitStops();
    void pluginTeardownBound_data();
    void pluginTeardownBound();
    void pluginReportsSurviveTeardown();

private:
    QString outboxPath() const { return sandbox->filePath(QStringLiteral("outbox.sqlite")); }
    void pointAt(const QByteArray &base);
    void start(QProcess &process, const QStringList &arguments,
               const QMap<QString, QString> &extra = {}) const;
    Ambervane::Outbox::Totals totals();
    // Whether an entry is there that any sender may take, no lease of another one on it.
    bool freeEntryLeft(const char *operation);

    std::unique_ptr<TransportSandbox> sandbox;
};

void tst_OutboxDelivery::initTestCase()
{
    LocalHttpServer::bypassProxies();
}

void tst_OutboxDelivery::init()
{
    sandbox = std::make_unique<TransportSandbox>();
    QVERIFY(sandbox->isValid());
    // The helper's own limit, given only to the process a test starts with it.
    qunsetenv("OUTBOXCLIENT_FILE_LIMIT");
    qputenv("AMBERVANE_OUTBOX", QFile::encodeName(outboxPath()));
}

void tst_OutboxDelivery::cleanup()
{
    sandbox.reset();
}

void tst_OutboxDelivery::pointAt(const QByteArray &base)
{
    qputenv("AMBERVANE_GA3_URL", base + ga3Path);
    qputenv("AMBERVANE_GA4_URL", base + ga4Path);
    qputenv("AMBERVANE_REPORT_URL", base + reportPath);
}

void tst_OutboxDelivery::start(QProcess &process, const QStringList &arguments,
                               const QMap<QString, QString> &extra) const
{
    QString error;
    QVERIFY2(OutboxClientProcess::start(process, arguments, extra, &error), qPrintable(error));
}

Ambervane::Outbox::Totals tst_OutboxDelivery::totals()
{
    return OutboxClientProcess::totalsOf(outboxPath());
}

bool tst_OutboxDelivery::freeEntryLeft(const char *operation)
{
    Ambervane::Outbox outbox;
    if (!outbox.open(outboxPath(), Ambervane::Outbox::Purpose::Read))
        return false;
    // Stored by this process or by outboxclient.
    const qint64 nowUs = outbox.clock().nowUs();
    for (const QByteArray &application : {Ambervane::ApplicationName::current(), clientName}) {
        for (const Ambervane::OutboxLane &lane : outbox.lanes(application)) {
            if (lane.operation == operation && outbox.head(lane, "1-test", nowUs).exists)
                return true;
        }
    }
    return false;
}

void tst_OutboxDelivery::downThenUp_data()
{
    QTest::addColumn<bool>("restart"); // stored by one process, delivered by the next

    QTest::newRow("same process") << false;
    QTest::newRow("next process") << true;
}

void tst_OutboxDelivery::downThenUp()
{
    QFETCH(bool, restart);
    const int reports = 20;
    const quint16 port = LocalHttpServer::freePort();
    QVERIFY(port);
    pointAt("http://127.0.0.1:" + QByteArray::number(port));
    LocalHttpServer server;

    ExportObjPtr object;
    QProcess process;
    if (restart) {
        start(process, {"send", "0", QString::number(reports), "0"});
        QVERIFY(finish(process, scaled(30000)));
        QCOMPARE(process.exitCode(), 0);
        QCOMPARE(process.readAllStandardOutput().count(" 0 0 0\n"), reports);
    } else {
        object = createExportObj();
        QVERIFY(object);
        for (int i = 0; i < reports; ++i) {
            const std::string seq = std::to_string(i);
            QCOMPARE(object->sendGa3Event("UA-1-1", "Outbox", "1.0", "test", "send",
                                          ("r" + seq).c_str(), "&cd1=x"),
                     int(Ok));
            QCOMPARE(object->sendGa4Hit(("&tid=G-1&ep.seq=" + seq).c_str()), int(Ok));
            QCOMPARE(object->sendReportJson(("{\"seq\":" + seq + "}").c_str()), int(Ok));
        }
    }
    QCOMPARE(totals().entries, qint64(3 * reports));

    // Up: everything arrives without a new report, once and in order per operation. The
    // first tries failed, so this waits for their backoff (at most a second).
    QVERIFY(server.listen(port));
    if (restart)
        start(process, {"wait"});
    QVERIFY(serveUntil([&] { return server.requests().size() >= 3 * reports; }, scaled(30000)));
    serve(100);
    for (const QByteArray &target : {ga3Path, ga4Path, reportPath})
        QCOMPARE(arrived(server, target), range(0, reports));
    if (restart) {
        process.closeWriteChannel();
        QVERIFY(finish(process, scaled(10000)));
    }
    object.reset();
    const Ambervane::Outbox::Totals after = totals();
    QCOMPARE(after.entries, qint64(0));
    QCOMPARE(after.delivered, qint64(3 * reports));
}

void tst_OutboxDelivery::burstDeliveredAtOnce()
{
    // Reports made faster than they are delivered: the sender claims batch after batch until
    // the outbox is empty, rather than waiting for its next look at an idle outbox (a second).
    const int reports = 300;
    LocalHttpServer server;
    server.setKeepAlive(true);
    QVERIFY(server.listen());
    pointAt(server.url(""));
    ExportObjPtr object = createExportObj();
    QVERIFY(object);
    // One delivered first: the sender has looked again since, and found the outbox empty.
    QCOMPARE(object->sendReportJson("{\"seq\":-1}"), int(Ok));
    QVERIFY(serveUntil([&] { return server.requests().size() == 1; }, scaled(5000)));
    serve(100);

    for (int i = 0; i < reports; ++i) {
        const std::string seq = std::to_string(i);
        QCOMPARE(object->sendGa4Hit(("&tid=G-1&ep.seq=" + seq).c_str()), int(Ok));
        QCOMPARE(object->sendReportJson(("{\"seq\":" + seq + "}").c_str()), int(Ok));
    }
    QElapsedTimer clock;
    clock.start();
    QVERIFY(serveUntil([&] { return server.requests().size() >= 1 + 2 * reports; }, scaled(10000)));
    QVERIFY2(clock.elapsed() < scaled(700), QByteArray::number(clock.elapsed()).constData());
    QCOMPARE(arrived(server, ga4Path), range(0, reports));
    QCOMPARE(arrived(server, reportPath), range(-1, reports + 1));
}

void tst_OutboxDelivery::retries_data()
{
    QTest::addColumn<QList<int>>("statuses");
    QTest::addColumn<QByteArray>("retryAfter"); // of the first answer
    QTest::addColumn<QList<int>>("gapsMs"); // at most this long between tries, each
    QTest::addColumn<int>("leastGapMs"); // between the first two tries
    QTest::addColumn<qint64>("delivered");
    QTest::addColumn<qint64>("rejected");

    // Full jitter: the n-th wait is anything up to 1 s doubled n - 1 times.
    QTest::newRow("500 twice, then 200") << QList<int>{500, 500, 200} << QByteArray()
                                         << QList<int>{1000, 2000} << 0 << qint64(1) << qint64(0);
    QTest::newRow("408, then 200")
        << QList<int>{408, 200} << QByteArray() << QList<int>{1000} << 0 << qint64(1) << qint64(0);
    QTest::newRow("429 with Retry-After: 2") << QList<int>{429, 200} << QByteArray("2")
                                             << QList<int>{2000} << 1900 << qint64(1) << qint64(0);
    QTest::newRow("503 with Retry-After past the longest wait")
        << QList<int>{503} << QByteArray("86400") << QList<int>{} << 0 << qint64(0) << qint64(0);
    QTest::newRow("400, not retried")
        << QList<int>{400} << QByteArray() << QList<int>{} << 0 << qint64(0) << qint64(1);
}

void tst_OutboxDelivery::retries()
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
    ExportObjPtr object = createExportObj();
    QVERIFY(object);

    QCOMPARE(object->sendReportJson("{\"seq\":7}"), int(Ok));
    QVERIFY(serveUntil([&] { return server.requests().size() >= statuses.size(); }, scaled(15000)));
    // Settled: a delivered or rejected entry is gone, so no further try can come; one that
    // waits has its next try set.
    QVERIFY(serveUntil(
        [&] {
            const Ambervane::Outbox::Totals now = totals();
            return now.delivered + now.rejected == delivered + rejected
                && (now.entries == 0 || now.nextAttemptUs > 0);
        },
        scaled(5000)));
    const QVector<LocalHttpServer::Request> tries = server.requests();
    QCOMPARE(tries.size(), statuses.size());
    for (int i = 1; i < tries.size(); ++i) {
        QCOMPARE(tries.at(i).idempotencyKey, tries.at(0).idempotencyKey);
        QCOMPARE(tries.at(i).body, QByteArray("{\"seq\":7}"));
        const qint64 gap = tries.at(i).receivedMs - tries.at(i - 1).receivedMs;
        QVERIFY2(gap <= gapsMs.at(i - 1) + scaled(300), QByteArray::number(gap).constData());
        if (i == 1)
            QVERIFY2(gap >= leastGapMs, QByteArray::number(gap).constData());
    }
    QVERIFY(!tries.at(0).idempotencyKey.isEmpty());
    object.reset();

    const Ambervane::Outbox::Totals after = totals();
    QCOMPARE(after.entries, qint64(1 - delivered - rejected));
    QCOMPARE(after.delivered, delivered);
    QCOMPARE(after.rejected, rejected);
    const int failed = statuses.value(statuses.size() - (delivered ? 2 : 1));
    QCOMPARE(after.lastError, "sendReportJson: HTTP " + QByteArray::number(failed));
    if (after.entries > 0) {
        // A Retry-After of a day waits the longest backoff, 15 minutes, no more.
        const qint64 waitMs = (after.nextAttemptUs - after.lastErrorUs) / 1000;
        QVERIFY2(waitMs > 14 * 60 * 1000 && waitMs <= 15 * 60 * 1000,
                 QByteArray::number(waitMs).constData());
    }
}

void tst_OutboxDelivery::killedWhileReporting()
{
    // Processes killed at random moments while they report and deliver, then a clean run.
    const int kills = 24;
    const quint64 schedule = qEnvironmentVariableIsSet("KIV_OUTBOX_KILL_SCHEDULE")
        ? qEnvironmentVariable("KIV_OUTBOX_KILL_SCHEDULE").toULongLong()
        : QRandomGenerator::system()->generate64();
    qInfo("kill schedule: %llu (KIV_OUTBOX_KILL_SCHEDULE repeats it)", schedule);
    std::mt19937_64 random(schedule);

    // Each answer takes a moment, so that kills land in the middle of requests too.
    LocalHttpServer server(LocalHttpServer::Answer, 200, 1);
    server.setKeepAlive(true);
    QVERIFY(server.listen());
    pointAt(server.url(""));

    // (operation, seq) of every send that answered 0.
    std::set<std::pair<QByteArray, qint64>> acknowledged;
    for (int k = 0; k < kills; ++k) {
        QProcess process;
        // A report every 2 ms: the kills come while entries are stored, claimed, sent and
        // settled, some before the outbox exists.
        start(process, {"send", QString::number(qint64(k) * 1000000), "0", "2000"});
        serve(std::uniform_int_distribution<int>(5, 300)(random));
        process.kill();
        QVERIFY(finish(process, scaled(10000)));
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
    auto missing = [&] {
        std::set<std::pair<QByteArray, qint64>> seen;
        for (const LocalHttpServer::Request &request : server.requests())
            seen.insert({request.target, seqOf(request)});
        std::vector<std::pair<QByteArray, qint64>> absent;
        std::set_difference(acknowledged.begin(), acknowledged.end(), seen.begin(), seen.end(),
                            std::back_inserter(absent));
        return absent;
    };
    serveUntil([&] { return missing().empty(); }, scaled(60000), 100);
    const auto absent = missing();
    QVERIFY2(absent.empty(),
             qPrintable(QStringLiteral("%1 acknowledged reports never arrived, first %2 %3")
                            .arg(absent.size())
                            .arg(QString::fromLatin1(absent.empty() ? "" : absent[0].first))
                            .arg(absent.empty() ? 0 : absent[0].second)));
    QVERIFY(serveUntil([&] { return totals().entries == 0; }, scaled(30000), 50));
    clean.closeWriteChannel();
    QVERIFY(finish(clean, scaled(10000)));
    QCOMPARE(clean.exitCode(), 0);

    // Copies only of entries a kill left delivered but not yet removed, at most one per
    // operation and kill, each with the key of its first copy. Every body is whole.
    QFile idFile(sandbox->filePath(QStringLiteral("client_id")));
    QVERIFY(idFile.open(QIODevice::ReadOnly));
    const QByteArray cid = idFile.readAll().trimmed();
    std::map<std::pair<QByteArray, qint64>, QByteArray> keys;
    QSet<QByteArray> allKeys;
    int copies = 0;
    for (const LocalHttpServer::Request &request : server.requests()) {
        const qint64 seq = seqOf(request);
        const QByteArray n = QByteArray::number(seq);
        const QByteArray expected = request.target == ga3Path ? "v=1&t=event&tid=UA-1-1&cid=" + cid
                + "&an=Outbox&av=1.0&ec=test&ea=send&el=r" + n + "&cd1=x"
            : request.target == ga4Path ? "v=2&cid=" + cid + "&tid=G-1&ep.seq=" + n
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

    // Nothing was dropped to make room or for its age, and the file is sound.
    const Ambervane::Outbox::Totals after = totals();
    QCOMPARE(after.evicted, qint64(0));
    QCOMPARE(after.expired, qint64(0));
    QCOMPARE(after.rejected, qint64(0));
    Ambervane::Outbox check;
    QVERIFY(check.open(outboxPath(), Ambervane::Outbox::Purpose::Read));
    QVERIFY(check.quickCheck());
}

void tst_OutboxDelivery::sharedOutbox()
{
    // A backlog left by one process, then two processes that report and deliver at once.
    const int backlog = 300;
    const int each = 300;
    const quint16 port = LocalHttpServer::freePort();
    pointAt("http://127.0.0.1:" + QByteArray::number(port));
    QProcess first;
    start(first, {"send", "0", QString::number(backlog), "0"});
    QVERIFY(finish(first, scaled(30000)));
    QCOMPARE(first.exitCode(), 0);

    LocalHttpServer server;
    server.setKeepAlive(true);
    QVERIFY(server.listen(port));
    QProcess one;
    QProcess two;
    start(one, {"send-wait", "1000000", QString::number(each), "200"});
    start(two, {"send-wait", "2000000", QString::number(each), "200"});
    const int expected = 3 * (backlog + 2 * each);
    QVERIFY(serveUntil([&] { return server.requests().size() >= expected; }, scaled(60000)));
    serve(300);
    one.closeWriteChannel();
    two.closeWriteChannel();
    QVERIFY(finish(one, scaled(10000)));
    QVERIFY(finish(two, scaled(10000)));

    // Every entry once: no copies without a kill.
    QCOMPARE(server.requests().size(), expected);
    for (const QByteArray &target : {ga3Path, ga4Path, reportPath}) {
        QCOMPARE(sorted(arrived(server, target)),
                 range(0, backlog) + range(1000000, each) + range(2000000, each));
    }
    QCOMPARE(totals().entries, qint64(0));
    QCOMPARE(totals().delivered, qint64(expected));
    // Both took part: each process keeps a connection per operation.
    QVERIFY2(server.connections() >= 6, QByteArray::number(server.connections()).constData());
}

void tst_OutboxDelivery::bounds_data()
{
    QTest::addColumn<QByteArray>("maxEntries"); // empty: the default
    QTest::addColumn<QByteArray>("maxBytes");
    QTest::addColumn<int>("sends");
    QTest::addColumn<int>("padding"); // bytes of filler in each report
    QTest::addColumn<int>("kept");

    QTest::newRow("10,001 entries, the oldest goes")
        << QByteArray() << QByteArray() << 10001 << 0 << 10000;
    QTest::newRow("at most 5 entries") << QByteArray("5") << QByteArray() << 8 << 0 << 5;
    QTest::newRow("at most 1 MiB") << QByteArray() << QByteArray("1048576") << 8 << 200 * 1024 << 5;
    QTest::newRow("a bad bound: the default")
        << QByteArray("-3") << QByteArray("lots") << 12 << 0 << 12;
}

void tst_OutboxDelivery::bounds()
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
    // Nothing listens: the sender's first try fails and holds the rest back for a while.
    const QByteArray reportUrl =
        "http://127.0.0.1:" + QByteArray::number(LocalHttpServer::freePort()) + "/report";
    qputenv("AMBERVANE_REPORT_URL", reportUrl);
    qputenv("AMBERVANE_FLUSH_MS", "0");
    const int threadsBefore = settledThreadCount();
    ExportObjPtr object = createExportObj();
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
    QCOMPARE(after.stored,
             after.delivered + after.rejected + after.expired + after.evicted + after.entries);
    // The oldest went. (Once the sender has ended: it may still hold a lease.)
    QVERIFY(serveUntil([&] { return threadCount() == threadsBefore; }, scaled(5000)));
    Ambervane::Outbox outbox;
    QVERIFY(outbox.open(outboxPath(), Ambervane::Outbox::Purpose::Deliver));
    QVERIFY(outbox.begin());
    const Ambervane::OutboxLane lane{Ambervane::ApplicationName::current(), "sendReportJson",
                                     reportUrl};
    const QVector<Ambervane::OutboxEntry> left =
        outbox.claim(lane, "1-test", outbox.clock().nowUs(), LLONG_MAX, sends);
    QVERIFY(outbox.commit());
    QCOMPARE(left.size(), kept);
    QVERIFY(left.first().body.startsWith("{\"seq\":" + QByteArray::number(sends - kept) + ","));
}

void tst_OutboxDelivery::expiredEntriesDropped()
{
    // Left by an earlier run: Google takes no hit older than 72 hours, so it is never sent.
    LocalHttpServer server;
    QVERIFY(server.listen());
    const qint64 hour = qint64(3600) * 1000 * 1000;
    const qint64 now = Ambervane::WallClock::nowUs();
    {
        Ambervane::Outbox earlier;
        QVERIFY(earlier.open(outboxPath(), Ambervane::Outbox::Purpose::Store));
        const qint64 outboxNow = earlier.clock().nowUs();
        struct Left
        {
            const char *operation;
            QByteArray path;
            qint64 ageHours;
        };
        for (const Left &left : {Left{"sendGa4Hit", ga4Path, 73}, Left{"sendGa4Hit", ga4Path, 1},
                                 Left{"sendReportJson", reportPath, 73},
                                 Left{"sendReportJson", reportPath, 31 * 24}}) {
            Ambervane::OutboxEntry entry =
                Ambervane::OutboxEntry::make(left.operation, server.url(left.path), "text/plain",
                                             QByteArray::number(left.ageHours));
            entry.createdUs = now - left.ageHours * hour;
            QVERIFY(earlier.store({entry}, Ambervane::OutboxLimits(),
                                  outboxNow - left.ageHours * hour));
        }
        // As a run does, for the next one to count ages in the same time.
        QVERIFY(earlier.saveClock(now, outboxNow));
    }
    qputenv("AMBERVANE_REPORT_URL", server.url(reportPath));
    ExportObjPtr object = createExportObj();
    QVERIFY(object);
    QVERIFY(serveUntil([&] { return server.requests().size() >= 2; }, scaled(10000)));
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

void tst_OutboxDelivery::unusableOutbox_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("code"); // of the send while the server is down
    QTest::addColumn<int>("arrivals"); // once it is up

    const bool root = ::geteuid() == 0;
    // No outbox: posted at once, and the send says how that went. A file that holds no
    // outbox (the user's document, say) is left exactly as it is.
    QTest::newRow("garbage in the file") << QStringLiteral("garbage") << int(ConnectFailed) << 0;
    QTest::newRow("a folder in its place") << QStringLiteral("folder") << int(ConnectFailed) << 0;
    QTest::newRow("a symbolic link in its place")
        << QStringLiteral("symlink") << int(ConnectFailed) << 0;
    // Never opened blocking: the send returns at once.
    QTest::newRow("a FIFO in its place") << QStringLiteral("fifo") << int(ConnectFailed) << 0;
    QTest::newRow("a FIFO as its log") << QStringLiteral("fifoWal") << int(ConnectFailed) << 0;
    QTest::newRow("a file of another user")
        << QStringLiteral("otherUser") << int(ConnectFailed) << 0;
    QTest::newRow("a read-only folder")
        << QStringLiteral("readOnlyFolder") << int(ConnectFailed) << 0;
    // Permissions do not bind root: its own read-only file is taken, with mode 0600.
    QTest::newRow("a read-only file") << QStringLiteral("readOnlyFile")
                                      << (root ? int(Ok) : int(ConnectFailed)) << (root ? 1 : 0);
    // A process whose writes fail past 1 KiB: its sends post at once; the two entries stored
    // before it arrive later all the same.
    QTest::newRow("a full disk") << QStringLiteral("full") << int(ConnectFailed) << 2;
}

void tst_OutboxDelivery::unusableOutbox()
{
    // The host keeps working whatever stands where the outbox should be: the send stores, or
    // posts at once and says what came of that. The server is down at first.
    QFETCH(QString, kind);
    QFETCH(int, code);
    QFETCH(int, arrivals);

    QString path = outboxPath();
    const bool root = ::geteuid() == 0;
    const QByteArray garbage = QByteArray(6000, '\x17') + "no database here";
    const QString target = sandbox->filePath(QStringLiteral("elsewhere"));
    const quint16 port = LocalHttpServer::freePort();
    const QByteArray url = "http://127.0.0.1:" + QByteArray::number(port) + "/report";
    qputenv("AMBERVANE_REPORT_URL", url);
    qputenv("AMBERVANE_FLUSH_MS", "0");

    if (kind == QLatin1String("garbage")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(garbage);
        // The outbox beside the journal, the same file: one that AMBERVANE_OUTBOX names must
        // hold a database already, or it is not used.
        qunsetenv("AMBERVANE_OUTBOX");
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(path));
    } else if (kind == QLatin1String("fifo") || kind == QLatin1String("fifoWal")) {
        const QString fifo = kind == QLatin1String("fifo") ? path : path + QLatin1String("-wal");
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    } else if (kind == QLatin1String("symlink")) {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(QFile::link(target, path));
    } else if (kind == QLatin1String("otherUser")) {
        if (!root)
            QSKIP("only root can make a file of another user here");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QCOMPARE(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
    } else if (kind == QLatin1String("readOnlyFolder")) {
        if (root)
            QSKIP("permissions do not bind root");
        const QString folder = sandbox->filePath(QStringLiteral("readonly"));
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        path = folder + QLatin1String("/outbox.sqlite");
        qputenv("AMBERVANE_OUTBOX", QFile::encodeName(path));
    } else if (kind == QLatin1String("readOnlyFile")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner));
    } else if (kind == QLatin1String("full")) {
        ExportObjPtr earlier = createExportObj();
        QVERIFY(earlier);
        QCOMPARE(earlier->sendReportJson("{\"seq\":10}"), int(Ok));
        QCOMPARE(earlier->sendReportJson("{\"seq\":11}"), int(Ok));
    }

    int result = -1;
    if (kind == QLatin1String("full")) {
        pointAt("http://127.0.0.1:" + QByteArray::number(port));
        QProcess process;
        start(process, {"send", "1", "1", "0"}, {{"OUTBOXCLIENT_FILE_LIMIT", "1024"}});
        QVERIFY(finish(process, scaled(20000)));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        const QList<QByteArray> fields = process.readAllStandardOutput().trimmed().split(' ');
        QCOMPARE(fields.size(), 4);
        // All three posted at once to the server that is down.
        QCOMPARE(fields.at(1).toInt(), code);
        QCOMPARE(fields.at(2).toInt(), code);
        result = fields.at(3).toInt();
    } else {
        ExportObjPtr object = createExportObj();
        QVERIFY(object);
        result = object->sendReportJson("{\"seq\":1}");
    }
    QCOMPARE(result, code);

    if (kind == QLatin1String("garbage")) {
        QVERIFY(QDir(sandbox->path())
                    .entryList({QStringLiteral("outbox.sqlite.corrupt-*")}, QDir::Files)
                    .isEmpty());
        QFile kept(path);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), garbage);
    } else if (kind == QLatin1String("symlink")) {
        QCOMPARE(QFileInfo(target).size(), 0);
        QVERIFY(QFileInfo(path).isSymLink());
    } else if (kind == QLatin1String("otherUser")) {
        QCOMPARE(QFileInfo(path).size(), 0);
        QCOMPARE(QFileInfo(path).ownerId(), 65534u);
    }
    if (code == Ok) {
        struct stat status;
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &status), 0);
        QCOMPARE(status.st_mode & 07777, mode_t(0600));
    }

    // Once the server is up, what was stored arrives; the rest was posted already.
    LocalHttpServer server;
    QVERIFY(server.listen(port));
    ExportObjPtr later = createExportObj();
    QVERIFY(later);
    if (arrivals > 0)
        QVERIFY(serveUntil([&] { return server.requests().size() >= arrivals; }, scaled(15000)));
    serve(300);
    QCOMPARE(server.requests().size(), arrivals);
    if (kind == QLatin1String("full")) {
        QCOMPARE(arrived(server, reportPath), (QVector<qint64>{10, 11}));
        Ambervane::Outbox check;
        QVERIFY(check.open(outboxPath(), Ambervane::Outbox::Purpose::Read));
        QVERIFY(check.quickCheck());
    }
}

void tst_OutboxDelivery::lastObjectStops_data()
{
    QTest::addColumn<QByteArray>("flushMs"); // empty: the default, 500
    QTest::addColumn<bool>("stalled"); // else nothing listens
    QTest::addColumn<bool>("again"); // an object is made again within the window
    QTest::addColumn<int>("leastMs"); // until the request in flight is aborted
    QTest::addColumn<int>("mostMs"); // until the request is aborted and the sender has ended

    // A request in flight gets the flush window, then is aborted; nothing due, no wait.
    QTest::newRow("request in flight, default window")
        << QByteArray() << true << false << 450 << 800;
    QTest::newRow("request in flight, 100 ms window")
        << QByteArray("100") << true << false << 50 << 400;
    QTest::newRow("request in flight, no window") << QByteArray("0") << true << false << 0 << 300;
    QTest::newRow("server down, nothing due") << QByteArray() << false << false << 0 << 300;
    // The stop is taken back: the request stays in flight past the window.
    QTest::newRow("an object made again within the window")
        << QByteArray() << true << true << 900 << 1800;
}

void tst_OutboxDelivery::lastObjectStops()
{
    QFETCH(QByteArray, flushMs);
    QFETCH(bool, stalled);
    QFETCH(bool, again);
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
    const int threadsBefore = settledThreadCount();
    ExportObjPtr object = createExportObj();
    ExportObjPtr second = createExportObj();
    QVERIFY(object && second);
    QCOMPARE(object->sendReportJson("{\"seq\":1}"), int(Ok));
    if (stalled)
        QVERIFY(serveUntil([&] { return server.requests().size() == 1; }, scaled(10000)));
    else
        serve(200);
    QVERIFY(threadCount() > threadsBefore);

    // Neither the first object nor the last waits for the sender.
    QElapsedTimer clock;
    clock.start();
    object.reset();
    second.reset();
    // Waiting would take the 500 ms window or the stalled request; a slow build stretches the
    // rest, never up to that.
    QVERIFY2(clock.elapsed() < qMin(scaled(50), 250),
             QByteArray::number(clock.elapsed()).constData());
    const qint64 stoppedAtMs = server.elapsedMs();
    if (again) {
        serve(100);
        object = createExportObj();
        QVERIFY(object);
        // Past the first window, then the last object goes again.
        serve(800);
        QCOMPARE(server.closings().size(), 0);
        object.reset();
    }

    QVERIFY(serveUntil([&] { return threadCount() == threadsBefore; }, scaled(mostMs) + 200, 5));
    const qint64 endedMs = server.elapsedMs() - stoppedAtMs;
    QVERIFY2(endedMs <= scaled(mostMs), QByteArray::number(endedMs).constData());
    if (stalled) {
        QCOMPARE(server.closings().size(), 1);
        const qint64 abortedMs = server.closings().first() - stoppedAtMs;
        QVERIFY2(abortedMs >= leastMs && abortedMs <= scaled(mostMs),
                 QByteArray::number(abortedMs).constData());
        QCOMPARE(server.requests().size(), 1);
    }

    // The entry stays for the next run, free for any sender.
    QVERIFY(freeEntryLeft("sendReportJson"));
    QCOMPARE(totals().entries, qint64(1));
}

void tst_OutboxDelivery::exitStops_data()
{
    QTest::addColumn<QString>("mode");

    // The exit hook waits for the flush window either way; the process ends normally.
    QTest::newRow("exit with the object alive") << QStringLiteral("exit-alive");
    QTest::newRow("exit at once after the last object") << QStringLiteral("exit-after");
}

void tst_OutboxDelivery::exitStops()
{
    QFETCH(QString, mode);
    const quint16 port = LocalHttpServer::freePort();
    pointAt("http://127.0.0.1:" + QByteArray::number(port));
    QProcess process;
    {
        LocalHttpServer stalling(LocalHttpServer::Stall);
        QVERIFY(stalling.listen(port));
        QElapsedTimer clock;
        clock.start();
        start(process, {mode, "5"});
        QVERIFY(finish(process, scaled(20000)));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        // A start, 200 ms of reporting, the 500 ms window.
        QVERIFY2(clock.elapsed() >= 700, QByteArray::number(clock.elapsed()).constData());
        QVERIFY2(clock.elapsed() < scaled(3000), QByteArray::number(clock.elapsed()).constData());
        QVERIFY(stalling.requests().size() >= 1);
        QCOMPARE(process.readAllStandardError(), QByteArray());
    }
    // What was in flight stays, free for the next run.
    QCOMPARE(totals().entries, qint64(15));
    QVERIFY(freeEntryLeft("sendReportJson"));

    LocalHttpServer server;
    QVERIFY(server.listen(port));
    start(process, {"wait"});
    QVERIFY(serveUntil([&] { return server.requests().size() >= 15; }, scaled(20000)));
    process.closeWriteChannel();
    QVERIFY(finish(process, scaled(10000)));
    for (const QByteArray &target : {ga3Path, ga4Path, reportPath})
        QCOMPARE(arrived(server, target), range(0, 5));
}

void tst_OutboxDelivery::pluginTeardownBound_data()
{
    QTest::addColumn<int>("behaviour"); // -1: nothing listens
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<QByteArray>("flushMs"); // empty: the default
    QTest::addColumn<bool>("outbox"); // false: a folder stands where its file should be
    QTest::addColumn<bool>("stored"); // every report's three requests reach the outbox

    QTest::newRow("server down") << -1 << 0 << QByteArray() << true << true;
    QTest::newRow("server never answers")
        << int(LocalHttpServer::Stall) << 0 << QByteArray() << true << true;
    QTest::newRow("server answers after 300 ms")
        << int(LocalHttpServer::Answer) << 300 << QByteArray() << true << true;
    QTest::newRow("longest window, server never answers")
        << int(LocalHttpServer::Stall) << 0 << QByteArray("1000") << true << true;
    // Posted directly, each request waits for its timeout: most reports are dropped.
    QTest::newRow("no outbox, server never answers")
        << int(LocalHttpServer::Stall) << 0 << QByteArray() << false << false;
}

void tst_OutboxDelivery::pluginTeardownBound()
{
    // 1,000 reports queued and the plugin deleted at once: its two seconds hold whatever the
    // server does, and the process exits once the flush window is over.
    QFETCH(int, behaviour);
    QFETCH(int, delayMs);
    QFETCH(QByteArray, flushMs);
    QFETCH(bool, outbox);
    QFETCH(bool, stored);
    // Fewer in the sanitizer builds, whose drain would not end within its 1.5 s.
    const int reports = 1000 / TestEnvironment::timeScale();

    LocalHttpServer server(behaviour < 0 ? LocalHttpServer::Answer
                                         : LocalHttpServer::Behaviour(behaviour),
                           200, delayMs);
    server.setKeepAlive(true);
    QVERIFY(server.listen());
    pointAt(behaviour < 0 ? "http://127.0.0.1:" + QByteArray::number(LocalHttpServer::freePort())
                          : server.url(""));
    if (!flushMs.isEmpty())
        qputenv("AMBERVANE_FLUSH_MS", flushMs);
    if (!outbox)
        QVERIFY(QDir().mkpath(outboxPath()));

    QProcess process;
    QElapsedTimer clock;
    clock.start();
    start(process, {"plugin", QString::number(reports)});
    QVERIFY(finish(process, scaled(20000)));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    const QList<QByteArray> words = process.readAllStandardOutput().trimmed().split(' ');
    QCOMPARE(words.value(0), QByteArray("teardown"));
    QVERIFY2(words.value(1).toInt() < teardownBoundMs, words.value(1).constData());
    QVERIFY2(clock.elapsed() < scaled(teardownBoundMs + 3000),
             QByteArray::number(clock.elapsed()).constData());
    qInfo("teardown %d ms, process %lld ms", words.value(1).toInt(), clock.elapsed());

    if (stored) {
        const Ambervane::Outbox::Totals after = totals();
        QCOMPARE(after.stored, qint64(3 * reports));
        QCOMPARE(after.stored, after.delivered + after.entries);
    }
}

void tst_OutboxDelivery::pluginReportsSurviveTeardown()
{
    // 1,000 queued reports (fewer in the sanitizer builds, see above) and the plugin deleted
    // at once while the server is down; a later process with the server up delivers every
    // payload of every report.
    const int reports = 1000 / TestEnvironment::timeScale();
    const quint16 port = LocalHttpServer::freePort();
    pointAt("http://127.0.0.1:" + QByteArray::number(port));
    QProcess process;
    start(process, {"plugin", QString::number(reports)});
    QVERIFY(finish(process, scaled(30000)));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);

    LocalHttpServer server;
    server.setKeepAlive(true);
    QVERIFY(server.listen(port));
    start(process, {"plugin-wait"});
    QVERIFY(serveUntil([&] { return server.requests().size() >= 3 * reports; }, scaled(60000)));
    serve(300);
    process.closeWriteChannel();
    QVERIFY(finish(process, scaled(10000)));

    for (const QByteArray &target : {ga3Path, ga4Path, reportPath})
        QCOMPARE(sorted(arrived(server, target)), range(0, reports));
}

QTEST_GUILESS_MAIN(tst_OutboxDelivery)

#include "tst_outboxdelivery.moc"
