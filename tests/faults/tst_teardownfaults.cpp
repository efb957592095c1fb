// The plugin's teardown against a transport that is slow, stuck or never returns, and against
// a backlog: teardown keeps its two seconds, carries out what was queued before it where time
// allows, never terminates a thread, and releases a worker left inside a call once it returns.

#include "fakenetwork.h"
#include "kivdealer.h"
#include "kivplugin.h"
#include "processmemory.h"
#include "samplerecords.h"
#include "testenvironment.h"
#include "testtransport.h"
#include "threadcount.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSet>
#include <QtTest>

#include <atomic>

namespace {

// The whole teardown, stuck dealers included: the plugin's own margin covers a loaded machine.
constexpr int teardownBoundMs = Kivdealer::stopTimeoutMs;

KivBag report(const QString &action, const QString &label = QString())
{
    return SampleRecords::event(QStringLiteral("Fault"), action,
                                label.isEmpty() ? QStringList() : QStringList{label});
}

QSet<const void *> createdObjects()
{
    QSet<const void *> objects;
    for (const TestTransport::Event &event : TestTransport::events()) {
        if (event.kind == TestTransport::Event::Created)
            objects.insert(event.object);
    }
    return objects;
}

int destroyedOf(const QSet<const void *> &objects)
{
    int count = 0;
    for (const TestTransport::Event &event : TestTransport::events())
        count += event.kind == TestTransport::Event::Destroyed && objects.contains(event.object);
    return count;
}

int callsOf(const QSet<const void *> &objects)
{
    int count = 0;
    for (const TestTransport::Call &call : TestTransport::calls())
        count += objects.contains(call.object);
    return count;
}

qint64 timedDelete(KivPlugin *plugin)
{
    QElapsedTimer teardown;
    teardown.start();
    delete plugin;
    return teardown.elapsed();
}

} // namespace

class tst_TeardownFaults : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void stuckAtTeardown_data();
    void stuckAtTeardown();
    void slowCallOutlivesTeardown();
    void neverReturningCallAtExit();
    void queuedReportsAreDelivered_data();
    void queuedReportsAreDelivered();
    void backlogPastTheDrainDeadline();
    void waitingReportsAreBounded();
};

void tst_TeardownFaults::initTestCase()
{
    // The system's online query starts Qt's own threads for the rest of the process: they
    // belong to the baseline.
    KivNetwork::systemReachability();
}

void tst_TeardownFaults::init()
{
    TestTransport::reset();
    TestEnvironment::clearSettings();
}

void tst_TeardownFaults::stuckAtTeardown_data()
{
    QTest::addColumn<QByteArrayList>("stuck");
    QTest::addColumn<int>("stuckDealers");
    // The calls each dealer has made when teardown starts: a stuck dealer's last one has not
    // returned; the other dealer has delivered all three reports.
    QTest::addColumn<int>("googleCalls");
    QTest::addColumn<int>("ownCalls");
    QTest::newRow("own dealer stuck") << QByteArrayList{"sendReportJson"} << 1 << 6 << 1;
    QTest::newRow("Google dealer stuck in GA3") << QByteArrayList{"sendGa3Event"} << 1 << 1 << 3;
    QTest::newRow("Google dealer stuck in GA4") << QByteArrayList{"sendGa4Hit"} << 1 << 2 << 3;
    QTest::newRow("both stuck") << QByteArrayList{"sendGa3Event", "sendReportJson"} << 2 << 1 << 1;
}

