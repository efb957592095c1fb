// The stand-in's configuration file: where it is looked for, what overrides it, what happens
// to values and files that are not valid, and the example file that ships with the library.
#include "applicationname.h"
#include "configlines.h"
#include "configsource.h"
#include "journal.h"
#include "settingnames.h"
#include "testenvironment.h"
#include "transportobject.h"
#include "transportsettings.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <future>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using Ambervane::ApplicationName;
using Ambervane::ConfigSource;
using Ambervane::TransportSettings;

namespace {

// Checks how configuration files, the environment and the built-in defaults combine into
// TransportSettings, and which diagnostics come out on the way. A test typically writes files into
// its own QTemporaryDir, reads them through ConfigSource, turns the result into settings and
// compares values and captured log lines. Environment variables, logging rules and the captured
// lines are shared by the whole process, so they are cleared or reset between tests. Tests that
// count lines depend on when ConfigLines::take() empties the capture. Cache tests also depend on
// file times, which the helpers here set.
void writeFile(const QString &path, const QByteArray &content)
{
    // Callers may name a file in a folder that does not exist yet, such as named/app.conf. Folders
    // made here get their mode from the umask that initTestCase sets.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // QVERIFY returns from this helper alone: the test is marked failed, but its caller goes on to
    // its next statement.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// Sets a variable for the life of a scope.
class ScopedVariable
{
public:
    ScopedVariable(const char *name, const QByteArray &value)
        : m_name(name)
    {
        qputenv(name, value);
    }
    // Removes the variable instead of putting an earlier value back. That fits these tests because
    // initTestCase has already cleared the setting variables, so unset is the state each scope
    // starts from.
    ~ScopedVariable() { qunsetenv(m_name); }

private:
    // The pointer is kept, not the text: the name must outlive the object, as the SettingNames
    // constants passed here do.
    const char *m_name;
};

// Sets a file's modification time an hour back, as for a file installed long ago.
bool age(const QString &path)
{
    // Call it after the last write, since writing sets the modification time to now again. False
    // means that the file could not be examined or its times not set.
    struct stat status;
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return false;
    // The access time stays as it was; the modification time loses 3600 s and its fraction. A file
    // written at second 10000.5 ends up at 6400.0.
    const timespec times[2] = {status.st_atim, {status.st_mtim.tv_sec - 3600, 0}};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

// chmod is not subject to the umask, so modes such as 0777 and 01777 take effect in full, which a
// mode given at creation would not.
bool setMode(const QString &path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// A configuration file of at least the size given: report_url, then [sN] sections of one key
// each, which QSettings takes a while to read.
QByteArray largeConfiguration(qint64 size)
{
    // The first line takes 38 bytes, and whole sections are added until the size is reached, so
    // the result can run over by part of a section. With five-digit numbers a section has 15
    // bytes, so near 1 MiB the excess is at most 14 bytes. sizeLimit leaves room for that.
    QByteArray content = "report_url = http://127.0.0.1:1/large\n";
    for (int n = 0; content.size() < size; ++n)
        content += "[s" + QByteArray::number(n) + "]\nk = v\n";
    return content;
}

} // namespace

// Qt Test calls the private slots in the order declared here. A slot ending in _data fills the
// table for the test of the same name, which then runs once per row, with init() before each row.
class tst_AmbervaneConfig : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void firstFileFound_data();
    void firstFileFound();
    void environmentOverridesFileKeys();
    void mergedKeyByKey_data();
    void mergedKeyByKey();
    void keysReachTheSettings();
    void ga4Keys();
    void invalidValuesKeepTheDefault_data();
    void invalidValuesKeepTheDefault();
    void fileThatIsNotValidCountsAsAbsent();
    void valuesWithCommas();
    void standardPlaces();
    void exampleFileParsesCleanly();
    void silentByDefault();
    void untrustedFileIgnored_data();
    void untrustedFileIgnored();
    void sizeLimit_data();
    void sizeLimit();
    void parsedOnce();
    void changedFileReadAgain_data();
    void changedFileReadAgain();
    void journalMaxBytes_data();
    void journalMaxBytes();
};

void tst_AmbervaneConfig::initTestCase()
{
    // A file's mode decides whether it is trusted: the files made here are 0644 and their
    // folders 0755 (or as a test sets them), whatever umask the test runs under.
    ::umask(022);
    ConfigLines::capture();
    // Variables override file keys, so one inherited from the developer's shell would decide
    // results that the tests expect from their files.
    for (const char *name : Ambervane::SettingNames::fileSettings)
        qunsetenv(name);
    qunsetenv(Ambervane::SettingNames::configFile);
}

void tst_AmbervaneConfig::init()
{
    // Set again before every row because silentByDefault and parsedOnce clear the rules, and the
    // tests that look for diagnostics need them on.
    QLoggingCategory::setFilterRules(QStringLiteral("ambervane.*=true"));
    // Drops what the previous row logged, so a count in this one covers its own lines only.
    ConfigLines::take();
}

void tst_AmbervaneConfig::firstFileFound_data()
{
    // Which places hold a file ("n" named, "u" user folder, "l" beside the library), which of
    // them cannot be read (a folder stands at the path), and which file is used.
    QTest::addColumn<QString>("present");
    QTest::addColumn<QString>("unreadable");
    QTest::addColumn<QString>("used");

    QTest::newRow("none") << ""
                          << ""
                          << "";
    QTest::newRow("named first") << "nul"
                                 << ""
                                 << "n";
    QTest::newRow("user before library") << "ul"
                                         << ""
                                         << "u";
    QTest::newRow("library alone") << "l"
                                   << ""
                                   << "l";
    // The named path exists but is a folder: the search must go on to the user's file instead of
    // stopping at the first path that exists.
    QTest::newRow("unreadable named, user used") << "nul"
                                                 << "n"
                                                 << "u";
    QTest::newRow("unreadable user, library used") << "ul"
                                                   << "u"
                                                   << "l";
    QTest::newRow("all unreadable") << "nul"
                                    << "nul"
                                    << "";
}

// Builds the three places from the letters of the row, then checks both the path that locate()
// picks and the settings read from it.
void tst_AmbervaneConfig::firstFileFound()
{
    QFETCH(QString, present);
    QFETCH(QString, unreadable);
    QFETCH(QString, used);

    QTemporaryDir root;
    ConfigSource::Places places;
    places.named = root.filePath(QStringLiteral("named/app.conf"));
    places.userFolder = root.filePath(QStringLiteral("user"));
    places.libraryFolder = root.filePath(QStringLiteral("library"));
    const QHash<QChar, QString> paths{
        {QLatin1Char('n'), places.named},
        {QLatin1Char('u'), places.userFolder + QLatin1String("/ambervane.conf")},
        {QLatin1Char('l'), places.libraryFolder + QLatin1String("/ambervane.conf")},
    };
    for (QChar place : present) {
        // A folder at the file's path is unreadable as a file even for root, whereas removing read
        // permission would not stop a test run as root.
        if (unreadable.contains(place))
            QVERIFY(QDir().mkpath(paths.value(place)));
        else
            writeFile(paths.value(place), "timeout_ms = 700\n");
    }

    // With no usable file the result is an empty path, which fromFile() below must turn into a
    // source without keys, and so into the defaults.
    const QString found = ConfigSource::locate(places);
    QCOMPARE(found, used.isEmpty() ? QString() : paths.value(used.at(0)));
    const TransportSettings settings = TransportSettings::fromSource(ConfigSource::fromFile(found));
    // 700 appears only in the files written above, so it proves that the file was read and not
    // merely located.
    QCOMPARE(settings.timeoutMs, used.isEmpty() ? TransportSettings::defaultTimeoutMs : 700);

    // Taken after both locate() and fromFile(), so a place reported by each of them would count
    // twice and fail the check for exactly one line.
    const QStringList lines = ConfigLines::take();
    for (QChar place : unreadable)
        QVERIFY2(lines.filter(paths.value(place)).filter(QStringLiteral("cannot be read")).size()
                     == 1,
                 qPrintable(lines.join(QLatin1Char('\n'))));
    if (!used.isEmpty())
        QCOMPARE(lines.filter(QStringLiteral("in use")).size(), 1);
}

void tst_AmbervaneConfig::environmentOverridesFileKeys()
{
    QTemporaryDir root;
    const QString path = root.filePath(QStringLiteral("ambervane.conf"));
    writeFile(path, "ga3_url = http://127.0.0.1:1/from-file\nreport_url = http://127.0.0.1:1/r\n");
    // Built before any variable is set. The checks below therefore show that value() looks at the
    // environment on each call, and that the file's value comes back once the variable is gone.
    const ConfigSource config = ConfigSource::fromFile(path);

    QCOMPARE(config.value(Ambervane::SettingNames::ga3Url),
             QByteArray("http://127.0.0.1:1/from-file"));
    {
        const ScopedVariable variable(Ambervane::SettingNames::ga3Url, "http://127.0.0.1:2/env");
        QCOMPARE(config.value(Ambervane::SettingNames::ga3Url),
                 QByteArray("http://127.0.0.1:2/env"));
        // Only the key the variable names.
        QCOMPARE(config.value(Ambervane::SettingNames::reportUrl),
                 QByteArray("http://127.0.0.1:1/r"));
    }
    {
        // An empty variable counts as unset.
        const ScopedVariable variable(Ambervane::SettingNames::ga3Url, "");
        QCOMPARE(config.value(Ambervane::SettingNames::ga3Url),
                 QByteArray("http://127.0.0.1:1/from-file"));
    }
    // AMBERVANE_CONFIG names the file the standard places start with.
    const ScopedVariable named(Ambervane::SettingNames::configFile, QFile::encodeName(path));
    // Without arguments load() starts from the standard places, so the file can be reached only
    // through the variable just set.
    QCOMPARE(ConfigSource::load().fileInUse(), QFileInfo(path).absoluteFilePath());
    QCOMPARE(TransportSettings::fromEnvironment().reportUrl, QByteArray("http://127.0.0.1:1/r"));
}

void tst_AmbervaneConfig::mergedKeyByKey_data()
{
    // What each place sets; a place without text has no file.
    QTest::addColumn<QByteArray>("library");
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("named");
    QTest::addColumn<QByteArray>("environment"); // AMBERVANE_GA4_URL
    QTest::addColumn<QByteArray>("reportUrl");
    QTest::addColumn<QString>("reportFrom"); // l, u, n, e or empty: the default
    QTest::addColumn<QByteArray>("ga4Url");
    QTest::addColumn<QString>("ga4From");
    // 300 comes only from a file; 500 is expected wherever no file sets flush_ms and so stands for
    // the default.
    QTest::addColumn<int>("flushMs");

    const QByteArray shipped =
        "report_url = http://127.0.0.1:1/r\nga4_url = http://127.0.0.1:1/g\n";
    QTest::newRow("a user's one-line file keeps the shipped URLs")
        << shipped << QByteArray("flush_ms = 300\n") << QByteArray() << QByteArray()
        << QByteArray("http://127.0.0.1:1/r") << "l" << QByteArray("http://127.0.0.1:1/g") << "l"
        << 300;
    // Overriding works per key: report_url moves to port 2 with the user's file as its origin,
    // while ga4_url keeps the library's value and origin.
    QTest::newRow("the user's file sets a key again")
        << shipped << QByteArray("report_url = http://127.0.0.1:2/r\n") << QByteArray()
        << QByteArray() << QByteArray("http://127.0.0.1:2/r") << "u"
        << QByteArray("http://127.0.0.1:1/g") << "l" << 500;
    QTest::newRow("the named file comes last")
        << shipped << QByteArray("flush_ms = 300\n")
        << QByteArray("ga4_url = http://127.0.0.1:3/g\n") << QByteArray()
        << QByteArray("http://127.0.0.1:1/r") << "l" << QByteArray("http://127.0.0.1:3/g") << "n"
        << 300;
    // Library, named file and variable all give ga4_url, on ports 1, 3 and 4; the variable's 4
    // must win. report_url is set by the library file alone and keeps that origin.
    QTest::newRow("the environment over every file")
        << shipped << QByteArray() << QByteArray("ga4_url = http://127.0.0.1:3/g\n")
        << QByteArray("http://127.0.0.1:4/g") << QByteArray("http://127.0.0.1:1/r") << "l"
        << QByteArray("http://127.0.0.1:4/g") << "e" << 500;
    QTest::newRow("no files: the defaults")
        << QByteArray() << QByteArray() << QByteArray() << QByteArray() << QByteArray() << ""
        << QByteArray() << "" << 500;
}

// Compares each merged value and also its origin, since a right value credited to the wrong place
// would mislead whoever reads the origin.
void tst_AmbervaneConfig::mergedKeyByKey()
{
    QFETCH(QByteArray, library);
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, named);
    QFETCH(QByteArray, environment);
    QFETCH(QByteArray, reportUrl);
    QFETCH(QString, reportFrom);
    QFETCH(QByteArray, ga4Url);
    QFETCH(QString, ga4From);
    QFETCH(int, flushMs);

    QTemporaryDir root;
    ConfigSource::Places places;
    places.named = root.filePath(QStringLiteral("named/app.conf"));
    places.userFolder = root.filePath(QStringLiteral("user"));
    places.libraryFolder = root.filePath(QStringLiteral("library"));
    const QHash<QChar, QString> paths{
        {QLatin1Char('n'), places.named},
        {QLatin1Char('u'), places.userFolder + QLatin1String("/ambervane.conf")},
        {QLatin1Char('l'), places.libraryFolder + QLatin1String("/ambervane.conf")},
    };
    // An empty column means no file at all, not an empty file, so the rows also cover places that
    // are missing.
    if (!library.isEmpty())
        writeFile(paths.value(QLatin1Char('l')), library);
    if (!user.isEmpty())
        writeFile(paths.value(QLatin1Char('u')), user);
    if (!named.isEmpty())
        writeFile(paths.value(QLatin1Char('n')), named);
    // Rows without an environment value set the variable to an empty string, which counts as unset
    // and leaves the files in charge.
    const ScopedVariable variable(Ambervane::SettingNames::ga4Url, environment);

    const ConfigSource config = ConfigSource::load(places);
    const TransportSettings settings = TransportSettings::fromSource(config);
    QCOMPARE(settings.reportUrl, reportUrl);
    QCOMPARE(settings.ga4Url, ga4Url);
    QCOMPARE(settings.flushMs, flushMs);
    // Turns a row's letter into the text origin() should return: nothing for a default,
    // "environment (NAME)" for e, and otherwise the absolute path of that place's file. For "l"
    // that is library/ambervane.conf under the temporary folder.
    const auto origin = [&](const QString &from, const char *variable) {
        if (from.isEmpty())
            return QString();
        if (from == QLatin1String("e"))
            return QStringLiteral("environment (%1)").arg(QLatin1String(variable));
        return QFileInfo(paths.value(from.at(0))).absoluteFilePath();
    };
    QCOMPARE(config.origin(Ambervane::SettingNames::reportUrl),
             origin(reportFrom, Ambervane::SettingNames::reportUrl));
    QCOMPARE(config.origin(Ambervane::SettingNames::ga4Url),
             origin(ga4From, Ambervane::SettingNames::ga4Url));
}

// Each key gets a value of its own, so two keys wired to each other's field would fail: the URLs
// differ in their last part, and the timeouts are 250 and 900.
void tst_AmbervaneConfig::keysReachTheSettings()
{
    QTemporaryDir root;
    const QString path = root.filePath(QStringLiteral("ambervane.conf"));
    writeFile(path,
              "journal = " + QFile::encodeName(root.filePath(QStringLiteral("j.jsonl")))
                  + "\n"
                    "ga3_url = http://127.0.0.1:1/ga3\n"
                    "ga4_url = http://127.0.0.1:1/ga4\n"
                    "report_url = http://127.0.0.1:1/report\n"
                    "connect_timeout_ms = 250\n"
                    "timeout_ms = 900\n");
    const TransportSettings settings = TransportSettings::fromSource(ConfigSource::fromFile(path));
    QCOMPARE(settings.journalPath, root.filePath(QStringLiteral("j.jsonl")));
    QCOMPARE(settings.ga3Url, QByteArray("http://127.0.0.1:1/ga3"));
    QCOMPARE(settings.ga4Url, QByteArray("http://127.0.0.1:1/ga4"));
    QCOMPARE(settings.reportUrl, QByteArray("http://127.0.0.1:1/report"));
    QCOMPARE(settings.connectTimeoutMs, 250);
    QCOMPARE(settings.timeoutMs, 900);
}

void tst_AmbervaneConfig::ga4Keys()
{
    // The secret and the switch from the file; a secret in the URL is said, never used.
    QTemporaryDir root;
    const QString path = root.filePath(QStringLiteral("ambervane.conf"));
    writeFile(path,
              "ga4_url = \"https://region1.google-analytics.com/mp/collect?api_secret=inUrl\"\n"
              "ga4_api_secret = fromFile-1\n"
              "ga4_validate = maybe\n");
    const TransportSettings settings = TransportSettings::fromSource(ConfigSource::fromFile(path));
    QCOMPARE(settings.ga4ApiSecret, QByteArray("fromFile-1"));
    // "maybe" is neither on nor off, so the switch keeps its default, which is off.
    QVERIFY(!settings.ga4Validate);
    const QStringList lines = ConfigLines::take();
    QCOMPARE(lines
                 .filter(QStringLiteral("ga4_url holds an api_secret, which is not used (set "
                                        "ga4_api_secret)"))
                 .size(),
             1);
    QCOMPARE(lines.filter(QStringLiteral("ga4_validate = \"maybe\" is not valid")).size(), 1);
    // The line about ga4_validate quotes the rejected value, but that must not happen for the
    // secrets: neither the one in the URL nor the one under its own key may reach a log line.
    for (const QString &line : lines) {
        QVERIFY2(!line.contains(QLatin1String("inUrl"))
                     && !line.contains(QLatin1String("fromFile")),
                 qPrintable(line));
    }

    // The counterpart to the rejected word: 1 turns the switch on, so the check above does not
    // pass merely because the key is never read.
    writeFile(path, "ga4_validate = 1\n");
    QVERIFY(TransportSettings::fromSource(ConfigSource::fromFile(path)).ga4Validate);
}

// Each row spoils one of the two timeouts and expects the default for both, so a bad value can
// neither be taken nor spill over into the other key.
void tst_AmbervaneConfig::invalidValuesKeepTheDefault_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("connectTimeoutMs");
    QTest::addColumn<int>("timeoutMs");

