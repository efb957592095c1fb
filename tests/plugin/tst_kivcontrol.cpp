// KivControl on the plugin: the user's consent in every report call and across processes, and
// flush() with a queue, a stuck transport and no dealers at all.

#include "fakenetwork.h"
#include "kivplugin.h"
#include "settingsstore.h"
#include "testenvironment.h"
#include "testtransport.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>

namespace {

KivBag sample(const QString &action = QStringLiteral("Open"))
{
    KivBag r;
    r.category = QStringLiteral("Menu");
    r.action = action;
    return r;
}

enum class Call { QueuedReport, SyncReport, CoreFunction, MapReport, TrackId };

// Makes the call; the number of transport calls it leads to with consent granted.
int make(KivPlugin &plugin, Call call)
{
    switch (call) {
    case Call::QueuedReport:
        plugin.dataReport(sample(), false);
        return 3;
    case Call::SyncReport:
        plugin.dataReport(sample(), true);
        return 3;
    case Call::CoreFunction:
        plugin.coreFuncFlag(sample(), true);
        return 3;
    case Call::MapReport:
        plugin.reportSpecial({{"tid", "UA-m*Reveda*G-m"}, {"sendGa3", true}, {"sendIt", true}});
        return 3;
    case Call::TrackId:
        plugin.setTrackId(QStringLiteral("given-while-denied"));
        return 0;
    }
    return 0;
}

QJsonObject lastDocument()
{
    const QList<TestTransport::Call> calls = TestTransport::calls("sendReportJson");
    return calls.isEmpty() ? QJsonObject()
                           : QJsonDocument::fromJson(calls.last().args.value(0)).object();
}

} // namespace

Q_DECLARE_METATYPE(Call)

class tst_KivControl : public QObject
{
    Q_OBJECT
private slots:
    void init();

    void deniedSendsNothing_data();
    void deniedSendsNothing();
    void revokingDropsWhatWaits();
    void choiceIsKeptPerProduct();
    void choiceSurvivesTheProcess();
    void choiceBeforeInit();
    void flushWaitsForTheQueue();
    void flushGivesUpOnAStuckTransport();
    void flushBeforeInit();
};

void tst_KivControl::init()
{
    TestTransport::reset();
    TestEnvironment::clearSettings();
}

void tst_KivControl::deniedSendsNothing_data()
{
    QTest::addColumn<Call>("call");
    QTest::newRow("dataReport, queued") << Call::QueuedReport;
    QTest::newRow("dataReport, synchronous") << Call::SyncReport;
    QTest::newRow("coreFuncFlag") << Call::CoreFunction;
    QTest::newRow("reportSpecial") << Call::MapReport;
    QTest::newRow("setTrackId") << Call::TrackId;
}

void tst_KivControl::deniedSendsNothing()
{
    QFETCH(Call, call);
    FakeNetwork network(true);
    KivPlugin plugin;
    plugin.init("UA-c", "G-c", "Consent", "1.0", QUrl(), QUrl());
    plugin.setConsent(KivConsent::Denied);
    QCOMPARE(plugin.consent(), KivConsent::Denied);
    for (int i = 0; i < 5; ++i)
        make(plugin, call);
    QVERIFY(plugin.flush(5000));
    QCoreApplication::processEvents();
    QCOMPARE(TestTransport::calls().size(), 0);

    // Granted again: the next report goes, without anything given while denied.
    plugin.setConsent(KivConsent::Granted);
    const int expected = call == Call::TrackId ? 0 : make(plugin, call);
    plugin.dataReport(sample("after"), false);
    QVERIFY(plugin.flush(5000));
    QCOMPARE(TestTransport::calls().size(), expected + 3);
    QCOMPARE(lastDocument().value("cross_end_id").toString(), QString());
}

void tst_KivControl::revokingDropsWhatWaits()
{
    TestTransport::setBlocking(QByteArray(), true);
    KivPlugin plugin;
    plugin.init("UA-c", "G-c", "Consent", "1.0", QUrl(), QUrl());
    plugin.dataReport(sample("in the transport"), false);
    QVERIFY(TestTransport::waitUntilBlocked(2, 5000));
    for (int i = 0; i < 10; ++i)
        plugin.dataReport(sample(QString::number(i)), false);

    // Granted again before the waiting reports' turn: they were made before the revocation.
    plugin.setConsent(KivConsent::Denied);
    plugin.setConsent(KivConsent::Granted);
    TestTransport::setBlocking(QByteArray(), false);
    TestTransport::releaseBlocked();
    QVERIFY(plugin.flush(5000));
    // Only the report already inside the transport: a GA3 event, its GA4 hit, the document.
    QCOMPARE(TestTransport::calls().size(), 3);

    plugin.dataReport(sample("after"), false);
    QVERIFY(plugin.flush(5000));
    QCOMPARE(TestTransport::calls().size(), 6);
    QCOMPARE(lastDocument().value("actions").toObject().value("event_action").toString(),
             QString("after"));
}