void tst_TeardownFaults::stuckAtTeardown()
{
    QFETCH(QByteArrayList, stuck);
    QFETCH(int, stuckDealers);
    QFETCH(int, googleCalls);
    QFETCH(int, ownCalls);
    FakeNetwork network;
    const int baseline = settledThreadCount();
    for (const QByteArray &operation : stuck)
        TestTransport::setBlocking(operation, true);

    auto *plugin = new KivPlugin;
    plugin->init("UA-f", "G-f", "Faults", "1.0", QUrl(), QUrl());
    const QSet<const void *> first = createdObjects();
    // The second and third wait behind a stuck call.
    for (const char *action : {"first", "second", "third"})
        plugin->dataReport(report(QLatin1String(action)), false);
    QVERIFY(TestTransport::waitUntilBlocked(stuckDealers, 10000));
    QTRY_COMPARE(TestTransport::calls("sendReportJson").size(), ownCalls);
    QTRY_COMPARE(TestTransport::calls().size(), googleCalls + ownCalls);
    QCOMPARE(TestTransport::blockedCount(), stuckDealers);

    // One deadline for both dealers, however many are stuck.
    const qint64 elapsed = timedDelete(plugin);
    QVERIFY2(elapsed >= Kivdealer::waitTimeoutMs - 100 && elapsed < teardownBoundMs,
             qPrintable(QStringLiteral("teardown took %1 ms").arg(elapsed)));
    // Nothing was terminated: the stuck calls still run, their objects are still held.
    QCOMPARE(TestTransport::blockedCount(), stuckDealers);
    QCOMPARE(destroyedOf(first), 2 - stuckDealers);

    // The host goes on: a new plugin delivers meanwhile. Sends from now on are not held; the
    // stuck ones stay where they are.
    for (const QByteArray &operation : stuck)
        TestTransport::setBlocking(operation, false);
    KivPlugin again;
    again.init("UA-f", "G-f", "Faults", "1.0", QUrl(), QUrl());
    const QSet<const void *> second = createdObjects() - first;
    again.dataReport(report("after"), true);
    QCOMPARE(callsOf(second), 3);

    // Once the stuck calls return, the reports behind them are dropped unsent, and each old
    // object is handed back once.
    TestTransport::releaseBlocked();
    QTRY_COMPARE(destroyedOf(first), 2);
    // The call a worker was left in finishes the report it belongs to: a GA3 event held in the
    // transport is followed by its report's GA4 hit.
    const int finishing = stuck.contains("sendGa3Event") ? 1 : 0;
    QCOMPARE(callsOf(first), googleCalls + ownCalls + finishing);
    QCOMPARE(TestTransport::faults(), QStringList());
    QCOMPARE(TestTransport::aliveCount(), 2);
    // Two workers of the new plugin besides the baseline; the old ones are gone.
    QTRY_COMPARE(threadCount(), baseline + 2);
}

void tst_TeardownFaults::slowCallOutlivesTeardown()
{
    // The first call of each of the first plugin's objects takes 5 s; every other call
    // returns at once.
    std::atomic<int> slowCallsReturned{0};
    QMutex slowLock;
    QSet<const void *> slowObjects;
    auto *plugin = new KivPlugin;
    plugin->init("UA-f", "G-f", "Faults", "1.0", QUrl(), QUrl());
    slowObjects = createdObjects();
    TestTransport::setResultHook([&](const TestTransport::Call &call) {
        {
            QMutexLocker locker(&slowLock);
            if (!slowObjects.remove(call.object))
                return 0;
        }
        QThread::sleep(5);
        ++slowCallsReturned;
        return 0;
    });
    const QSet<const void *> oldObjects = slowObjects;
    QElapsedTimer sinceCall;
    sinceCall.start();
    plugin->dataReport(report("slow"), false);
    QTRY_COMPARE(TestTransport::calls().size(), 2);

    const qint64 elapsed = timedDelete(plugin);
    QVERIFY2(elapsed < teardownBoundMs,
             qPrintable(QStringLiteral("teardown took %1 ms").arg(elapsed)));

    KivPlugin again;
    again.init("UA-f", "G-f", "Faults", "1.0", QUrl(), QUrl());
    const QSet<const void *> fresh = createdObjects() - oldObjects;
    for (int i = 0; i < 10; ++i)
        again.dataReport(report(QString::number(i)), false);
    QTRY_COMPARE(callsOf(fresh), 30);
    QCOMPARE(destroyedOf(oldObjects), 0);

    // About three seconds after the teardown, once the slow calls have returned: each old
    // object is handed back once, never while its call ran. The Google dealer's report goes
    // on with its GA4 hit first.
    QTRY_COMPARE_WITH_TIMEOUT(destroyedOf(oldObjects), 2, 15000);
    QCOMPARE(slowCallsReturned.load(), 2);
    QVERIFY(sinceCall.elapsed() >= 5000);
    QCOMPARE(callsOf(oldObjects), 3);
    QCOMPARE(TestTransport::faults(), QStringList());
    TestTransport::setResultHook({});
}

void tst_TeardownFaults::neverReturningCallAtExit()
{
    // A host whose transport call never returns deletes the plugin and leaves main(): it
    // exits normally, with the worker still inside its call.
    QProcess host;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The abandoned worker still holds its dealer at exit, by design.
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       environment.value(QStringLiteral("ASAN_OPTIONS"))
                           + QStringLiteral(":detect_leaks=0"));
    host.setProcessEnvironment(environment);
    host.start(QStringLiteral(KIV_STUCK_HOST), QStringList());
    QVERIFY2(host.waitForFinished(20000), "the host did not exit");
    const QByteArray output = host.readAllStandardOutput();
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    QVERIFY2(host.exitCode() == 0, output + host.readAllStandardError());
    const QList<QByteArray> words = output.trimmed().split(' ');
    QCOMPARE(words.value(0), QByteArray("teardown"));
    QVERIFY2(words.value(1).toInt() < teardownBoundMs, output.constData());
}