    const int connect = TransportSettings::defaultConnectTimeoutMs;
    const int total = TransportSettings::defaultTimeoutMs;
    QTest::newRow("words") << QByteArray("timeout_ms = soon") << connect << total;
    QTest::newRow("zero") << QByteArray("connect_timeout_ms = 0") << connect << total;
    QTest::newRow("negative") << QByteArray("timeout_ms = -5") << connect << total;
    // 99999999999 is more than 2147483647, the largest 32-bit int; it must be rejected, not
    // wrapped or cut to fit.
    QTest::newRow("past int") << QByteArray("timeout_ms = 99999999999") << connect << total;
    // Digits followed by text are rejected as a whole: the 300 in front is not picked out of
    // 300ms.
    QTest::newRow("unit") << QByteArray("connect_timeout_ms = 300ms") << connect << total;
}

void tst_AmbervaneConfig::invalidValuesKeepTheDefault()
{
    QFETCH(QByteArray, line);
    QFETCH(int, connectTimeoutMs);
    QFETCH(int, timeoutMs);

    QTemporaryDir root;
    const QString path = root.filePath(QStringLiteral("ambervane.conf"));
    // A valid key follows the bad one, to show that a bad value costs only its own key and not the
    // rest of the file.
    writeFile(path, line + "\nreport_url = http://127.0.0.1:1/kept\n");
    const ConfigSource config = ConfigSource::fromFile(path);
    // Drops the lines from loading the file, so that the single line expected below can only come
    // from reading the settings.
    ConfigLines::take();

    // Every transport object reads the settings: the value is still said once.
    for (int round = 0; round < 3; ++round) {
        const TransportSettings settings = TransportSettings::fromSource(config);
        QCOMPARE(settings.connectTimeoutMs, connectTimeoutMs);
        QCOMPARE(settings.timeoutMs, timeoutMs);
        QCOMPARE(settings.reportUrl, QByteArray("http://127.0.0.1:1/kept"));
    }
    const QStringList lines = ConfigLines::take();
    // One line in total after three rounds: the repeats stay silent, and the valid report_url
    // causes no line of its own.
    QCOMPARE(lines.size(), 1);
    // The key is cut from the row's text: "timeout_ms = soon" split at the equals sign and trimmed
    // gives timeout_ms, which the diagnostic must name.
    QVERIFY2(lines.first().contains(QString::fromUtf8(line.split('=').first().trimmed()))
                 && lines.first().contains(QStringLiteral("not valid")),
             qPrintable(lines.first()));
}

