/*
 * Checks two predictions of DeliveryPlan: which operations an action leads to, and which of them
 * still reach the journal once URLs are configured. operations() compares the first with a
 * written-out list and then with what the loaded plugin journals for the same action; journalled()
 * tests the second on settings alone, without the plugin. The rows of operations() share one
 * plugin, which initTestCase() loads after preparing the environment and cleanupTestCase()
 * unloads.
 */
#include "commandline.h"
#include "configsource.h"
#include "deliveryplan.h"
#include "hostsession.h"
#include "journalformat.h"
#include "journalreader.h"
#include "testenvironment.h"

#include "kivinterface.h"

#include <QPluginLoader>
#include <QtTest>

namespace {

// Spelled as both DeliveryPlan and JournalFormat::operation() return them, since the tests compare
// the strings directly.
const QString ga3 = QStringLiteral("sendGa3Event");
const QString ga4 = QStringLiteral("sendGa4Hit");
const QString json = QStringLiteral("sendReportJson");

// Runs the words through the real command line parser, with the program name put in front. Words
// that fail to parse, or give more or less than one action, yield an empty action, which the
// comparison of the words in operations() then catches.
HostAction actionOf(const QStringList &words)
{
    CommandLine line;
    if (line.parse(QStringList{"kivhost"} + words) != CommandLine::Run
        || line.options().actions.size() != 1) {
        qWarning("%s", qPrintable(line.errorText()));
        return {};
    }
    return line.options().actions.constFirst();
}

} // namespace

// What kivhost waits for after an action, held against what the built plugin makes the
// stand-in transport journal for it.
class tst_DeliveryPlan : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void operations_data();
    void operations();
    void journalled_data();
    void journalled();

private:
    // Declared first and so destroyed last: the journal's folder outlasts the loader.
    QTemporaryDir folder;
    PageCatcher browser;
    QPluginLoader loader;
    // The plugin's root object, which belongs to the loader and is not deleted here; null until
    // loading succeeds.
    KivInterface *kiv = nullptr;
};

void tst_DeliveryPlan::initTestCase()
{
    QVERIFY(folder.isValid());
    // Set before the plugin is loaded, so that it finds the journal's path in the environment from
    // the start.
    qputenv("AMBERVANE_JOURNAL", QFile::encodeName(folder.filePath("journal.jsonl")));
    // URLs left over from the caller's environment would turn journalled operations into posted
    // ones, and the markers would not add up to three.
    for (const char *variable : {"AMBERVANE_GA3_URL", "AMBERVANE_GA4_URL", "AMBERVANE_REPORT_URL"})
        qunsetenv(variable);
    TestEnvironment::clearSettings();

    loader.setFileName(QStringLiteral(KIV_PLUGIN_FILE));
    kiv = qobject_cast<KivInterface *>(loader.instance());
    QVERIFY2(kiv, qPrintable(loader.errorString()));
}

void tst_DeliveryPlan::cleanupTestCase()
{
    // Null when loading failed; there is nothing to unload then.
    if (kiv)
        QVERIFY(loader.unload());
}

void tst_DeliveryPlan::operations_data()
{
    QTest::addColumn<QString>("ga3Tid");
    QTest::addColumn<QString>("ga4Tid");
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("report") << "UA-1"
                            << "G-1" << QStringList{"report", "category=C"}
                            << QStringList{ga3, ga4, json};
    QTest::newRow("report without a GA3 id")
        << ""
        << "G-1" << QStringList{"report", "category=C"} << QStringList{ga4, json};
    QTest::newRow("report without a GA4 id")
        << "UA-1"
        << "" << QStringList{"report", "category=C"} << QStringList{ga3, json};
    QTest::newRow("report without ids") << ""
                                        << "" << QStringList{"report"} << QStringList{json};
    QTest::newRow("synchronous report")
        << "UA-1"
        << "G-1" << QStringList{"report", "--sync"} << QStringList{ga3, ga4, json};
    QTest::newRow("core start") << "UA-1"
                                << "G-1" << QStringList{"core", "start", "name=N"}
                                << QStringList{ga3, ga4, json};
    QTest::newRow("core end without ids")
        << ""
        << "" << QStringList{"core", "end", "name=N"} << QStringList{json};
    // One tid carries both ids: the part before the separator is for GA3, the part after it for
    // GA4. The JSON report depends on sendIt instead.
    QTest::newRow("special to all three")
        << ""
        << "" << QStringList{"special", "tid=UA-2*Reveda*G-2", "sendGa3=true", "sendIt=true"}
        << QStringList{ga3, ga4, json};
    QTest::newRow("special without GA3")
        << "UA-1"
        << "G-1" << QStringList{"special", "tid=UA-2*Reveda*G-2", "sendIt=true"}
        << QStringList{ga4, json};
    // With no separator the whole tid is the GA4 id, so sendGa3 has no GA3 id to work with.
    QTest::newRow("special with a GA4 id alone")
        << "UA-1"
        << "G-1" << QStringList{"special", "tid=G-2", "sendGa3=true"} << QStringList{ga4};
    // The separator is there but nothing follows it, which leaves the GA4 id empty and only GA3 to
    // send to.
    QTest::newRow("special with an empty GA4 half")
        << ""
        << "" << QStringList{"special", "tid=UA-2*Reveda*", "sendGa3=true"} << QStringList{ga3};
    // A separator that occurs twice does not split: the whole text becomes the GA4 id and GA3 gets
    // none.
    QTest::newRow("special with two separators")
        << ""
        << "" << QStringList{"special", "tid=a*Reveda*b*Reveda*c", "sendGa3=true"}
        << QStringList{ga4};
    // Both ids are given to init, yet only the JSON report is expected.
    QTest::newRow("special takes no ids from init")
        << "UA-1"
        << "G-1" << QStringList{"special", "sendIt=true", "category=C"} << QStringList{json};
    QTest::newRow("special to nobody") << "UA-1"
                                       << "G-1" << QStringList{"special"} << QStringList{};
    QTest::newRow("track id") << "UA-1"
                              << "G-1" << QStringList{"track-id", "u-1"} << QStringList{};
}