void tst_TeardownFaults::queuedReportsAreDelivered_data()
{
    QTest::addColumn<int>("reports");
    // Deleted before the own dealer's worker has even started its event loop.
    QTest::newRow("one report right after init") << 1;
    // Fewer where the build is too slow to carry 1,000 out before the drain deadline.
    QTest::newRow("1,000 reports") << 1000 / TestEnvironment::timeScale();
}

void tst_TeardownFaults::queuedReportsAreDelivered()
{
    QFETCH(int, reports);
    PageCatcher browser;
    auto *plugin = new KivPlugin;
    QCOMPARE(plugin->init("UA-f", "G-f", "Faults", "1.0", QUrl("https://example.org/i"), QUrl()),
             int(KivEntryInstall));
    for (int i = 0; i < reports; ++i)
        plugin->dataReport(report(QString::number(i)), false);
    const qint64 elapsed = timedDelete(plugin);
    QVERIFY2(elapsed < teardownBoundMs, qPrintable(QString::number(elapsed)));

    // Everything posted before the delete, on both dealers, in order.
    for (const char *operation : {"sendGa3Event", "sendGa4Hit", "sendReportJson"})
        QCOMPARE(TestTransport::calls(operation).size(), reports);
    const QList<TestTransport::Call> documents = TestTransport::calls("sendReportJson");
    const QJsonObject first = QJsonDocument::fromJson(documents.first().args.value(0)).object();
    QCOMPARE(first.value("entry").toString(), QString("install"));
    QCOMPARE(first.value("actions").toObject().value("event_action").toString(), QString("0"));
    const QJsonObject last = QJsonDocument::fromJson(documents.last().args.value(0)).object();
    QCOMPARE(last.value("actions").toObject().value("event_action").toString(),
             QString::number(reports - 1));
    QVERIFY(TestTransport::balanced());
}

void tst_TeardownFaults::backlogPastTheDrainDeadline()
{
    // 10 ms a call: the backlog is far longer than the teardown allows.
    TestTransport::setResultHook([](const TestTransport::Call &) {
        QThread::msleep(10);
        return 0;
    });
    const int baseline = settledThreadCount();
    auto *plugin = new KivPlugin;
    plugin->init("UA-f", "G-f", "Faults", "1.0", QUrl(), QUrl());
    const int reports = 1000;
    for (int i = 0; i < reports; ++i)
        plugin->dataReport(report(QString::number(i)), false);

    const qint64 elapsed = timedDelete(plugin);
    QVERIFY2(elapsed < teardownBoundMs, qPrintable(QString::number(elapsed)));
    // Both workers reached their end in time: nothing was left behind.
    QVERIFY(TestTransport::balanced());
    QTRY_COMPARE(threadCount(), baseline);
    const int delivered = TestTransport::calls("sendReportJson").size();
    QVERIFY2(delivered > 0 && delivered < reports, qPrintable(QString::number(delivered)));
    // The rest was dropped unsent.
    const int calls = TestTransport::calls().size();
    QTest::qWait(50);
    QCOMPARE(TestTransport::calls().size(), calls);
    TestTransport::setResultHook({});
}

void tst_TeardownFaults::waitingReportsAreBounded()
{
    TestTransport::setBlocking(QByteArray(), true);
    KivPlugin plugin;
    plugin.init("UA-f", "G-f", "Faults", "1.0", QUrl(), QUrl());
    // 1 KB labels, so that reports kept past the bound would show in the process's memory.
    const QString label(512, QLatin1Char('m'));
    const int reports = 2 * Kivdealer::waitingLimit;
    plugin.dataReport(report("first", label), false);
    QVERIFY(TestTransport::waitUntilBlocked(2, 10000));
    qint64 atTheBound = 0;
    for (int i = 1; i < reports; ++i) {
        if (i == Kivdealer::waitingLimit)
            atTheBound = residentBytes();
        plugin.dataReport(report(QString::number(i), label), false);
    }
    const qint64 growthPastTheBound = residentBytes() - atTheBound;
    if (KIV_MEMORY_IS_MEASURABLE) {
        QVERIFY2(growthPastTheBound < 2 * 1024 * 1024,
                 qPrintable(QStringLiteral("%1 bytes more").arg(growthPastTheBound)));
    }

    // Each dealer got exactly the bound's worth, the one inside the transport included.
    TestTransport::setBlocking(QByteArray(), false);
    TestTransport::releaseBlocked();
    QTRY_COMPARE_WITH_TIMEOUT(TestTransport::calls("sendReportJson").size(),
                              Kivdealer::waitingLimit, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(TestTransport::calls("sendGa4Hit").size(), Kivdealer::waitingLimit,
                              30000);
    QCOMPARE(TestTransport::calls("sendGa3Event").size(), Kivdealer::waitingLimit);
    QTest::qWait(50);
    QCOMPARE(TestTransport::calls().size(), 3 * Kivdealer::waitingLimit);
}

QTEST_MAIN(tst_TeardownFaults)
#include "tst_teardownfaults.moc"