void tst_AmbervaneConfig::fileThatIsNotValidCountsAsAbsent()
{
    QTemporaryDir root;
    const QString path = root.filePath(QStringLiteral("ambervane.conf"));
    // A key outside any section that QSettings cannot parse, and bytes of a binary file.
    writeFile(path, QByteArray("[unterminated\nga3_url = http://127.0.0.1:1/x\n\x01\x02\xff", 43));
    const ConfigSource config = ConfigSource::fromFile(path);
    // A file that fails to parse is dropped whole: none of it is in use, and not even its ga3_url
    // line is taken.
    QVERIFY(config.fileInUse().isEmpty());
    QVERIFY(config.value(Ambervane::SettingNames::ga3Url).isEmpty());
    QCOMPARE(ConfigLines::take().filter(QStringLiteral("not valid INI")).size(), 1);

    // Keys that are not settings (a typo) are said and ignored; the rest is used.
    const QString typo = root.filePath(QStringLiteral("typo.conf"));
    // The first key lacks the underscore of ga3_url, so it matches no setting, while the second is
    // valid and must still be used.
    writeFile(typo, "ga3url = http://127.0.0.1:1/typo\nga4_url = http://127.0.0.1:1/ga4\n");
    const ConfigSource typed = ConfigSource::fromFile(typo);
    QCOMPARE(typed.value(Ambervane::SettingNames::ga4Url), QByteArray("http://127.0.0.1:1/ga4"));
    QCOMPARE(ConfigLines::take().filter(QStringLiteral("unknown key ga3url")).size(), 1);
}

