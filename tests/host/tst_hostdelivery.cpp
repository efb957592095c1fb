/*
 * Loads the built plugin once, performs kivhost actions on it and compares the operations that
 * reach the journal with the expected ones; a second group of rows checks the transport settings
 * kivhost reads. initTestCase() must come first: it cleans the environment, names a journal in a
 * temporary folder and loads the plugin, and with it the transport whose folder the delivery tests
 * ask for. In a delivery row the words become a HostAction, HostSession performs it, and a
 * TransportWatch collects the new journal lines. The configuration rows do without the plugin, but
 * they count on the journal variable still being set.
 */
#include "commandline.h"
#include "hostconfiguration.h"
#include "hostsession.h"
#include "journalformat.h"
#include "pluginlocation.h"
#include "testenvironment.h"
#include "transportwatch.h"
#include "trustedfile.h"

#include "kivcontrol.h"
#include "kivinterface.h"

#include <QPluginLoader>
#include <QtTest>

namespace {

// Operation names in the form JournalFormat::operation() gives them. The expected lists below hold
// them in the order of inReportOrder(): GA3, GA4, JSON.
const QString ga3 = QStringLiteral("sendGa3Event");
const QString ga4 = QStringLiteral("sendGa4Hit");
const QString json = QStringLiteral("sendReportJson");

// Parses the words as kivhost's command line, with the program name in front, and returns the one
// action in it. If the parse does not end in Run, or gives no action or several, the error text is
// printed and an empty HostAction comes back; its words then differ from the row's, so
// handedOverRecords() fails at its first comparison.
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

// What kivhost shows for an action, held against what the built plugin makes the stand-in
// transport journal for it, and where kivhost takes the transport's settings from.
class tst_HostDelivery : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void transportOfThePlugin();
    void handedOverRecords_data();
    void handedOverRecords();
    void configuration_data();
    void configuration();

private:
    // Holds the journal of the whole run. It is declared before the loader, so it is destroyed,
    // and the folder removed, after the loader.
    QTemporaryDir folder;
    PageCatcher browser;
    QPluginLoader loader;
    // Both pointers lead to the loader's one plugin instance, which the loader owns: do not delete
    // them, and do not use them after unload(). kiv stays null when loading fails, and
    // cleanupTestCase() relies on that.
    KivInterface *kiv = nullptr;
    KivControl *control = nullptr;
};

void tst_HostDelivery::initTestCase()
{
    QVERIFY(folder.isValid());
    // Set before the plugin is loaded, so the path is in place whenever the journal is looked up.
    // configuration() also expects this variable as the origin of the journal setting.
    qputenv("AMBERVANE_JOURNAL", QFile::encodeName(folder.filePath("journal.jsonl")));
    // Values inherited from the caller's environment would count as settings: an AMBERVANE_GA3_URL
    // left here would put a URL in force in the row "nothing set".
    for (const char *variable : {"AMBERVANE_GA3_URL", "AMBERVANE_GA4_URL", "AMBERVANE_REPORT_URL",
                                 "AMBERVANE_CONFIG", "AMBERVANE_GA4_API_SECRET"})
        qunsetenv(variable);
    TestEnvironment::clearSettings();

    // Nothing of the transport is loaded before the plugin brings it.
    QCOMPARE(PluginLocation::loadedTransportFolder(), QString());
    loader.setFileName(QStringLiteral(KIV_PLUGIN_FILE));
    // Null when the library did not load as well as when its instance lacks the interface, so a
    // single check covers both.
    kiv = qobject_cast<KivInterface *>(loader.instance());
    QVERIFY2(kiv, qPrintable(loader.errorString()));
    control = qobject_cast<KivControl *>(loader.instance());
    QVERIFY(control);
}

void tst_HostDelivery::cleanupTestCase()
{
    // unload() fails while another QPluginLoader still holds the same plugin, so this also shows
    // that no loader is left over.
    if (kiv)
        QVERIFY(loader.unload());
}

void tst_HostDelivery::transportOfThePlugin()
{
    // The library the plugin imported, where the dynamic loader found it.
    QCOMPARE(PluginLocation::loadedTransportFolder(), QStringLiteral(KIV_TRANSPORT_DIR));
    // Without loading anything: a plugin of this build tree imports the build's transport; a
    // plugin with the transport beside it (an installation) imports that one.
    QCOMPARE(PluginLocation::transportFolder(QStringLiteral(KIV_PLUGIN_FILE)),
             QStringLiteral(KIV_TRANSPORT_DIR));
    // Only the transport is copied here. No libKivPlugin.so exists in this folder, so the answer
    // has to come from the transport lying beside the given path.
    QTemporaryDir installed;
    QVERIFY(installed.isValid());
    const QString transportName = QFileInfo(QStringLiteral(KIV_TRANSPORT_FILE)).fileName();
    QVERIFY(QFile::copy(KIV_TRANSPORT_FILE, installed.filePath(transportName)));
    QCOMPARE(PluginLocation::transportFolder(installed.filePath("libKivPlugin.so")),
             installed.path());
}

