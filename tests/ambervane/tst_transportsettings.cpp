// The transport's settings from the environment: paths, URLs, timeouts, the outbox's bounds
// and the Measurement Protocol's secret and validation switch.
#include "applicationname.h"
#include "transportsettings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace Ambervane;

// The functions that read a single text are called with it directly, while fromEnvironment() is
// tested with variables put into this process's environment. That environment is shared by the
// whole run, so a value left behind could change what a later test reads.
class tst_TransportSettings : public QObject
{
    Q_OBJECT

private slots:
    void timeoutFromText_data();
    void timeoutFromText();
    void settingsFromEnvironment();
    void ga4Settings_data();
    void ga4Settings();
    void outboxSettings_data();
    void outboxSettings();
};

void tst_TransportSettings::timeoutFromText_data()
{
    // The cells name QByteArray outright, as Qt Test stores a bare string literal as a QString,
    // which doesn't fit this column.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("timeout");

    // 777 is the fallback the test passes in. No row has it as its text, so getting it back shows
    // that the text was turned down.
    QTest::newRow("unset") << QByteArray() << 777;
    QTest::newRow("number") << QByteArray("250") << 250;
    QTest::newRow("spaces") << QByteArray(" 300\n") << 300;
    // Zero and negative numbers can be read as numbers, but they give the fallback and not a
    // timeout of that length.
    QTest::newRow("zero") << QByteArray("0") << 777;
    QTest::newRow("negative") << QByteArray("-5") << 777;
    QTest::newRow("text") << QByteArray("fast") << 777;
    // 2.5 isn't cut down to 2: the text has to be a whole number from end to end.
    QTest::newRow("fraction") << QByteArray("2.5") << 777;
}

void tst_TransportSettings::timeoutFromText()
{
    QFETCH(QByteArray, text);
    QFETCH(int, timeout);
    QCOMPARE(TransportSettings::timeoutFromText(text, 777), timeout);
}