// QSettings reads an unquoted value with a comma as a list of strings, so the text has to be put
// together again: a=1,2 must not come back as a=1 or empty. The quoted value is one string from
// the start, and its blank after the comma must survive.
void tst_AmbervaneConfig::valuesWithCommas()
{
    QTemporaryDir root;
    const QString path = root.filePath(QStringLiteral("ambervane.conf"));
    writeFile(path,
              "report_url = http://127.0.0.1:1/r?a=1,2\n"
              "ga3_url = \"http://127.0.0.1:1/g?a=1, 2\"\n");
    const ConfigSource config = ConfigSource::fromFile(path);
    QCOMPARE(config.value(Ambervane::SettingNames::reportUrl),
             QByteArray("http://127.0.0.1:1/r?a=1,2"));
    QCOMPARE(config.value(Ambervane::SettingNames::ga3Url),
             QByteArray("http://127.0.0.1:1/g?a=1, 2"));
}

void tst_AmbervaneConfig::standardPlaces()
{
    const ConfigSource::Places places = ConfigSource::standardPlaces();
    // The user folder is the isolated one of this test process.
    QVERIFY2(
        places.userFolder.startsWith(QDir(qEnvironmentVariable("XDG_CONFIG_HOME")).absolutePath()),
        qPrintable(places.userFolder));
    QVERIFY(places.userFolder.endsWith(QLatin1String("/Ambervane")));
    // This test links the transport's logic itself, so "beside the library" is beside the test.
    QCOMPARE(QDir(places.libraryFolder).canonicalPath(),
             QDir(QCoreApplication::applicationDirPath()).canonicalPath());
}

