// The report calls made from threads of the host's other than the one that owns the plugin,
// while that thread calls init() again and again: no report is lost or doubled when the
// dealers are replaced, nothing is sent on the reporting threads, nothing crashes.

#include "fakenetwork.h"
#include "kivplugin.h"
#include "samplerecords.h"
#include "testenvironment.h"
#include "testtransport.h"

#include <QtTest>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

int roundCount()
{
    bool ok = false;
    const int given = qEnvironmentVariableIntValue("KIV_INIT_ROUNDS", &ok);
    // Each round takes a pair of dealers down: far slower in a sanitizer build.
    return ok && given > 0 ? given : std::max(20, 1000 / TestEnvironment::timeScale());
}

KivBag report(int thread, int index)
{
    return SampleRecords::event(QStringLiteral("Thread%1").arg(thread), QString::number(index));
}

} // namespace

class tst_AnyThread : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void reportsWhileInitRuns();
    void trackIdFromAnotherThreadBeforeInit();
};

void tst_AnyThread::init()
{
    TestTransport::reset();
    TestEnvironment::clearSettings();
}

void tst_AnyThread::reportsWhileInitRuns()
{
    // Every synchronous report could take the direct path on the owning thread.
    FakeNetwork network(true);
    KivPlugin plugin;
    plugin.init("UA-t", "G-t", "Threads", "1.0", QUrl(), QUrl());

    constexpr int reporters = 4;
    std::atomic<bool> stop{false};
    // A steady stream rather than a flood: no more calls outstanding than a pair carries out
    // well within its drain deadline at teardown, however slow the build. Every report is then
    // accounted for, and no dealer reaches its bound of waiting reports. A sanitizer build's
    // calls take many times longer, so fewer of them are let wait.
    const int mostOutstanding = std::max(40, 400 / TestEnvironment::timeScale());
    std::atomic<int> issued{0};
    std::atomic<int> carriedOut{0};
    TestTransport::setResultHook([&carriedOut](const TestTransport::Call &) {
        ++carriedOut;
        return 0;
    });
    // Transport calls each reporter's reports cause: three for a report or a core-function
    // flag, two or three for a map report.
    std::vector<int> expectedCalls(reporters, 0);
    std::vector<Qt::HANDLE> reporterIds(reporters, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < reporters; ++t) {
        threads.emplace_back([&, t] {
            reporterIds[t] = QThread::currentThreadId();
            for (int i = 0; !stop.load(); ++i) {
                while (issued.load() - carriedOut.load() > mostOutstanding && !stop.load())
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                const int before = expectedCalls[t];
                switch (i % 4) {
                case 0:
                    plugin.dataReport(report(t, i), false);
                    expectedCalls[t] += 3;
                    break;
                case 1:
                    // Carried out queued, since this thread is not the plugin's.
                    plugin.dataReport(report(t, i), true);
                    expectedCalls[t] += 3;
                    break;
                case 2:
                    plugin.coreFuncFlag(report(t, i), i % 8 == 2);
                    expectedCalls[t] += 3;
                    break;
                default:
                    plugin.reportSpecial(
                        {{KivMapReport::tid, "UA-s*Reveda*G-s"},
                         {KivMapReport::sendGa3, true},
                         {KivMapReport::category, QStringLiteral("Thread%1").arg(t)},
                         {KivMapReport::sendIt, i % 8 == 3}});
                    expectedCalls[t] += i % 8 == 3 ? 3 : 2;
                    break;
                }
                issued += expectedCalls[t] - before;
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
    }

    const int rounds = roundCount();
    for (int round = 0; round < rounds; ++round)
        QCOMPARE(plugin.init("UA-t", "G-t", "Threads", "1.0", QUrl(), QUrl()), 0);
    stop = true;
    for (std::thread &thread : threads)
        thread.join();

    int expected = 0;
    for (int calls : expectedCalls)
        expected += calls;
    // Every pair went down with what had reached it; the last one still works through its
    // queue.
    // Slower builds (the sanitizers') take their time scale longer to work through it.
    QTRY_COMPARE_WITH_TIMEOUT(TestTransport::calls().size(), expected,
                              30000 * TestEnvironment::timeScale());
    for (const TestTransport::Call &call : TestTransport::calls()) {
        for (Qt::HANDLE reporter : reporterIds)
            QVERIFY(call.thread != reporter);
    }
    QCOMPARE(TestTransport::createdCount(), 2 * (rounds + 1));
    QCOMPARE(TestTransport::aliveCount(), 2);
    QCOMPARE(TestTransport::faults(), QStringList());
    TestTransport::setResultHook({});
    qInfo("%d rounds of init, %d transport calls from %d reporting threads", rounds, expected,
          reporters);
}

void tst_AnyThread::trackIdFromAnotherThreadBeforeInit()
{
    KivPlugin plugin;
    std::thread elsewhere([&plugin] { plugin.setTrackId(QStringLiteral("from-elsewhere")); });
    elsewhere.join();
    plugin.init("UA-t", "G-t", "Threads", "1.0", QUrl(), QUrl());
    // The id was carried over to this thread, where it waits for its turn.
    QCoreApplication::processEvents();
    plugin.dataReport(report(0, 0), false);
    QTRY_COMPARE(TestTransport::calls("sendReportJson").size(), 1);
    const QJsonObject document =
        QJsonDocument::fromJson(TestTransport::calls("sendReportJson").at(0).args.value(0))
            .object();
    QCOMPARE(document.value("cross_end_id").toString(), QString("from-elsewhere"));
}

QTEST_MAIN(tst_AnyThread)
#include "tst_anythread.moc"