void tst_TransportSettings::settingsFromEnvironment()
{
    // The plugin waits 2000 ms for a worker, which may make three report attempts in a row.
    QVERIFY(3 * TransportSettings::defaultTimeoutMs < 2000);
    // In whole milliseconds, the check before this one allows a default timeout of at most 666: 3
    // * 666 is 1998, while 3 * 667 is 2001.
    QVERIFY(TransportSettings::defaultConnectTimeoutMs <= TransportSettings::defaultTimeoutMs);

    QTemporaryDir data;
    QVERIFY(data.isValid());
    // Cleared first, so that values from the shell that runs the test don't replace the defaults
    // checked below. The same list clears the values set later on.
    const char *const names[] = {"AMBERVANE_JOURNAL",    "AMBERVANE_GA3_URL",
                                 "AMBERVANE_GA4_URL",    "AMBERVANE_REPORT_URL",
                                 "AMBERVANE_TIMEOUT_MS", "AMBERVANE_CONNECT_TIMEOUT_MS",
                                 "AMBERVANE_OUTBOX"};
    for (const char *name : names)
        qunsetenv(name);
    // The default paths are built from this variable, so they point into the temporary folder and
    // not at the user's own data.
    qputenv("XDG_DATA_HOME", QFile::encodeName(data.path()));

    TransportSettings settings = TransportSettings::fromEnvironment();
    // In a folder of the application's own.
    const QString state = data.path() + QLatin1String("/Ambervane/") + ApplicationName::folder();
    // Fixes the last part of state, so the journal is expected at
    // Ambervane/tst_transportsettings/journal.jsonl below the data folder.
    QCOMPARE(ApplicationName::folder(), QStringLiteral("tst_transportsettings"));
    QCOMPARE(settings.journalPath, state + QLatin1String("/journal.jsonl"));
    QCOMPARE(settings.stateFolder, state);
    QVERIFY(settings.ga3Url.isEmpty());
    QVERIFY(settings.ga4Url.isEmpty());
    QVERIFY(settings.reportUrl.isEmpty());
    QCOMPARE(settings.connectTimeoutMs, TransportSettings::defaultConnectTimeoutMs);
    QCOMPARE(settings.timeoutMs, TransportSettings::defaultTimeoutMs);
    // With all three URLs empty there is nowhere to deliver to. The same call is true further
    // down, once the URLs are set.
    QVERIFY(!settings.delivers());
    // Beside the journal.
    QCOMPARE(settings.outboxPath, state + QLatin1String("/outbox.sqlite"));
    // Empty as long as no file lies at the shared place; the path appears below as soon as one
    // does.
    QVERIFY(settings.legacyOutboxPath.isEmpty());
    // One outbox for every application, where a setting asks for it.
    qputenv("AMBERVANE_SHARED_OUTBOX", "1");
    // The application's own folder drops out of the path here, while the file name stays the same.
    QCOMPARE(TransportSettings::fromEnvironment().outboxPath,
             data.path() + QLatin1String("/Ambervane/outbox.sqlite"));
    qunsetenv("AMBERVANE_SHARED_OUTBOX");
    // The outbox every application shared before, while it is there, is delivered too.
    QVERIFY(QDir().mkpath(data.path() + QLatin1String("/Ambervane")));
    // An empty file is enough, as its being there is what counts. Its folder had to be made first,
    // because QFile doesn't make missing folders.
    QFile legacy(data.path() + QLatin1String("/Ambervane/outbox.sqlite"));
    QVERIFY(legacy.open(QIODevice::WriteOnly));
    legacy.close();
    QCOMPARE(TransportSettings::fromEnvironment().legacyOutboxPath, legacy.fileName());
    QVERIFY(legacy.remove());

    qputenv("AMBERVANE_JOURNAL", "/elsewhere/j.jsonl");
    qputenv("AMBERVANE_GA3_URL", "http://127.0.0.1:1/ga3");
    qputenv("AMBERVANE_GA4_URL", "http://127.0.0.1:1/ga4");
    qputenv("AMBERVANE_REPORT_URL", "http://127.0.0.1:1/report");
    qputenv("AMBERVANE_CONNECT_TIMEOUT_MS", "123");
    qputenv("AMBERVANE_TIMEOUT_MS", "456");
    settings = TransportSettings::fromEnvironment();
    // Unset before the comparisons, because a failed QCOMPARE returns from the function at once
    // and would leave the variables set for the tests after it.
    for (const char *name : names)
        qunsetenv(name);
    QCOMPARE(settings.journalPath, QStringLiteral("/elsewhere/j.jsonl"));
    QCOMPARE(settings.ga3Url, QByteArray("http://127.0.0.1:1/ga3"));
    QCOMPARE(settings.ga4Url, QByteArray("http://127.0.0.1:1/ga4"));
    QCOMPARE(settings.reportUrl, QByteArray("http://127.0.0.1:1/report"));
    QCOMPARE(settings.connectTimeoutMs, 123);
    QCOMPARE(settings.timeoutMs, 456);
    QVERIFY(settings.delivers());
    // Only the folder of the journal is taken over, not its name: /elsewhere/j.jsonl leads to
    // /elsewhere/outbox.sqlite.
    QCOMPARE(settings.outboxPath, QStringLiteral("/elsewhere/outbox.sqlite"));

    qputenv("AMBERVANE_OUTBOX", "/other/place.db");
    settings = TransportSettings::fromEnvironment();
    qunsetenv("AMBERVANE_OUTBOX");
    // A named outbox is taken as it stands, file name included, and nothing of the default place
    // is added.
    QCOMPARE(settings.outboxPath, QStringLiteral("/other/place.db"));
    // No journal location and no outbox named: no outbox.
    QCOMPARE(TransportSettings::outboxPathFor(QString(), QString()), QString());
}

void tst_TransportSettings::ga4Settings_data()
{
    QTest::addColumn<QByteArray>("secret");
    QTest::addColumn<QByteArray>("validate");
    QTest::addColumn<QByteArray>("keptSecret");
    // Together with valid this tells 0 from yes: both leave validation off, but only yes is marked
    // as a text that can't be read.
    QTest::addColumn<bool>("validating");
    QTest::addColumn<bool>("valid"); // the switch's text

    QTest::newRow("unset") << QByteArray() << QByteArray() << QByteArray() << false << true;
    QTest::newRow("secret, spaces around it dropped")
        << QByteArray(" Ab-12_x ") << QByteArray() << QByteArray("Ab-12_x") << false << true;
    QTest::newRow("validate 1") << QByteArray("s") << QByteArray("1") << QByteArray("s") << true
                                << true;
    // Capitals and the spaces around the word don't matter.
    QTest::newRow("validate true")
        << QByteArray("s") << QByteArray(" TRUE ") << QByteArray("s") << true << true;
    QTest::newRow("validate 0") << QByteArray("s") << QByteArray("0") << QByteArray("s") << false
                                << true;
    QTest::newRow("validate false")
        << QByteArray("s") << QByteArray("false") << QByteArray("s") << false << true;
    QTest::newRow("validate yes: not valid, off")
        << QByteArray("s") << QByteArray("yes") << QByteArray("s") << false << false;
    QTest::newRow("validate 2: not valid, off")
        << QByteArray("s") << QByteArray("2") << QByteArray("s") << false << false;
}