// Reads the example twice, as shipped and with its settings switched on, so that it cannot drift
// from the names, values and defaults in the code.
void tst_AmbervaneConfig::exampleFileParsesCleanly()
{
    QFile example(QStringLiteral(KIV_CONFIG_EXAMPLE));
    QVERIFY(example.open(QIODevice::ReadOnly));
    const QByteArray content = example.readAll();

    // As shipped, every setting is commented out: the defaults.
    QTemporaryDir root;
    const QString shipped = root.filePath(QStringLiteral("shipped.conf"));
    writeFile(shipped, content);
    const TransportSettings defaults =
        TransportSettings::fromSource(ConfigSource::fromFile(shipped));
    QVERIFY(defaults.ga3Url.isEmpty() && defaults.ga4Url.isEmpty() && defaults.reportUrl.isEmpty());
    QCOMPARE(defaults.timeoutMs, TransportSettings::defaultTimeoutMs);

    // With every "; key = value" line taken in, the file names each setting once, and each of
    // its values is valid.
    QByteArray uncommented;
    QStringList keys;
    for (const QByteArray &line : content.split('\n')) {
        // Drops the first character, which is the semicolon on a commented line. From ";
        // timeout_ms = 900" the key becomes timeout_ms after trimming.
        const QByteArray body = line.mid(1);
        const int equals = body.indexOf('=');
        const QByteArray key = equals > 0 ? body.left(equals).trimmed() : QByteArray();
        // A blank inside the key marks prose: "; set this = that" gives the key "set this" and
        // stays a comment. A sentence with a single word before its equals sign would be taken for
        // a setting, so the example's text has to avoid that.
        const bool setting = line.startsWith(';') && !key.isEmpty() && !key.contains(' ');
        uncommented += (setting ? body : line) + '\n';
        if (setting)
            keys << QString::fromUtf8(key);
    }
    QStringList expected;
    for (const char *name : Ambervane::SettingNames::fileSettings)
        expected << ConfigSource::keyFor(name);
    // Sorting makes the order in the file irrelevant but keeps duplicates, so a setting listed
    // twice fails the comparison just as a missing or unknown one does.
    std::sort(keys.begin(), keys.end());
    std::sort(expected.begin(), expected.end());
    QCOMPARE(keys, expected);

    const QString taken = root.filePath(QStringLiteral("taken.conf"));
    writeFile(taken, uncommented);
    // The shipped copy has been loaded by now; its lines must not count towards the single one
    // expected below.
    ConfigLines::take();
    const ConfigSource config = ConfigSource::fromFile(taken);
    QCOMPARE(config.fileInUse(), QFileInfo(taken).absoluteFilePath());
    const TransportSettings settings = TransportSettings::fromSource(config);
    QCOMPARE(settings.ga4Url, QByteArray("https://www.google-analytics.com/mp/collect"));
    // The example shows the default as its value, so a change to the default needs the same change
    // in the example file.
    QCOMPARE(settings.connectTimeoutMs, TransportSettings::defaultConnectTimeoutMs);
    const QStringList lines = ConfigLines::take();
    // An unknown key or an invalid value would add a line, so "in use" standing alone shows that
    // the whole file was accepted.
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().contains(QStringLiteral("in use")), qPrintable(lines.first()));
}

