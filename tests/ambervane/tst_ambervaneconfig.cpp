// The stand-in's configuration file: where it is looked for, what overrides it, what happens
// to values and files that are not valid, and the example file that ships with the library.
#include "configsource.h"
#include "settingnames.h"
#include "transportsettings.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QMutex>
#include <QTemporaryDir>
#include <QtTest>

#include <iterator>
#include <unistd.h>

using Ambervane::ConfigSource;
using Ambervane::TransportSettings;

namespace {

QMutex linesMutex;
QStringList configLines;

void captureConfigLines(QtMsgType, const QMessageLogContext &context, const QString &message)
{
    if (qstrcmp(context.category, "ambervane.config") == 0) {
        QMutexLocker locker(&linesMutex);
        configLines << message;
    }
}

QStringList takeConfigLines()
{
    QMutexLocker locker(&linesMutex);
    return std::exchange(configLines, {});
}

void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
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
    ~ScopedVariable() { qunsetenv(m_name); }

private:
    const char *m_name;
};

} // namespace

class tst_AmbervaneConfig : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void firstFileFound_data();
    void firstFileFound();
    void environmentOverridesFileKeys();
    void keysReachTheSettings();
    void ga4Keys();
    void invalidValuesKeepTheDefault_data();
    void invalidValuesKeepTheDefault();
    void fileThatIsNotValidCountsAsAbsent();
    void valuesWithCommas();
    void standardPlaces();
    void exampleFileParsesCleanly();
    void silentByDefault();
};

void tst_AmbervaneConfig::initTestCase()
{
    qInstallMessageHandler(captureConfigLines);
    for (const char *name : Ambervane::SettingNames::fileSettings)
        qunsetenv(name);
    qunsetenv(Ambervane::SettingNames::configFile);
}

void tst_AmbervaneConfig::init()
{
    QLoggingCategory::setFilterRules(QStringLiteral("ambervane.*=true"));
    takeConfigLines();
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
        if (unreadable.contains(place))
            QVERIFY(QDir().mkpath(paths.value(place)));
        else
            writeFile(paths.value(place), "timeout_ms = 700\n");
    }

    const QString found = ConfigSource::locate(places);
    QCOMPARE(found, used.isEmpty() ? QString() : paths.value(used.at(0)));
    const TransportSettings settings = TransportSettings::fromSource(ConfigSource::fromFile(found));
    QCOMPARE(settings.timeoutMs, used.isEmpty() ? TransportSettings::defaultTimeoutMs : 700);

    const QStringList lines = takeConfigLines();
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
    QCOMPARE(ConfigSource::load().fileInUse(), QFileInfo(path).absoluteFilePath());
    QCOMPARE(TransportSettings::fromEnvironment().reportUrl, QByteArray("http://127.0.0.1:1/r"));
}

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
    QVERIFY(!settings.ga4Validate);
    const QStringList lines = takeConfigLines();
    QCOMPARE(lines
                 .filter(QStringLiteral("ga4_url holds an api_secret, which is not used (set "
                                        "ga4_api_secret)"))
                 .size(),
             1);
    QCOMPARE(lines.filter(QStringLiteral("ga4_validate = \"maybe\" is not valid")).size(), 1);
    for (const QString &line : lines) {
        QVERIFY2(!line.contains(QLatin1String("inUrl"))
                     && !line.contains(QLatin1String("fromFile")),
                 qPrintable(line));
    }

    writeFile(path, "ga4_validate = 1\n");
    QVERIFY(TransportSettings::fromSource(ConfigSource::fromFile(path)).ga4Validate);
}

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
    QTest::newRow("past int") << QByteArray("timeout_ms = 99999999999") << connect << total;
    QTest::newRow("unit") << QByteArray("connect_timeout_ms = 300ms") << connect << total;
}

void tst_AmbervaneConfig::invalidValuesKeepTheDefault()
{
    QFETCH(QByteArray, line);
    QFETCH(int, connectTimeoutMs);
    QFETCH(int, timeoutMs);

    QTemporaryDir root;
    const QString path = root.filePath(QStringLiteral("ambervane.conf"));
    writeFile(path, line + "\nreport_url = http://127.0.0.1:1/kept\n");
    const ConfigSource config = ConfigSource::fromFile(path);
    takeConfigLines();

    // Every transport object reads the settings: the value is still said once.
    for (int round = 0; round < 3; ++round) {
        const TransportSettings settings = TransportSettings::fromSource(config);
        QCOMPARE(settings.connectTimeoutMs, connectTimeoutMs);
        QCOMPARE(settings.timeoutMs, timeoutMs);
        QCOMPARE(settings.reportUrl, QByteArray("http://127.0.0.1:1/kept"));
    }
    const QStringList lines = takeConfigLines();
    QCOMPARE(lines.size(), 1);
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
    QVERIFY(config.fileInUse().isEmpty());
    QVERIFY(config.value(Ambervane::SettingNames::ga3Url).isEmpty());
    QCOMPARE(takeConfigLines().filter(QStringLiteral("not valid INI")).size(), 1);

    // Keys that are not settings (a typo) are said and ignored; the rest is used.
    const QString typo = root.filePath(QStringLiteral("typo.conf"));
    writeFile(typo, "ga3url = http://127.0.0.1:1/typo\nga4_url = http://127.0.0.1:1/ga4\n");
    const ConfigSource typed = ConfigSource::fromFile(typo);
    QCOMPARE(typed.value(Ambervane::SettingNames::ga4Url), QByteArray("http://127.0.0.1:1/ga4"));
    QCOMPARE(takeConfigLines().filter(QStringLiteral("unknown key ga3url")).size(), 1);
}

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
        const QByteArray body = line.mid(1);
        const int equals = body.indexOf('=');
        const QByteArray key = equals > 0 ? body.left(equals).trimmed() : QByteArray();
        const bool setting = line.startsWith(';') && !key.isEmpty() && !key.contains(' ');
        uncommented += (setting ? body : line) + '\n';
        if (setting)
            keys << QString::fromUtf8(key);
    }
    QStringList expected;
    for (const char *name : Ambervane::SettingNames::fileSettings)
        expected << ConfigSource::keyFor(name);
    std::sort(keys.begin(), keys.end());
    std::sort(expected.begin(), expected.end());
    QCOMPARE(keys, expected);

    const QString taken = root.filePath(QStringLiteral("taken.conf"));
    writeFile(taken, uncommented);
    takeConfigLines();
    const ConfigSource config = ConfigSource::fromFile(taken);
    QCOMPARE(config.fileInUse(), QFileInfo(taken).absoluteFilePath());
    const TransportSettings settings = TransportSettings::fromSource(config);
    QCOMPARE(settings.ga4Url, QByteArray("https://www.google-analytics.com/mp/collect"));
    QCOMPARE(settings.connectTimeoutMs, TransportSettings::defaultConnectTimeoutMs);
    const QStringList lines = takeConfigLines();
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().contains(QStringLiteral("in use")), qPrintable(lines.first()));
}

void tst_AmbervaneConfig::silentByDefault()
{
    QLoggingCategory::setFilterRules(QString());
    QTemporaryDir root;
    const QString path = root.filePath(QStringLiteral("ambervane.conf"));
    writeFile(path, "timeout_ms = never\nnonsense = 1\n");
    const TransportSettings settings = TransportSettings::fromSource(ConfigSource::fromFile(path));
    QCOMPARE(settings.timeoutMs, TransportSettings::defaultTimeoutMs);
    QVERIFY(takeConfigLines().isEmpty());
}

QTEST_GUILESS_MAIN(tst_AmbervaneConfig)
#include "tst_ambervaneconfig.moc"
