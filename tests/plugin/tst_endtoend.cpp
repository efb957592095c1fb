#include "kivinterface.h"
#include "networkcheck.h"
#include "settingsstore.h"
#include "testenvironment.h"
#include "testtransport.h"

#include <QDir>
#include <QPluginLoader>
#include <QtTest>

namespace {

int threadCount()
{
    return QDir(QStringLiteral("/proc/self/task"))
        .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
        .size();
}

} // namespace

// A host's whole session with the built plugin file: load, init, every kind of report, unload.
// The session runs once; the tests look at what reached the transport and what was left.
// payloads_data() is the one table of what the transport receives, whichever Qt major the
// plugin is built with.
class tst_EndToEnd : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void payloads_data();
    void payloads();
    void callCounts();
    void entryOnFirstReportOnly();
    void storedSettings();
    void unloaded();

private:
    QList<TestTransport::Call> recorded;
    bool released = false;
    bool instanceGone = false;
    int threadsBefore = 0;
};

void tst_EndToEnd::initTestCase()
{
    TestTransport::reset();
    TestEnvironment::clearSettings();
    PageCatcher browser;
    // The online check of a synchronous report starts Qt's own threads (bearer management,
    // or the reachability backend), which stay for the life of the process: they belong to
    // the baseline.
    KivNetwork::systemReachability();
    threadsBefore = threadCount();
    QPluginLoader loader(QStringLiteral(KIV_PLUGIN_FILE));
    KivInterface *kiv = qobject_cast<KivInterface *>(loader.instance());
    QVERIFY2(kiv, qPrintable(loader.errorString()));

    kiv->setTrackId("cross-7");
    QCOMPARE(kiv->init("UA-9", "G-9", "Demo", "2.1", QUrl("https://example.org/welcome"),
                       QUrl("https://example.org/news")),
             1);
    QCOMPARE(browser.pages, QList<QUrl>{QUrl("https://example.org/welcome")});
    // The track id waits for the own dealer's timer, which fires within 100 ms.
    QTest::qWait(250);

    KivBag report;
    report.category = "File";
    report.action = "Save";
    report.labels = QStringList{"toolbar", "ctrl-s"};
    report.dimension = "&cd2=pro";
    report.account = "someone@example.org";
    report.isLogin = true;
    kiv->dataReport(report, false);
    QTRY_COMPARE(TestTransport::calls().size(), 3);
    // The synchronous path depends on this machine's network: either way it is delivered.
    report.action = "SaveAs";
    kiv->dataReport(report, true);
    KivBag core;
    core.coreFuncName = "Render";
    kiv->coreFuncFlag(core, true);
    kiv->reportSpecial({{KivMapReport::tid, "UA-s*Reveda*G-s"},
                        {KivMapReport::sendGa3, true},
                        {KivMapReport::category, "Special"},
                        {KivMapReport::action, "Go"},
                        {KivMapReport::label, "x"},
                        {KivMapReport::sendIt, true}});

    QTRY_COMPARE(TestTransport::calls("sendReportJson").size(), 4);
    QTRY_COMPARE(TestTransport::calls("sendGa3Event").size(), 4);
    QTRY_COMPARE(TestTransport::calls("sendGa4Hit").size(), 4);

    // Unloading destroys the plugin, which stops both workers and releases everything.
    QPointer<QObject> instance = loader.instance();
    released = loader.unload();
    instanceGone = instance.isNull();
    recorded = TestTransport::calls();
}