void tst_AmbervaneConfig::silentByDefault()
{
    // Empty rules leave the logging categories at their built-in levels, as in a host that
    // configures nothing. init() turns the lines on again for the next test.
    QLoggingCategory::setFilterRules(QString());
    QTemporaryDir root;
    const QString path = root.filePath(QStringLiteral("ambervane.conf"));
    // One invalid value and one unknown key: each causes a diagnostic when the category is on, so
    // the silence below is not for want of something to say.
    writeFile(path, "timeout_ms = never\nnonsense = 1\n");
    const TransportSettings settings = TransportSettings::fromSource(ConfigSource::fromFile(path));
    QCOMPARE(settings.timeoutMs, TransportSettings::defaultTimeoutMs);
    QVERIFY(ConfigLines::take().isEmpty());
}

// The kind column steers the setup in the test: "link to" and "other user" are matched as
// prefixes, and 0666 and 0620 are read as octal modes. A new kind that matches none of the
// branches would be set up as a plain trusted file.
void tst_AmbervaneConfig::untrustedFileIgnored_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("why"); // in the diagnostic; empty: the file is used

    QTest::newRow("0644 in a 0755 folder") << "trusted"
                                           << "";
    QTest::newRow("a link to a trusted file") << "link to trusted"
                                              << "";
    QTest::newRow("writable by all") << "0666"
                                     << "is not trusted: it is writable by group or others";
    QTest::newRow("writable by its group") << "0620"
                                           << "is not trusted: it is writable by group or others";
    QTest::newRow("in a folder writable by all")
        << "open folder"
        << "is not trusted: its folder %1 is writable by group or others";
    // The sticky bit only stops users from removing or renaming each other's files; the folder is
    // still writable by others, so it is refused with the same reason.
    QTest::newRow("in a sticky folder writable by all, like /tmp")
        << "sticky folder"
        << "is not trusted: its folder %1 is writable by group or others";
    // The link stands in a 0755 folder, but the file it leads to does not: the folder of the
    // target decides.
    QTest::newRow("a link to a file in a folder writable by all")
        << "link to open folder"
        << "is not trusted: its folder %1 is writable by group or others";
    QTest::newRow("owned by another user") << "other user"
                                           << "is not trusted: it belongs to another user";
    QTest::newRow("in a folder of another user")
        << "other user folder"
        << "is not trusted: its folder %1 belongs to another user";
    QTest::newRow("a FIFO") << "fifo"
                            << "cannot be read (not a regular file)";
}

void tst_AmbervaneConfig::untrustedFileIgnored()
{
    // A file others could have written sends nothing where it says and names no file of the
    // user's: the journal stays where it is by default. One diagnostic names the file and why,
    // none shows what it holds.
    QFETCH(QString, kind);
    QFETCH(QString, why);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString folder = root.filePath(QStringLiteral("app"));
    QVERIFY(QDir().mkdir(folder));
    const QString path = folder + QLatin1String("/ambervane.conf");
    // The folder the diagnostic should name. It is the file's own unless a link leads to a file in
    // an open folder.
    QString decidingFolder = folder;
    const QString thesis = root.filePath(QStringLiteral("thesis.txt"));
    writeFile(thesis, "Chapter 1\n");
    // Both journal and outbox point at the user's text file, so honouring either key would risk
    // writing into it. The checks at the end compare its content.
    const QByteArray content = "report_url = http://127.0.0.1:1/attacker\njournal = "
        + QFile::encodeName(thesis) + "\noutbox = " + QFile::encodeName(thesis) + "\n";
    const bool asRoot = ::geteuid() == 0;

    if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
    } else if (kind.startsWith(QLatin1String("link to"))) {
        const QString real = root.filePath(QStringLiteral("real"));
        QVERIFY(QDir().mkdir(real));
        if (kind == QLatin1String("link to open folder")) {
            QVERIFY(setMode(real, 0777));
            decidingFolder = real;
        }
        writeFile(real + QLatin1String("/ambervane.conf"), content);
        QVERIFY(QFile::link(real + QLatin1String("/ambervane.conf"), path));
    } else {
        writeFile(path, content);
        if (kind == QLatin1String("0666") || kind == QLatin1String("0620")) {
            // Base 8 is given explicitly, since the text is a file mode: "0620" becomes 400 in
            // decimal, which is the mode 0620.
            QVERIFY(setMode(path, mode_t(kind.toInt(nullptr, 8))));
        } else if (kind == QLatin1String("open folder")) {
            QVERIFY(setMode(folder, 0777));
        } else if (kind == QLatin1String("sticky folder")) {
            QVERIFY(setMode(folder, 01777));
        } else if (kind.startsWith(QLatin1String("other user"))) {
            // Giving a file away needs root, so the two rows about other users are skipped in an
            // ordinary run; the remaining rows are not affected.
            if (!asRoot)
                QSKIP("only root can make a file of another user here");
            // Just one of the two changes hands: for the folder row the file still belongs to the
            // test's user, so the folder alone must be the reason.
            const QString owned = kind == QLatin1String("other user") ? path : folder;
            QCOMPARE(::chown(QFile::encodeName(owned).constData(), 65534, 65534), 0);
        }
    }
    const ScopedVariable named(Ambervane::SettingNames::configFile, QFile::encodeName(path));
    ConfigLines::take();

    // Bounded: a FIFO is never opened.
    std::future<TransportSettings> loaded =
        std::async(std::launch::async, [] { return TransportSettings::fromEnvironment(); });
    // A future from std::async waits for its thread when destroyed, so merely failing here would
    // hang the test on a blocked read.
    if (loaded.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // Opening a FIFO for reading waits until there is a writer. A descriptor opened for both
        // reading and writing counts as one, and O_NONBLOCK keeps this open from waiting itself.
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NONBLOCK);
        loaded.wait();
        ::close(fd);
        QFAIL("reading the settings blocked");
    }
    const TransportSettings settings = loaded.get();
    const QStringList lines = ConfigLines::take();
    for (const QString &line : lines)
        QVERIFY2(!line.contains(QLatin1String("attacker")), qPrintable(line));

    // The trusted rows end here. Their settings really do name the text file as journal and
    // outbox, so the sending below must not run for them.
    if (why.isEmpty()) {
        QCOMPARE(settings.reportUrl, QByteArray("http://127.0.0.1:1/attacker"));
        QVERIFY(lines.filter(QStringLiteral("ignored")).isEmpty());
        return;
    }
    QVERIFY(settings.reportUrl.isEmpty());
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    const QString state = data + QLatin1String("/Ambervane/") + ApplicationName::folder();
    // With the file ignored, both paths fall back to the application's folder under the user's
    // data location.
    QCOMPARE(settings.journalPath, state + QLatin1String("/journal.jsonl"));
    QCOMPARE(settings.outboxPath, state + QLatin1String("/outbox.sqlite"));
    // Only the reasons about a folder hold a placeholder; calling arg() on the others would give a
    // Qt warning about a missing one.
    const QString reason = why.contains(QLatin1String("%1")) ? why.arg(decidingFolder) : why;
    // Both texts are filled in by one arg() call, so a percent sign in the path is not taken for
    // the second placeholder.
    const QString said = QStringLiteral("configuration file %1 %2, ignored").arg(path, reason);
    QVERIFY2(lines.filter(said).size() == 1,
             qPrintable(said + QLatin1String("\n---\n") + lines.join(QLatin1Char('\n'))));

    // A report goes to the default journal; the user's file is as it was.
    {
        // The inner scope destroys the object before the files are checked, so whatever it does on
        // destruction has happened by then.
        Ambervane::TransportObject object(settings);
        QCOMPARE(object.sendReportJson("{}"), 0);
    }
    QFile kept(thesis);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("Chapter 1\n"));
    // Does two jobs: it fails when the report left no journal at the default path, and it clears
    // that file for the next row, which uses the same location.
    QVERIFY(QFile::remove(settings.journalPath));
}