// The two ids go to init(), and the words are what follows the program name. For a report or a
// core action an empty id takes away its own record only: with "" and "G-1" the GA4 hit and the
// JSON report remain, and with two empty ids the JSON report alone.
void tst_HostDelivery::handedOverRecords_data()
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
    // A special action brings its own ids in tid, GA3 before the separator *Reveda* and GA4 after
    // it, here UA-2 and G-2. The GA3 event also needs sendGa3=true and the JSON report
    // sendIt=true, while the GA4 hit needs its id alone.
    QTest::newRow("special to all three")
        << ""
        << "" << QStringList{"special", "tid=UA-2*Reveda*G-2", "sendGa3=true", "sendIt=true"}
        << QStringList{ga3, ga4, json};
    QTest::newRow("special without GA3")
        << "UA-1"
        << "G-1" << QStringList{"special", "tid=UA-2*Reveda*G-2", "sendIt=true"}
        << QStringList{ga4, json};
    // Without a separator the whole tid is the GA4 id. No GA3 event goes out even with
    // sendGa3=true, and the UA-1 given to init() does not step in.
    QTest::newRow("special with a GA4 id alone")
        << "UA-1"
        << "G-1" << QStringList{"special", "tid=G-2", "sendGa3=true"} << QStringList{ga4};
    QTest::newRow("special with an empty GA4 half")
        << ""
        << "" << QStringList{"special", "tid=UA-2*Reveda*", "sendGa3=true"} << QStringList{ga3};
    // A second separator leaves no GA3 id: only the GA4 hit is expected although sendGa3=true is
    // given.
    QTest::newRow("special with two separators")
        << ""
        << "" << QStringList{"special", "tid=a*Reveda*b*Reveda*c", "sendGa3=true"}
        << QStringList{ga4};
    QTest::newRow("special takes no ids from init")
        << "UA-1"
        << "G-1" << QStringList{"special", "sendIt=true", "category=C"} << QStringList{json};
    // Nothing is journalled here, yet awaitHandOver() must still report the hand-over as done; an
    // empty list alone would not tell that from a wait that ran out.
    QTest::newRow("special to nobody") << "UA-1"
                                       << "G-1" << QStringList{"special"} << QStringList{};
    QTest::newRow("track id") << "UA-1"
                              << "G-1" << QStringList{"track-id", "u-1"} << QStringList{};
}

void tst_HostDelivery::handedOverRecords()
{
    QFETCH(QString, ga3Tid);
    QFETCH(QString, ga4Tid);
    QFETCH(QStringList, words);
    QFETCH(QStringList, expected);

    const HostAction action = actionOf(words);
    // Checked before anything is performed, so a command line that did not parse ends the row
    // here.
    QCOMPARE(action.words, words);

    // kivhost predicts nothing: once the plugin has handed its reports over, the journal
    // holds every record of the action, and nothing of it comes later.
    QVERIFY(kiv);
    // Read from the folder of the transport already in the process, so that the watch follows the
    // journal which that library writes.
    const HostConfiguration configuration =
        HostConfiguration::read(PluginLocation::loadedTransportFolder());
    QString status;
    QTextStream err(&status);
    TransportWatch watch(configuration.settings(), 30000, err);
    // Earlier rows have written to the same journal. Their lines must be passed over before
    // perform(); skipping after it could swallow records of this very action.
    watch.skipExistingLines();
    // The rows share one plugin instance, so each sets its own ids again instead of working with
    // those of the row before.
    kiv->init(ga3Tid, ga4Tid, "PlanCheck", "1.0", QUrl("https://example.org/i"),
              QUrl("https://example.org/u"));
    HostSession::perform(kiv, action);
    const TransportWatch::Arrival arrival = watch.awaitHandOver(control);
    QVERIFY(arrival.handedOver);
    QCOMPARE(arrival.stored, 0);

    QStringList journalled;
    // The records may reach the file in varying order, so they are sorted by kind before the
    // comparison.
    for (const QByteArray &line : JournalFormat::inReportOrder(arrival.lines))
        journalled.append(JournalFormat::operation(line));
    QCOMPARE(journalled, expected);
    // Gives a late record 100 ms to turn up. The lines already awaited are consumed, so whatever
    // newLines() returns now came after the hand-over.
    QTest::qWait(100);
    QCOMPARE(watch.newLines(), QList<QByteArray>());
}