void tst_DeliveryPlan::operations()
{
    QFETCH(QString, ga3Tid);
    QFETCH(QString, ga4Tid);
    QFETCH(QStringList, words);
    QFETCH(QStringList, expected);

    const HostAction action = actionOf(words);
    QCOMPARE(action.words, words);
    QCOMPARE(DeliveryPlan::operations(action, ga3Tid, ga4Tid), expected);

    // The plugin, asked the same: the action, then a marker report that always reaches all
    // three operations. Each worker keeps its order, so once the marker is journalled
    // everything the action led to is too.
    QVERIFY(kiv);
    JournalReader journal(JournalReader::defaultPath());
    // The journal is shared by all rows, so lines of earlier rows must be passed over before the
    // action runs.
    journal.skipExisting();
    kiv->init(ga3Tid, ga4Tid, "PlanCheck", "1.0", QUrl("https://example.org/i"),
              QUrl("https://example.org/u"));
    HostSession::perform(kiv, action);
    // Carries ids of its own because the row's may be empty, which would keep the marker from GA3
    // or GA4.
    KivBag marker;
    marker.ga3Tid = "UA-marker";
    marker.ga4Tid = "G-marker";
    marker.category = "Marker";
    kiv->dataReport(marker);

    QList<QByteArray> lines;
    // Matches the category, one line for each operation. The ids hold a lower-case "marker", which
    // this case-sensitive search does not find.
    const auto markers = [&lines] {
        return std::count_if(lines.cbegin(), lines.cend(),
                             [](const QByteArray &line) { return line.contains("Marker"); });
    };
    // The macro evaluates this repeatedly: each try first adds the new lines, then counts the
    // markers. The extra parentheses keep the comma from splitting the macro's arguments.
    QTRY_VERIFY_WITH_TIMEOUT((lines += journal.readNew(), markers() == 3), 30000);

    QStringList journalled;
    // The comparison below depends on order, while lines of different workers can interleave in
    // the journal.
    for (const QByteArray &line : JournalFormat::inReportOrder(lines)) {
        if (!line.contains("Marker"))
            journalled.append(JournalFormat::operation(line));
    }
    QCOMPARE(journalled, expected);
}

void tst_DeliveryPlan::journalled_data()
{
    QTest::addColumn<QStringList>("variables");
    QTest::addColumn<QByteArray>("configuration"); // the transport's configuration file
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("no URL") << QStringList{} << QByteArray() << QStringList{ga3, ga4, json};
    QTest::newRow("GA3 posted") << QStringList{"AMBERVANE_GA3_URL"} << QByteArray()
                                << QStringList{ga4, json};
    QTest::newRow("GA4 posted") << QStringList{"AMBERVANE_GA4_URL"} << QByteArray()
                                << QStringList{ga3, json};
    QTest::newRow("JSON posted") << QStringList{"AMBERVANE_REPORT_URL"} << QByteArray()
                                 << QStringList{ga3, ga4};
    QTest::newRow("all posted") << QStringList{"AMBERVANE_GA3_URL", "AMBERVANE_GA4_URL",
                                               "AMBERVANE_REPORT_URL"}
                                << QByteArray() << QStringList{};
    // The variable is set but names no operation's URL, so all three stay in the journal.
    QTest::newRow("another variable")
        << QStringList{"AMBERVANE_JOURNAL"} << QByteArray() << QStringList{ga3, ga4, json};
    QTest::newRow("JSON posted by the configuration file")
        << QStringList{} << QByteArray("report_url = http://127.0.0.1:9/file\n")
        << QStringList{ga3, ga4};
    // Both sources count together: GA3 is posted through the environment, GA4 through the file,
    // and only the JSON report is left.
    QTest::newRow("file and environment")
        << QStringList{"AMBERVANE_GA3_URL"} << QByteArray("ga4_url = http://127.0.0.1:9/file\n")
        << QStringList{json};
}

void tst_DeliveryPlan::journalled()
{
    QFETCH(QStringList, variables);
    QFETCH(QByteArray, configuration);
    QFETCH(QStringList, expected);

    // Hides the member of the same name, so each row has a folder of its own and no configuration
    // file carries over to the next.
    QTemporaryDir folder;
    const QString file = folder.filePath("ambervane.conf");
    if (!configuration.isEmpty()) {
        QFile config(file);
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(configuration);
    }
    // This also drops the journal path set in initTestCase(). Qt Test runs the slots in the order
    // of their declaration, so operations() is done with it by now.
    for (const char *variable :
         {"AMBERVANE_GA3_URL", "AMBERVANE_GA4_URL", "AMBERVANE_REPORT_URL", "AMBERVANE_JOURNAL"})
        qunsetenv(variable);
    for (const QString &variable : variables)
        qputenv(variable.toLatin1(), "http://127.0.0.1:9/hit");
    const Ambervane::TransportSettings settings = Ambervane::TransportSettings::fromSource(
        Ambervane::ConfigSource::fromFile(configuration.isEmpty() ? QString() : file));
    // Stands after the settings are built, which need the variables, and before QCOMPARE, which
    // leaves the function at once on a failure and would skip the cleanup.
    for (const QString &variable : variables)
        qunsetenv(variable.toLatin1());
    QCOMPARE(DeliveryPlan::journalled({ga3, ga4, json}, settings), expected);
}

QTEST_MAIN(tst_DeliveryPlan)
#include "tst_deliveryplan.moc"