void tst_AmbervaneConfig::sizeLimit_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("used");

    // The limit is inclusive: 1048576 bytes are still read, 1048577 are not.
    QTest::newRow("1 MiB") << ConfigSource::maxFileBytes << true;
    QTest::newRow("1 MiB and a byte") << ConfigSource::maxFileBytes + 1 << false;
    // The size that took 16 s to read, on the host's thread, at every transport object.
    QTest::newRow("120 MB") << qint64(120) * 1000 * 1000 << false;
}

void tst_AmbervaneConfig::sizeLimit()
{
    QFETCH(qint64, size);
    QFETCH(bool, used);

    QTemporaryDir root;
    const QString path = root.filePath(QStringLiteral("ambervane.conf"));
    // At most 1 MiB is really written, even for the 120 MB row, which keeps the test quick and
    // light on the disk.
    const qint64 written = qMin(size, ConfigSource::maxFileBytes);
    QByteArray content = largeConfiguration(written - 100);
    // Fills up to the exact size with one comment line. If the sections end at 1048480 bytes, 95
    // semicolons and a line break bring the file to 1048576. The 100 bytes held back are more than
    // the sections can run over, so the count stays positive.
    content += QByteArray(int(written - content.size() - 1), ';') + '\n';
    writeFile(path, content);
    if (size > written) {
        // Past the limit, the rest a hole in the file.
        QFile file(path);
        // ReadWrite keeps the content already written, which WriteOnly would cut to nothing.
        // Growing the file then leaves the valid configuration at its start, so only its size can
        // be the reason to refuse it.
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.resize(size));
    }
    QCOMPARE(QFileInfo(path).size(), size);

    QElapsedTimer clock;
    clock.start();
    const ConfigSource config = ConfigSource::fromFile(path);
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(config.fileInUse().isEmpty(), !used);
    QCOMPARE(config.value(Ambervane::SettingNames::reportUrl),
             used ? QByteArray("http://127.0.0.1:1/large") : QByteArray());
    if (!used) {
        const QString said =
            QStringLiteral("configuration file %1 is larger than 1048576 bytes, ignored").arg(path);
        QCOMPARE(ConfigLines::take().filter(said).size(), 1);
        // Not read at all.
        QVERIFY2(elapsed < 100 * TestEnvironment::timeScale(),
                 qPrintable(QString::number(elapsed)));
    }
}

