// A transport that never returns from a call while the host destroys the plugin: teardown
// gives each stuck dealer its two seconds, terminates it, and still takes the other one down.

#include "fakenetwork.h"
#include "kivplugin.h"
#include "testenvironment.h"
#include "testtransport.h"
#include "threadcount.h"

#include <QElapsedTimer>
#include <QNetworkConfigurationManager>
#include <QtTest>

namespace {

KivBag report(const QString &action)
{
    KivBag r;
    r.category = QStringLiteral("Fault");
    r.action = action;
    return r;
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
};

void tst_TeardownFaults::initTestCase()
{
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    QNetworkConfigurationManager().isOnline();
    QT_WARNING_POP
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
    // The calls each dealer has made when teardown starts: a stuck dealer's last one never
    // returns; the other dealer has delivered all three reports.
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
    // The second and third wait behind a stuck call and are dropped at teardown.
    for (const char *action : {"first", "second", "third"})
        plugin->dataReport(report(QLatin1String(action)), false);
    QVERIFY(TestTransport::waitUntilBlocked(stuckDealers, 10000));
    QTRY_COMPARE(TestTransport::calls("sendReportJson").size(), ownCalls);
    QTRY_COMPARE(TestTransport::calls().size(), googleCalls + ownCalls);
    QCOMPARE(TestTransport::blockedCount(), stuckDealers);

    QElapsedTimer teardown;
    teardown.start();
    delete plugin;
    const qint64 elapsed = teardown.elapsed();
    // Two seconds per stuck dealer, then the terminate; generous slack for a loaded machine.
    QVERIFY2(elapsed >= 1900 * stuckDealers && elapsed < 2000 * stuckDealers + 8000,
             qPrintable(QStringLiteral("teardown took %1 ms").arg(elapsed)));
    QCOMPARE(TestTransport::blockedCount(), 0);
    // Both objects handed back, the stuck one included, and both workers gone.
    QCOMPARE(TestTransport::createdCount(), 2);
    QVERIFY(TestTransport::balanced());
    QCOMPARE(TestTransport::faults(), QStringList());
    QTRY_COMPARE(threadCount(), baseline);
    // Nothing more was sent after teardown began.
    QCOMPARE(TestTransport::calls().size(), googleCalls + ownCalls);

    // The host goes on: a new plugin delivers.
    TestTransport::reset();
    KivPlugin again;
    again.init("UA-f", "G-f", "Faults", "1.0", QUrl(), QUrl());
    again.dataReport(report("after"), true);
    QCOMPARE(TestTransport::calls().size(), 3);
}

QTEST_MAIN(tst_TeardownFaults)
#include "tst_teardownfaults.moc"