void tst_TransportSettings::ga4Settings()
{
    QFETCH(QByteArray, secret);
    QFETCH(QByteArray, validate);
    QFETCH(QByteArray, keptSecret);
    QFETCH(bool, validating);
    QFETCH(bool, valid);

    // Starts as the opposite of the expected answer, so the comparison fails if switchFromText()
    // leaves it untouched.
    bool readable = !valid;
    QCOMPARE(TransportSettings::switchFromText(validate, &readable), validating);
    QCOMPARE(readable, valid);
    // The same text now goes through the environment, to check that fromEnvironment() reads the
    // switch the same way.
    qputenv("AMBERVANE_GA4_API_SECRET", secret);
    qputenv("AMBERVANE_GA4_VALIDATE", validate);
    const TransportSettings settings = TransportSettings::fromEnvironment();
    qunsetenv("AMBERVANE_GA4_API_SECRET");
    qunsetenv("AMBERVANE_GA4_VALIDATE");
    QCOMPARE(settings.ga4ApiSecret, keptSecret);
    QCOMPARE(settings.ga4Validate, validating);
}

void tst_TransportSettings::outboxSettings_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("text");
    // Qt Test checks the type of a cell against its column, and a plain 250 would be an int, so
    // the values are written as qint64.
    QTest::addColumn<qint64>("value");

    const QByteArray entries("AMBERVANE_OUTBOX_MAX_ENTRIES");
    const QByteArray bytes("AMBERVANE_OUTBOX_MAX_BYTES");
    const QByteArray flush("AMBERVANE_FLUSH_MS");
    QTest::newRow("entries unset") << entries << QByteArray() << qint64(10000);
    QTest::newRow("entries set") << entries << QByteArray(" 250 ") << qint64(250);
    QTest::newRow("entries zero") << entries << QByteArray("0") << qint64(10000);
    // One more than a million gives the default of 10000: a value out of range isn't moved to the
    // nearest allowed one.
    QTest::newRow("entries too many") << entries << QByteArray("1000001") << qint64(10000);
    QTest::newRow("entries text") << entries << QByteArray("lots") << qint64(10000);
    QTest::newRow("bytes unset") << bytes << QByteArray() << qint64(16 * 1024 * 1024);
    QTest::newRow("bytes set") << bytes << QByteArray("4194304") << qint64(4194304);
    // 1048575 is one byte less than 1024 * 1024, and it gives the default of 16777216.
    QTest::newRow("bytes below one entry")
        << bytes << QByteArray("1048575") << qint64(16 * 1024 * 1024);
    QTest::newRow("bytes negative") << bytes << QByteArray("-1") << qint64(16 * 1024 * 1024);
    QTest::newRow("bytes with a unit") << bytes << QByteArray("16M") << qint64(16 * 1024 * 1024);
    QTest::newRow("flush unset") << flush << QByteArray() << qint64(500);
    // Unlike for the two bounds above, 0 is a value of its own here and doesn't bring the default.
    QTest::newRow("flush none") << flush << QByteArray("0") << qint64(0);
    QTest::newRow("flush set") << flush << QByteArray("200") << qint64(200);
    QTest::newRow("flush at most") << flush << QByteArray("1000") << qint64(1000);
    // 1000 is still taken, but 1001 falls back to 500 and isn't cut to 1000.
    QTest::newRow("flush beyond the teardown") << flush << QByteArray("1001") << qint64(500);
    QTest::newRow("flush fraction") << flush << QByteArray("2.5") << qint64(500);
}

void tst_TransportSettings::outboxSettings()
{
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, text);
    QFETCH(qint64, value);

    // An empty text removes the variable, so the rows named unset test its absence and not an
    // empty value.
    if (text.isEmpty())
        qunsetenv(variable.constData());
    else
        qputenv(variable.constData(), text);
    const TransportSettings settings = TransportSettings::fromEnvironment();
    qunsetenv(variable.constData());

    // The end of the variable's name picks the field to compare, and a name that ends in neither
    // ENTRIES nor BYTES is read from flushMs. A row for a further variable needs a branch of its
    // own here.
    const qint64 read = variable.endsWith("ENTRIES") ? settings.limits.maxEntries
        : variable.endsWith("BYTES")                 ? settings.limits.maxBytes
                                                     : settings.flushMs;
    QCOMPARE(read, value);
}

QTEST_GUILESS_MAIN(tst_TransportSettings)
#include "tst_transportsettings.moc"