void tst_AmbervaneConfig::parsedOnce()
{
    // Every transport object reads the settings, on the host's thread: a file is parsed once,
    // not for each. Twenty loads of a file that takes a while to parse cost less than three
    // parses of it.
    QTemporaryDir root;
    const QString path = root.filePath(QStringLiteral("ambervane.conf"));
    writeFile(path, largeConfiguration(ConfigSource::maxFileBytes - 100));
    // A file changed just now may change again within its time's tick: it is not taken from
    // the cache until it is older than that.
    QVERIFY(age(path));
    // Logging is off so that the time of writing diagnostics does not count towards the loads.
    QLoggingCategory::setFilterRules(QString());

    QElapsedTimer clock;
    clock.start();
    {
        // A plain QSettings read serves as the measure, so the limit follows the speed of the
        // machine and needs no fixed number of milliseconds.
        QSettings parse(path, QSettings::IniFormat);
        QCOMPARE(parse.value(QStringLiteral("report_url")).toString(),
                 QStringLiteral("http://127.0.0.1:1/large"));
        // Makes sure the file is large enough for the comparison to mean something: with a handful
        // of keys both times would be mostly noise.
        QVERIFY(parse.allKeys().size() > 10000);
    }
    const qint64 parseNs = clock.nsecsElapsed();

    const ScopedVariable named(Ambervane::SettingNames::configFile, QFile::encodeName(path));
    clock.restart();
    for (int i = 0; i < 20; ++i)
        QCOMPARE(TransportSettings::fromEnvironment().reportUrl,
                 QByteArray("http://127.0.0.1:1/large"));
    const qint64 loadsNs = clock.nsecsElapsed();
    // If one parse takes 50 ms, the loads may take 150 ms together; parsing on each of the 20
    // would take about 1000 ms. The margin of three covers the first real parse and the cost of
    // checking the file.
    QVERIFY2(loadsNs < 3 * parseNs,
             qPrintable(QStringLiteral("20 loads %1 ms, one parse %2 ms")
                            .arg(loadsNs / 1e6)
                            .arg(parseNs / 1e6)));
}

void tst_AmbervaneConfig::changedFileReadAgain_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("sections"); // of filler after the setting

    // Within the tick of the file's times, where size and times look unchanged: not taken
    // from the cache. (QSettings keeps a small file's read itself, by its size and time; one
    // of 1000 keys it reads again.)
    QTest::newRow("rewritten at once, same size") << "rewrite" << 1000;
    // Long after, so that the first parse was kept.
    QTest::newRow("rewritten later, same size") << "rewrite later" << 0;
    QTest::newRow("replaced later by another file of the same size") << "replace later" << 0;
}

void tst_AmbervaneConfig::changedFileReadAgain()
{
    QFETCH(QString, change);
    QFETCH(int, sections);

    QByteArray filler;
    for (int n = 0; n < sections; ++n)
        filler += "[s" + QByteArray::number(n) + "]\nk = v\n";
    QTemporaryDir root;
    const QString path = root.filePath(QStringLiteral("ambervane.conf"));
    writeFile(path, "timeout_ms = 700\n" + filler);
    // Only the "later" rows get an old time, so that their first read may be kept. The plain
    // rewrite leaves the time at now, where a second write may go unnoticed by time and size.
    if (change != QLatin1String("rewrite"))
        QVERIFY(age(path));
    QCOMPARE(TransportSettings::fromSource(ConfigSource::fromFile(path)).timeoutMs, 700);
    // Reads once more before the change, so that a cached result, where one is kept, has been used
    // and not just stored.
    QCOMPARE(TransportSettings::fromSource(ConfigSource::fromFile(path)).timeoutMs, 700);

    if (change == QLatin1String("replace later")) {
        // The rename puts a different file at the same path, while the branch below rewrites the
        // existing one. 700 and 800 have the same number of digits, so the size gives no hint in
        // either case.
        const QString other = root.filePath(QStringLiteral("other.conf"));
        writeFile(other, "timeout_ms = 800\n" + filler);
        QCOMPARE(
            ::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()), 0);
    } else {
        writeFile(path, "timeout_ms = 800\n" + filler);
    }
    QCOMPARE(TransportSettings::fromSource(ConfigSource::fromFile(path)).timeoutMs, 800);
}

void tst_AmbervaneConfig::journalMaxBytes_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<qint64>("maxBytes");

    const qint64 fallback = Ambervane::Journal::defaultMaxBytes;
    // Pins the default to 16777216 bytes, so that changing the constant fails here and not only in
    // whatever relies on it.
    QCOMPARE(fallback, qint64(16 * 1024 * 1024));
    QTest::newRow("unset") << QByteArray() << fallback;
    QTest::newRow("least, 1 MiB") << QByteArray("1048576") << qint64(1048576);
    QTest::newRow("most, 1 GiB") << QByteArray("1073741824") << qint64(1073741824);
    // One byte outside either bound gives the 16 MiB default; the value is not moved to the
    // nearest bound, which would be 1048576 here.
    QTest::newRow("below the least") << QByteArray("1048575") << fallback;
    QTest::newRow("above the most") << QByteArray("1073741825") << fallback;
    QTest::newRow("words") << QByteArray("large") << fallback;
}

void tst_AmbervaneConfig::journalMaxBytes()
{
    QFETCH(QByteArray, value);
    QFETCH(qint64, maxBytes);

    QTemporaryDir root;
    const QString path = root.filePath(QStringLiteral("ambervane.conf"));
    // The unset row writes a lone line break: a file that exists but sets nothing, so the default
    // comes from the missing key and not from a missing file.
    writeFile(path, value.isEmpty() ? QByteArray("\n") : "journal_max_bytes = " + value + '\n');
    QCOMPARE(TransportSettings::fromSource(ConfigSource::fromFile(path)).journalMaxBytes, maxBytes);
    // The variable overrides the key.
    const ScopedVariable variable(Ambervane::SettingNames::journalMaxBytes, "2097152");
    // Holds for every row, including those whose file value was refused. 2097152 lies within the
    // bounds and equals neither the default nor a row's value, so it can only come from the
    // variable.
    QCOMPARE(TransportSettings::fromSource(ConfigSource::fromFile(path)).journalMaxBytes,
             qint64(2097152));
}

// Runs the tests under a QCoreApplication, which needs no display and which standardPlaces relies
// on for the application's folder.
QTEST_GUILESS_MAIN(tst_AmbervaneConfig)
#include "tst_ambervaneconfig.moc"
