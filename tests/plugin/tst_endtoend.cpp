#include "kivinterface.h"
#include "networkcheck.h"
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
class tst_EndToEnd : public QObject
{
    Q_OBJECT
private slots:
    void init()
    {
        TestTransport::reset();
        TestEnvironment::clearSettings();
    }
    void session();
};

void tst_EndToEnd::session()
{
    PageCatcher browser;
    // The online check of a synchronous report starts Qt's own threads (bearer management,
    // or the reachability backend), which stay for the life of the process: they belong to
    // the baseline.
    KivNetwork::systemReachability();
    const int threadsBefore = threadCount();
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
    kiv->reportSpecial({{"tid", "UA-s*Reveda*G-s"},
                        {"sendGa3", true},
                        {"category", "Special"},
                        {"action", "Go"},
                        {"label", "x"},
                        {"sendIt", true}});

    QTRY_COMPARE(TestTransport::calls("sendReportJson").size(), 4);
    QTRY_COMPARE(TestTransport::calls("sendGa3Event").size(), 4);
    QTRY_COMPARE(TestTransport::calls("sendGa4Hit").size(), 4);

    const QList<TestTransport::Call> ga3 = TestTransport::calls("sendGa3Event");
    QCOMPARE(
        ga3.at(0).args,
        (QList<QByteArray>{"UA-9", "Demo", "2.1", "File", "Save", "toolbar_ctrl-s", "&cd2=pro"}));
    QCOMPARE(ga3.at(1).args.at(4), QByteArray("SaveAs"));
    const QList<TestTransport::Call> ga4 = TestTransport::calls("sendGa4Hit");
    QCOMPARE(ga4.at(0).args.at(0),
             QByteArray("&tid=G-9&ep.ts_productname=Demo&ep.ts_productversion=2.1"
                        "&ep.ts_category=File&ep.ts_action=Save&ep.ts_label1=toolbar"
                        "&ep.ts_label2=ctrl-s&en=File&ep.cd2=pro"));
    // The map report and the core-function one are queued to the same worker, in order.
    QCOMPARE(ga3.at(3).args.at(0), QByteArray("UA-s"));
    QCOMPARE(ga4.at(2).args.at(0),
             QByteArray("&tid=G-9&ep.ts_productname=Demo&ep.ts_productversion=2.1"
                        "&ep.ts_category=BigdataBasic&ep.ts_action=CoreFuncStart&en=BigdataBasic"
                        "&ep.core_func_name=Render"));

    // The first report delivered carries the entry kind; no later one does.
    const QList<TestTransport::Call> json = TestTransport::calls("sendReportJson");
    QCOMPARE(json.at(0).args.at(0),
             QByteArray("{\"actions\":{\"core_func_name\":null,\"event_action\":\"Save\","
                        "\"event_category\":\"File\",\"event_label1\":\"toolbar\","
                        "\"event_label2\":\"ctrl-s\",\"event_type\":\"event\",\"func_step\":null,"
                        "\"key_point\":null},\"brand\":\"PC\",\"cross_end_id\":\"cross-7\","
                        "\"email\":\"someone@example.org\",\"entry\":\"install\",\"is_login\":1,"
                        "\"is_new\":1,\"is_vip\":0,\"model\":\"PC\",\"phone\":\"\",\"pid\":\"\","
                        "\"product\":\"Demo\",\"product_version\":\"2.1\","
                        "\"source_type\":\"product\"}"));
    for (int i = 1; i < json.size(); ++i)
        QVERIFY(!json.at(i).args.at(0).contains("\"entry\""));
    QCOMPARE(QSettings("molvera", "Qt").value("Demo_date").toDate(), QDate::currentDate());
    QCOMPARE(QSettings("molvera", "Qt").value("Demo_version").toString(), QString("2.1"));

    // Unloading destroys the plugin, which stops both workers and releases everything.
    QPointer<QObject> instance = loader.instance();
    QVERIFY(loader.unload());
    QVERIFY(instance.isNull());
    QCOMPARE(TestTransport::createdCount(), 2);
    QVERIFY(TestTransport::balanced());
    QVERIFY(TestTransport::faults().isEmpty());
    QTRY_COMPARE(threadCount(), threadsBefore);
}

QTEST_MAIN(tst_EndToEnd)
#include "tst_endtoend.moc"