void tst_KivControl::choiceIsKeptPerProduct()
{
    {
        KivPlugin plugin;
        plugin.init("", "", "Denying", "1.0", QUrl(), QUrl());
        plugin.setConsent(KivConsent::Denied);
    }
    QCOMPARE(KivSettingsStore::value("Denying_consent").toString(), QString("denied"));
    KivPlugin again;
    again.init("", "", "Denying", "1.0", QUrl(), QUrl());
    QCOMPARE(again.consent(), KivConsent::Denied);
    // Another product of the same user knows nothing of it.
    KivPlugin other;
    other.init("", "", "Other", "1.0", QUrl(), QUrl());
    QCOMPARE(other.consent(), KivConsent::Granted);
}

void tst_KivControl::choiceSurvivesTheProcess()
{
    {
        KivPlugin plugin;
        plugin.init("UA-c", "G-c", "Remembered", "1.0", QUrl(), QUrl());
        plugin.setConsent(KivConsent::Denied);
    }
    // A new instance in a new process reads the choice back and sends nothing.
    QProcess host;
    host.start(QStringLiteral(KIV_SESSION_HOST), {QStringLiteral("Remembered")});
    QVERIFY(host.waitForFinished(30000));
    QCOMPARE(host.exitCode(), 0);
    const QJsonObject result = QJsonDocument::fromJson(host.readAllStandardOutput()).object();
    QCOMPARE(result.value("consent").toString(), QString("denied"));
    QCOMPARE(result.value("calls").toInt(), 0);
}

void tst_KivControl::choiceBeforeInit()
{
    KivPlugin plugin;
    plugin.setConsent(KivConsent::Denied);
    // Stored for the product init() names, not read over by what that product had stored.
    QVERIFY(KivSettingsStore::setValue("Early_consent", "granted"));
    plugin.init("UA-c", "G-c", "Early", "1.0", QUrl(), QUrl());
    QCOMPARE(plugin.consent(), KivConsent::Denied);
    QCOMPARE(KivSettingsStore::value("Early_consent").toString(), QString("denied"));
    plugin.dataReport(sample(), false);
    QVERIFY(plugin.flush(5000));
    QCOMPARE(TestTransport::calls().size(), 0);
}

void tst_KivControl::flushWaitsForTheQueue()
{
    // 100 us a call, so that the queue is still long when flush() starts.
    TestTransport::setResultHook([](const TestTransport::Call &) {
        QThread::usleep(100);
        return 0;
    });
    KivPlugin plugin;
    plugin.init("UA-c", "G-c", "Flush", "1.0", QUrl(), QUrl());
    for (int i = 0; i < 1000; ++i)
        plugin.dataReport(sample(QString::number(i)), false);
    QVERIFY(TestTransport::calls().size() < 3000);
    QVERIFY(plugin.flush(30000));
    QCOMPARE(TestTransport::calls().size(), 3000);
    TestTransport::setResultHook({});
}

void tst_KivControl::flushGivesUpOnAStuckTransport()
{
    TestTransport::setBlocking("sendReportJson", true);
    KivPlugin plugin;
    plugin.init("UA-c", "G-c", "Flush", "1.0", QUrl(), QUrl());
    plugin.dataReport(sample(), false);
    QVERIFY(TestTransport::waitUntilBlocked(1, 5000));
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!plugin.flush(300));
    const qint64 elapsed = timer.elapsed();
    QVERIFY2(elapsed >= 290 && elapsed < 2000, qPrintable(QString::number(elapsed)));
    // The Google dealer's share went meanwhile: flush() held no dealer up.
    QCOMPARE(TestTransport::calls("sendGa4Hit").size(), 1);
    TestTransport::setBlocking("sendReportJson", false);
    TestTransport::releaseBlocked();
    QVERIFY(plugin.flush(5000));
}

void tst_KivControl::flushBeforeInit()
{
    KivPlugin plugin;
    QElapsedTimer timer;
    timer.start();
    QVERIFY(plugin.flush(5000));
    // Nothing to wait for: well short of the 5 s it was allowed, in a slow build too.
    QVERIFY(timer.elapsed() < qMin(100 * TestEnvironment::timeScale(), 2500));
}

QTEST_MAIN(tst_KivControl)
#include "tst_kivcontrol.moc"
