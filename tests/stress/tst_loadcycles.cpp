// The built plugin file loaded, used and unloaded again and again, as a host that opens and
// closes a document with analytics might: nothing may stay behind.

#include "kivinterface.h"
#include "networkcheck.h"
#include "testenvironment.h"
#include "testtransport.h"
#include "threadcount.h"

#include <QPluginLoader>
#include <QtTest>

#include <sys/mman.h>

namespace {

int cycleCount()
{
    bool ok = false;
    const int given = qEnvironmentVariableIntValue("KIV_LOAD_CYCLES", &ok);
    return ok && given > 0 ? given : 200;
}

} // namespace

class tst_LoadCycles : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cycles();
    void unloadAllowedByTheHost();
};

void tst_LoadCycles::initTestCase()
{
    TestTransport::reset();
    TestEnvironment::clearSettings();
    // A synchronous report asks the system whether it is online, which starts Qt's own
    // threads for the rest of the process: they belong to the baseline.
    KivNetwork::systemReachability();
}

void tst_LoadCycles::cycles()
{
    PageCatcher browser;
    const int cycles = cycleCount();
    const int baseline = threadCount();
    qInfo("load cycles: %d, %d threads before the first", cycles, baseline);
    int expectedCalls = 0;

    for (int cycle = 0; cycle < cycles; ++cycle) {
        QPluginLoader loader(QStringLiteral(KIV_PLUGIN_FILE));
        QVERIFY2(loader.load(), qPrintable(loader.errorString()));
        auto *kiv = qobject_cast<KivInterface *>(loader.instance());
        QVERIFY(kiv);
        kiv->setTrackId(QStringLiteral("cycle-%1").arg(cycle));
        QCOMPARE(kiv->init("UA-c", "G-c", "Cycles", "1.0", QUrl("https://example.org/install"),
                           QUrl("https://example.org/update")),
                 cycle == 0 ? int(KivEntryInstall) : int(KivEntryIcon));
        QCOMPARE(TestTransport::aliveCount(), 2);

        KivBag report;
        report.category = QStringLiteral("Cycle");
        report.action = QString::number(cycle);
        kiv->dataReport(report, false);
        // Either path, by this machine's network; both reach both dealers.
        kiv->dataReport(report, true);
        kiv->coreFuncFlag(report, cycle % 2 == 0);
        kiv->reportSpecial({{KivMapReport::tid, "UA-s*Reveda*G-s"},
                            {KivMapReport::sendGa3, true},
                            {KivMapReport::action, report.action},
                            {KivMapReport::sendIt, true}});
        // Every other cycle unloads at once, with posts still waiting; the rest first wait for
        // the four reports to reach both dealers: three calls each. Either way all of them
        // are delivered by the time the unload returns.
        expectedCalls += 12;
        if (cycle % 2 == 1)
            QTRY_COMPARE(TestTransport::calls().size(), expectedCalls);

        QVERIFY(loader.unload());
        QCOMPARE(TestTransport::aliveCount(), 0);
        QVERIFY(TestTransport::balanced());
        QCOMPARE(TestTransport::calls().size(), expectedCalls);
        // Both workers have ended; a detached thread leaves /proc a moment after it returns.
        QTRY_COMPARE_WITH_TIMEOUT(threadCount(), baseline, 20000);
    }
    QCOMPARE(TestTransport::createdCount(), 2 * cycles);
    QCOMPARE(TestTransport::destroyedCount(), 2 * cycles);
    QCOMPARE(TestTransport::faults(), QStringList());
    qInfo("load cycles: %d done, %d transport calls, %d threads after the last", cycles,
          int(TestTransport::calls().size()), threadCount());
}

// The address range the plugin file is mapped at, from /proc/self/maps; empty when unmapped.
QPair<quintptr, quintptr> pluginRange()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return {};
    quintptr low = 0, high = 0;
    const QByteArray file = QFileInfo(QStringLiteral(KIV_PLUGIN_FILE)).fileName().toLocal8Bit();
    for (const QByteArray &line : maps.readAll().split('\n')) {
        if (!line.endsWith(file))
            continue;
        const QList<QByteArray> range = line.left(line.indexOf(' ')).split('-');
        const quintptr from = range.value(0).toULongLong(nullptr, 16);
        const quintptr to = range.value(1).toULongLong(nullptr, 16);
        low = low ? qMin(low, from) : from;
        high = qMax(high, to);
    }
    return {low, high};
}

void tst_LoadCycles::unloadAllowedByTheHost()
{
    // QPluginLoader keeps a plugin mapped unless told otherwise; a host may tell it otherwise,
    // and then map something else where the plugin was before it loads it again.
    PageCatcher browser;
    TestTransport::reset();
    void *taken = MAP_FAILED;
    size_t takenSize = 0;
    for (int round = 0; round < 2; ++round) {
        QPluginLoader loader(QStringLiteral(KIV_PLUGIN_FILE));
        loader.setLoadHints({});
        auto *kiv = qobject_cast<KivInterface *>(loader.instance());
        QVERIFY2(kiv, qPrintable(loader.errorString()));
        kiv->init("UA-r", "G-r", "Reload", "1.0", QUrl(), QUrl());
        const int before = TestTransport::calls().size();
        KivBag report;
        report.action = QString::number(round);
        kiv->dataReport(report, false);
        QTRY_COMPARE(TestTransport::calls().size(), before + 3);
        // Delivered or dropped at unload; a dropped one is freed at some point after it.
        kiv->dataReport(report, false);
        kiv->dataReport(report, false);
        const QPair<quintptr, quintptr> range = pluginRange();
        QVERIFY(loader.unload());
        if (round == 0 && pluginRange().first == 0) {
            takenSize = range.second - range.first;
            taken = mmap(reinterpret_cast<void *>(range.first), takenSize, PROT_NONE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            QVERIFY(taken != MAP_FAILED);
        }
    }
    QCOMPARE(TestTransport::calls("sendGa4Hit").last().args.value(0).contains("ts_action=1&"),
             true);
    if (taken != MAP_FAILED)
        munmap(taken, takenSize);
    QVERIFY(TestTransport::balanced());
}

QTEST_MAIN(tst_LoadCycles)
#include "tst_loadcycles.moc"