void tst_EndToEnd::payloads_data()
{
    QTest::addColumn<QByteArray>("operation");
    QTest::addColumn<int>("index"); // among the calls of the operation
    QTest::addColumn<QList<QByteArray>>("args");
    using Args = QList<QByteArray>;

    // Each dealer works through its reports in the order they were made: the report, the
    // synchronous one, the core-function start, the map report.
    const QByteArray ga3("sendGa3Event");
    QTest::newRow("GA3 queued report")
        << ga3 << 0 << Args{"UA-9", "Demo", "2.1", "File", "Save", "toolbar_ctrl-s", "&cd2=pro"};
    QTest::newRow("GA3 synchronous report")
        << ga3 << 1 << Args{"UA-9", "Demo", "2.1", "File", "SaveAs", "toolbar_ctrl-s", "&cd2=pro"};
    QTest::newRow("GA3 core function")
        << ga3 << 2 << Args{"UA-9", "Demo", "2.1", "BigdataBasic", "CoreFuncStart", "", ""};
    // The map report names its own ids and no product.
    QTest::newRow("GA3 map report") << ga3 << 3 << Args{"UA-s", "", "", "Special", "Go", "x", ""};

    const QByteArray ga4("sendGa4Hit");
    QTest::newRow("GA4 queued report")
        << ga4 << 0
        << Args{"&tid=G-9&ep.ts_productname=Demo&ep.ts_productversion=2.1"
                "&ep.ts_category=File&ep.ts_action=Save&ep.ts_label1=toolbar"
                "&ep.ts_label2=ctrl-s&en=File&ep.cd2=pro"};
    QTest::newRow("GA4 synchronous report")
        << ga4 << 1
        << Args{"&tid=G-9&ep.ts_productname=Demo&ep.ts_productversion=2.1"
                "&ep.ts_category=File&ep.ts_action=SaveAs&ep.ts_label1=toolbar"
                "&ep.ts_label2=ctrl-s&en=File&ep.cd2=pro"};
    QTest::newRow("GA4 core function")
        << ga4 << 2
        << Args{"&tid=G-9&ep.ts_productname=Demo&ep.ts_productversion=2.1"
                "&ep.ts_category=BigdataBasic&ep.ts_action=CoreFuncStart"
                "&en=BigdataBasic&ep.core_func_name=Render"};
    QTest::newRow("GA4 map report") << ga4 << 3
                                    << Args{"&tid=G-s&ep.ts_productname=&ep.ts_productversion="
                                            "&ep.ts_category=Special&ep.ts_action=Go&ep.ts_label1=x"
                                            "&en=Special"};

    // The first report delivered carries the entry kind; no later one does.
    const QByteArray json("sendReportJson");
    QTest::newRow("JSON queued report")
        << json << 0
        << Args{"{\"actions\":{\"core_func_name\":null,\"event_action\":\"Save\","
                "\"event_category\":\"File\",\"event_label1\":\"toolbar\","
                "\"event_label2\":\"ctrl-s\",\"event_type\":\"event\",\"func_step\":null,"
                "\"key_point\":null},\"brand\":\"PC\",\"cross_end_id\":\"cross-7\","
                "\"email\":\"someone@example.org\",\"entry\":\"install\",\"is_login\":1,"
                "\"is_new\":1,\"is_vip\":0,\"model\":\"PC\",\"phone\":\"\",\"pid\":\"\","
                "\"product\":\"Demo\",\"product_version\":\"2.1\","
                "\"source_type\":\"product\"}"};
    QTest::newRow("JSON synchronous report")
        << json << 1
        << Args{"{\"actions\":{\"core_func_name\":null,\"event_action\":\"SaveAs\","
                "\"event_category\":\"File\",\"event_label1\":\"toolbar\","
                "\"event_label2\":\"ctrl-s\",\"event_type\":\"event\",\"func_step\":null,"
                "\"key_point\":null},\"brand\":\"PC\",\"cross_end_id\":\"cross-7\","
                "\"email\":\"someone@example.org\",\"is_login\":1,"
                "\"is_new\":1,\"is_vip\":0,\"model\":\"PC\",\"phone\":\"\",\"pid\":\"\","
                "\"product\":\"Demo\",\"product_version\":\"2.1\","
                "\"source_type\":\"product\"}"};
    QTest::newRow("JSON core function")
        << json << 2
        << Args{"{\"actions\":{\"core_func_name\":\"Render\",\"event_action\":\"CoreFuncStart\","
                "\"event_category\":\"BigdataBasic\",\"event_type\":\"CoreFuncEvent\","
                "\"func_step\":null,\"key_point\":null},\"brand\":\"PC\","
                "\"cross_end_id\":\"cross-7\",\"email\":\"\",\"is_login\":0,\"is_new\":1,"
                "\"is_vip\":0,\"model\":\"PC\",\"phone\":\"\",\"pid\":\"\",\"product\":\"Demo\","
                "\"product_version\":\"2.1\",\"source_type\":\"product\"}"};
    QTest::newRow("JSON map report")
        << json << 3
        << Args{"{\"actions\":{\"core_func_name\":null,\"event_action\":\"Go\","
                "\"event_category\":\"Special\",\"event_label1\":\"x\",\"event_type\":\"\","
                "\"func_step\":null,\"key_point\":null},\"brand\":\"PC\","
                "\"cross_end_id\":\"cross-7\",\"email\":\"\",\"is_login\":0,\"is_new\":1,"
                "\"is_vip\":0,\"model\":\"PC\",\"phone\":\"\",\"pid\":\"\",\"product\":\"\","
                "\"product_version\":\"\",\"source_type\":\"product\"}"};
}

void tst_EndToEnd::payloads()
{
    QFETCH(QByteArray, operation);
    QFETCH(int, index);
    QFETCH(QList<QByteArray>, args);
    QList<TestTransport::Call> calls;
    for (const TestTransport::Call &call : qAsConst(recorded)) {
        if (call.operation == operation)
            calls.append(call);
    }
    QVERIFY2(index < calls.size(), operation + " was called fewer times");
    QCOMPARE(calls.at(index).args, args);
}

void tst_EndToEnd::callCounts()
{
    // Four of each, nothing else: payloads_data() names every call.
    QCOMPARE(recorded.size(), 12);
    for (const char *operation : {"sendGa3Event", "sendGa4Hit", "sendReportJson"}) {
        const auto count =
            std::count_if(recorded.cbegin(), recorded.cend(), [&](const TestTransport::Call &call) {
                return call.operation == operation;
            });
        QCOMPARE(int(count), 4);
    }
}

void tst_EndToEnd::entryOnFirstReportOnly()
{
    int withEntry = 0;
    for (const TestTransport::Call &call : qAsConst(recorded)) {
        if (call.operation == "sendReportJson" && call.args.value(0).contains("\"entry\""))
            ++withEntry;
    }
    QCOMPARE(withEntry, 1);
}

void tst_EndToEnd::storedSettings()
{
    QCOMPARE(KivSettingsStore::open().value(KivSettingsStore::dateKey("Demo")).toDate(),
             QDate::currentDate());
    QCOMPARE(KivSettingsStore::open().value(KivSettingsStore::versionKey("Demo")).toString(),
             QString("2.1"));
}

void tst_EndToEnd::unloaded()
{
    QVERIFY(released);
    QVERIFY(instanceGone);
    QCOMPARE(TestTransport::createdCount(), 2);
    QVERIFY(TestTransport::balanced());
    QVERIFY(TestTransport::faults().isEmpty());
    QTRY_COMPARE(threadCount(), threadsBefore);
}

QTEST_MAIN(tst_EndToEnd)
#include "tst_endtoend.moc"