void tst_HostDelivery::configuration_data()
{
    QTest::addColumn<QStringList>("variables"); // set to http://127.0.0.1:9/env
    QTest::addColumn<QByteArray>("library"); // ambervane.conf beside the transport
    QTest::addColumn<QByteArray>("user"); // the user's ambervane.conf
    QTest::addColumn<QStringList>("urls"); // GA3, GA4 and report URL in force
    QTest::addColumn<QStringList>("origins"); // kiv.host's lines of the settings, in order

    const QString env = "http://127.0.0.1:9/env";
    QTest::newRow("nothing set") << QStringList{} << QByteArray() << QByteArray()
                                 << QStringList{"", "", ""} << QStringList{};
    QTest::newRow("the environment")
        << QStringList{"AMBERVANE_GA3_URL", "AMBERVANE_REPORT_URL"} << QByteArray() << QByteArray()
        << QStringList{env, "", env}
        << QStringList{"ga3_url from environment (AMBERVANE_GA3_URL)",
                       "report_url from environment (AMBERVANE_REPORT_URL)"};
    // LIBRARY, and USER further down, stand for the paths of the two files. The transport folder
    // gets its name only when the row runs, so configuration() puts the paths in.
    QTest::newRow("the file beside the transport")
        << QStringList{} << QByteArray("report_url = http://127.0.0.1:9/library\n") << QByteArray()
        << QStringList{"", "", "http://127.0.0.1:9/library"}
        << QStringList{"report_url from LIBRARY"};
    // Precedence goes setting by setting: ga3_url is given in both places and the variable wins,
    // while ga4_url still comes from the file.
    QTest::newRow("the environment before the file")
        << QStringList{"AMBERVANE_GA3_URL"}
        << QByteArray("ga3_url = http://127.0.0.1:9/library\nga4_url = http://127.0.0.1:9/g4\n")
        << QByteArray() << QStringList{env, "http://127.0.0.1:9/g4", ""}
        << QStringList{"ga3_url from environment (AMBERVANE_GA3_URL)", "ga4_url from LIBRARY"};
    // A user's one-line file changes that line only: the shipped URLs stay.
    QTest::newRow("a user's line merged")
        << QStringList{}
        << QByteArray("report_url = http://127.0.0.1:9/library\n"
                      "ga4_url = http://127.0.0.1:9/mp/collect\nga4_api_secret = s3cr3t-lib\n")
        << QByteArray("ga4_api_secret = s3cr3t-user\n")
        << QStringList{"", "http://127.0.0.1:9/mp/collect", "http://127.0.0.1:9/library"}
        << QStringList{"report_url from LIBRARY", "ga4_url from LIBRARY",
                       "ga4_api_secret from USER"};
}

void tst_HostDelivery::configuration()
{
    QFETCH(QStringList, variables);
    QFETCH(QByteArray, library);
    QFETCH(QByteArray, user);
    QFETCH(QStringList, urls);
    QFETCH(QStringList, origins);

    QTemporaryDir transport;
    QVERIFY(transport.isValid());
    const QString libraryFile = transport.filePath("ambervane.conf");
    const QString userFile = TestEnvironment::userFolder() + "/config/Ambervane/ambervane.conf";
    // An empty column means no file at all, not an empty file; the list of files in use, built
    // below, depends on the difference.
    if (!library.isEmpty())
        QVERIFY(writeTrustedFile(libraryFile, library));
    // A file left by a run that stopped midway would be merged into this row. Removing a file that
    // does not exist merely returns false.
    QFile::remove(userFile);
    if (!user.isEmpty())
        QVERIFY(writeTrustedFile(userFile, user));
    for (const QString &variable : variables)
        qputenv(variable.toLatin1(), "http://127.0.0.1:9/env");
    // Settings and origins are taken while variables and files are in place, and both are cleared
    // away before the first comparison. A failing QCOMPARE leaves the function at once, so
    // clearing up after it could carry this row's settings into the next one.
    const HostConfiguration configuration = HostConfiguration::read(transport.path());
    const QStringList lines = configuration.origins();
    for (const QString &variable : variables)
        qunsetenv(variable.toLatin1());
    QFile::remove(userFile);

    const Ambervane::TransportSettings &settings = configuration.settings();
    // The extra parentheses keep the commas inside the braces from being read as separators of the
    // macro's arguments.
    QCOMPARE((QStringList{QString::fromUtf8(settings.ga3Url), QString::fromUtf8(settings.ga4Url),
                          QString::fromUtf8(settings.reportUrl)}),
             urls);
    QCOMPARE(configuration.transportFolder(), transport.path());
    // Where each setting came from, never its value; the journal is this test's variable.
    QStringList expected;
    // Library first, then user: the order in which the files are merged, so the later one wins.
    QStringList files;
    if (!library.isEmpty())
        files << libraryFile;
    if (!user.isEmpty())
        files << userFile;
    expected << (files.isEmpty() ? QStringLiteral("transport configuration: no file in use "
                                                  "(looked beside the transport in %1, in the "
                                                  "user's folder and at AMBERVANE_CONFIG)")
                                       .arg(transport.path())
                                 : QStringLiteral("transport configuration: %1 (merged in this "
                                                  "order)")
                                       .arg(files.join(", ")));
    expected << "  journal from environment (AMBERVANE_JOURNAL)";
    // Taken by value because replace() changes the string itself. "report_url from LIBRARY"
    // becomes an indented line ending in the real path of the file.
    for (QString origin : origins)
        expected << "  " + origin.replace("LIBRARY", libraryFile).replace("USER", userFile);
    expected << "  every other setting: its default";
    QCOMPARE(lines, expected);
    // Both secrets of the merged row begin with this text, so one check covers the library's and
    // the user's.
    QVERIFY(!lines.join('\n').contains("s3cr3t"));
}

QTEST_MAIN(tst_HostDelivery)
#include "tst_hostdelivery.moc"
