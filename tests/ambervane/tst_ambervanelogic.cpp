/*
 * These Qt Test cases pin down the rules for turning usage events into requests, journal lines and
 * delivery decisions. A slot ending in _data fills a table, and the slot of the same name without
 * that ending then runs once per row, fetching its columns by name and type. The curl codes, the
 * clock and the backoff unit are passed in as arguments, so each expected value is exact. The
 * settings slots work on the process environment, which all slots share, so they unset the
 * AMBERVANE variables they set before they check the results. A failed check leaves the slot at
 * once, and later lines of that slot do not run.
 */
#include "applicationname.h"
#include "deliveryrules.h"
#include "hitencoding.h"
#include "httppost.h"
#include "journal.h"
#include "outboxlimits.h"
#include "reportheaders.h"
#include "resultcode.h"
#include "transportsettings.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace Ambervane;

// Qt Test finds the private slots through the meta-object, so the class needs Q_OBJECT and the moc
// include at the end of the file. A new check must be declared here as a private slot or it will
// not run.
class tst_AmbervaneLogic : public QObject
{
    Q_OBJECT

private slots:
    void percentEncode_data();
    void percentEncode();
    void ga3Body_data();
    void ga3Body();
    void journalLine_data();
    void journalLine();
    void resultCode_data();
    void resultCode();
    void timeoutFromText_data();
    void timeoutFromText();
    // It has no table and runs once, because its steps build on each other's environment.
    void settingsFromEnvironment();
    void outboxSettings_data();
    void outboxSettings();
    void ga4Settings_data();
    void ga4Settings();

    void outcome_data();
    void outcome();
    void backoff_data();
    void backoff();
    void retryAfter_data();
    void retryAfter();
    void retryDelay_data();
    void retryDelay();
    void maxAge_data();
    void maxAge();
    void needsRoom_data();
    void needsRoom();
    void madeAtValue_data();
    void madeAtValue();
    void redirectTarget_data();
    void redirectTarget();
};

// Each row pairs raw bytes with their exact encoded form. The encoding works on bytes, not on
// characters.
void tst_AmbervaneLogic::percentEncode_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("encoded");

    QTest::newRow("empty") << QByteArray() << QByteArray();
    // Letters, digits and the four marks - . _ ~ pass through unchanged.
    QTest::newRow("unreserved kept") << QByteArray("AZaz09-._~") << QByteArray("AZaz09-._~");
    // A space becomes %20 and not a plus sign; a real plus sign is encoded as %2B in the next row.
    QTest::newRow("space") << QByteArray("open file") << QByteArray("open%20file");
    // The percent sign is itself encoded, as %25, so text that is already encoded must not be
    // passed through a second time.
    QTest::newRow("separators") << QByteArray("a&b=c+d/e?f#g%h")
                                << QByteArray("a%26b%3Dc%2Bd%2Fe%3Ff%23g%25h");
    QTest::newRow("other reserved")
        << QByteArray("!*'();:@$,[]") << QByteArray("%21%2A%27%28%29%3B%3A%40%24%2C%5B%5D");
    QTest::newRow("controls") << QByteArray("\n\t\r", 3) << QByteArray("%0A%09%0D");
    // Three characters of two, three and two bytes give seven escapes. Bytes from 0x80 up are
    // negative where char is signed, so the hex digits have to come from the unsigned value: 0xC3
    // gives %C3.
    QTest::newRow("utf-8 bytes, upper-case hex")
        << QByteArray("\xc3\xa9\xe2\x82\xac\xc3\xbf") << QByteArray("%C3%A9%E2%82%AC%C3%BF");
    QTest::newRow("quotes and backslash") << QByteArray("\"x\\y\"") << QByteArray("%22x%5Cy%22");
}

void tst_AmbervaneLogic::percentEncode()
{
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, encoded);
    QCOMPARE(HitEncoding::percentEncode(value), encoded);
}

// The event column lists its seven texts in the order of the Ga3Event fields. The client id is a
// column of its own and lands between the tid and an parameters.
void tst_AmbervaneLogic::ga3Body_data()
{
    QTest::addColumn<QByteArray>("clientId");
    QTest::addColumn<QByteArrayList>("event");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("plain")
        << QByteArray("0b7f3d2e-1c4a-4f3e-9d2b-5a6c7e8f9a0b")
        << QByteArrayList{"UA-1234-5", "Kiv", "1.1.0", "menu", "open", "file", "&cd1=x"}
        << QByteArray("v=1&t=event&tid=UA-1234-5&cid=0b7f3d2e-1c4a-4f3e-9d2b-5a6c7e8f9a0b"
                      "&an=Kiv&av=1.1.0&ec=menu&ea=open&el=file&cd1=x");
    // The seventh text already holds whole parameters, so its & and = stay as separators while the
    // values between them are encoded: "&cd1=a b" becomes "&cd1=a%20b", and the lone % at the end
    // becomes %25.
    QTest::newRow("values encoded, the dimension's too")
        << QByteArray("c") << QByteArrayList{"UA-1 2",
                                             "Kiv Demo",
                                             "1.1 beta",
                                             "a&b",
                                             "x=y",
                                             "caf\xc3\xa9_2",
                                             "&cd1=a b&cd2=caf\xc3\xa9%"}
        << QByteArray("v=1&t=event&tid=UA-1%202&cid=c&an=Kiv%20Demo&av=1.1%20beta&ec=a%26b"
                      "&ea=x%3Dy&el=caf%C3%A9_2&cd1=a%20b&cd2=caf%C3%A9%25");
    // The first six texts keep their parameter names when empty, while an empty seventh adds
    // nothing, so the body ends in "&el=".
    QTest::newRow("empty values kept as empty parameters")
        << QByteArray("c") << QByteArrayList{"", "", "", "", "", "", ""}
        << QByteArray("v=1&t=event&tid=&cid=c&an=&av=&ec=&ea=&el=");
}

void tst_AmbervaneLogic::ga3Body()
{
    QFETCH(QByteArray, clientId);
    QFETCH(QByteArrayList, event);
    QFETCH(QByteArray, body);
    // This guards the indexing below: a row with fewer than seven texts fails here instead of
    // reading past the end of the list.
    QCOMPARE(event.size(), 7);

    // The fields are filled by position, so a change to their order in the struct has to be made
    // in the rows too.
    const HitEncoding::Ga3Event ga3{event[0], event[1], event[2], event[3],
                                    event[4], event[5], event[6]};
    QCOMPARE(HitEncoding::ga3Body(clientId, ga3), body);
}

// The keys and values columns are parallel lists, and timeText is the time expected in the line,
// in UTC with three digits of milliseconds.
void tst_AmbervaneLogic::journalLine_data()
{
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("timeText");

    // 7 ms has to come out as .007; without the padding it would read as .7, which is 700 ms.
    const QDateTime utc(QDate(2024, 2, 29), QTime(23, 59, 58, 7), Qt::UTC);
    // The value is itself JSON, but it has to come back as one string with its quotes escaped, not
    // as a nested object.
    QTest::newRow("report json kept as text")
        << utc << QStringLiteral("sendReportJson") << QStringList{QStringLiteral("json")}
        << QStringList{QStringLiteral("{\"a\":1,\"b\":[\"x\\\"y\"]}")}
        << QStringLiteral("2024-02-29T23:59:58.007Z");
    // These values hold the characters JSON must escape. The label is a null string, which still
    // has to appear in the line as an empty string and not be left out.
    QTest::newRow("ga3 fields, quotes and newlines")
        << utc << QStringLiteral("sendGa3Event")
        << QStringList{QStringLiteral("trackingId"),     QStringLiteral("productName"),
                       QStringLiteral("productVersion"), QStringLiteral("category"),
                       QStringLiteral("action"),         QStringLiteral("label"),
                       QStringLiteral("dimension")}
        << QStringList{QStringLiteral("UA-1"),        QStringLiteral("say \"hi\""),
                       QStringLiteral("1.0\n2.0"),    QStringLiteral("tab\there"),
                       QStringLiteral("back\\slash"), QString(),
                       QStringLiteral("&cd1=x\r\n")}
        << QStringLiteral("2024-02-29T23:59:58.007Z");
    // The last character lies outside the 16-bit range, so QString holds it as a surrogate pair
    // that must survive the trip through UTF-8.
    QTest::newRow("non-ascii") << utc << QStringLiteral("sendGa4Hit")
                               << QStringList{QStringLiteral("query")}
                               << QStringList{QString::fromUtf8(
                                      "&tid=G-1&ep.x=caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 "
                                      "\xf0\x9f\x98\x80")}
                               << QStringLiteral("2024-02-29T23:59:58.007Z");
    // 01:02:03.450 at two hours ahead of UTC is 23:02:03.450 the day before, and in the leap year
    // 2024 the day before 1 March is 29 February.
    QTest::newRow("local time written as utc")
        << QDateTime(QDate(2024, 3, 1), QTime(1, 2, 3, 450), Qt::OffsetFromUTC, 2 * 3600)
        << QStringLiteral("sendGa4Hit") << QStringList{QStringLiteral("query")}
        << QStringList{QStringLiteral("&tid=G-1")} << QStringLiteral("2024-02-29T23:02:03.450Z");
}

// The line is parsed back and compared field by field, so the check does not depend on the order
// in which the keys are written or on the style of escaping.
void tst_AmbervaneLogic::journalLine()
{
    QFETCH(QDateTime, time);
    QFETCH(QString, operation);
    QFETCH(QStringList, keys);
    QFETCH(QStringList, values);
    QFETCH(QString, timeText);
    // The loops below run over keys and index values with the same i, so the lists must be equally
    // long.
    QCOMPARE(keys.size(), values.size());

    Journal::Fields fields;
    for (int i = 0; i < keys.size(); ++i)
        fields.append({keys.at(i), values.at(i)});
    const QByteArray line = Journal::line(time, operation, fields);

    // A line holds one whole entry. A raw newline from a value, as in "1.0\n2.0", would split it
    // in two, so the only newline allowed is the one at the end.
    QVERIFY(line.endsWith('\n'));
    QCOMPARE(line.count('\n'), 1);
    QJsonParseError error;
    // The parser accepts the newline after the object as white space, so the line can be passed in
    // whole.
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QVERIFY(document.isObject());
    const QJsonObject object = document.object();

    // QJsonObject returns its keys sorted, so the expected list is sorted as well. Comparing whole
    // lists also catches a field that is missing or was not asked for.
    QStringList expectedKeys = keys;
    expectedKeys << QStringLiteral("time") << QStringLiteral("operation");
    expectedKeys.sort();
    QCOMPARE(object.keys(), expectedKeys);
    QCOMPARE(object.value(QLatin1String("time")).toString(), timeText);
    QCOMPARE(object.value(QLatin1String("operation")).toString(), operation);
    for (int i = 0; i < keys.size(); ++i) {
        // The type is checked first because toString() gives an empty string for a missing or
        // non-string value, which would let the empty label pass by mistake.
        QVERIFY(object.value(keys.at(i)).isString());
        QCOMPARE(object.value(keys.at(i)).toString(), values.at(i));
    }
}

// Codes are stored as int, a type the table can hold without registering the enums, and are cast
// back for the call.
void tst_AmbervaneLogic::resultCode_data()
{
    QTest::addColumn<int>("curlCode");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("result");

    // The range from 200 to 299 counts as Ok. The rows for 199 and 300 hold its two edges, and
    // those statuses give HttpError although curl itself reports success.
    QTest::newRow("200") << int(CURLE_OK) << 200 << int(Ok);
    QTest::newRow("204") << int(CURLE_OK) << 204 << int(Ok);
    QTest::newRow("299") << int(CURLE_OK) << 299 << int(Ok);
    QTest::newRow("199") << int(CURLE_OK) << 199 << int(HttpError);
    QTest::newRow("300") << int(CURLE_OK) << 300 << int(HttpError);
    QTest::newRow("404") << int(CURLE_OK) << 404 << int(HttpError);
    QTest::newRow("500") << int(CURLE_OK) << 500 << int(HttpError);
    // Failing to look up the host or the proxy counts as a failed connection, just like a refused
    // one. The status is 0 because no response came.
    QTest::newRow("refused") << int(CURLE_COULDNT_CONNECT) << 0 << int(ConnectFailed);
    QTest::newRow("unknown host") << int(CURLE_COULDNT_RESOLVE_HOST) << 0 << int(ConnectFailed);
    QTest::newRow("unknown proxy") << int(CURLE_COULDNT_RESOLVE_PROXY) << 0 << int(ConnectFailed);
    QTest::newRow("timeout") << int(CURLE_OPERATION_TIMEDOUT) << 0 << int(TimedOut);
    QTest::newRow("empty reply") << int(CURLE_GOT_NOTHING) << 0 << int(TransferFailed);
    QTest::newRow("receive error") << int(CURLE_RECV_ERROR) << 0 << int(TransferFailed);
    // A failed TLS handshake is a TransferFailed, not a ConnectFailed.
    QTest::newRow("tls") << int(CURLE_SSL_CONNECT_ERROR) << 0 << int(TransferFailed);
    // The curl code wins over the status: a request that got a 200 and then ran out of time is
    // still reported as TimedOut.
    QTest::newRow("timeout with a status") << int(CURLE_OPERATION_TIMEDOUT) << 200 << int(TimedOut);
}

void tst_AmbervaneLogic::resultCode()
{
    QFETCH(int, curlCode);
    QFETCH(int, status);
    QFETCH(int, result);
    QCOMPARE(int(HttpPost::resultCode(CURLcode(curlCode), status)), result);
}

// The fallback is 777, a number that appears in none of the texts, so a result of 777 shows that
// the text was turned down.
void tst_AmbervaneLogic::timeoutFromText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("timeout");

    QTest::newRow("unset") << QByteArray() << 777;
    QTest::newRow("number") << QByteArray("250") << 250;
    // White space around the number, a newline included, is ignored.
    QTest::newRow("spaces") << QByteArray(" 300\n") << 300;
    // Zero is not taken as a timeout but gives the fallback, as do negative numbers, words and
    // fractions in the rows below.
    QTest::newRow("zero") << QByteArray("0") << 777;
    QTest::newRow("negative") << QByteArray("-5") << 777;
    QTest::newRow("text") << QByteArray("fast") << 777;
    QTest::newRow("fraction") << QByteArray("2.5") << 777;
}

void tst_AmbervaneLogic::timeoutFromText()
{
    QFETCH(QByteArray, text);
    QFETCH(int, timeout);
    QCOMPARE(TransportSettings::timeoutFromText(text, 777), timeout);
}

// The steps run from an empty environment to a full one: the defaults, the shared outbox, the
// older outbox file, every address and timeout set, and last an outbox named outright. Each step
// relies on the clean-up of the one before.
void tst_AmbervaneLogic::settingsFromEnvironment()
{
    // The plugin waits 2000 ms for a worker, which may make three report attempts in a row.
    QVERIFY(3 * TransportSettings::defaultTimeoutMs < 2000);
    // Connecting is a part of the whole request, so a longer connect limit would never be the one
    // that ends it.
    QVERIFY(TransportSettings::defaultConnectTimeoutMs <= TransportSettings::defaultTimeoutMs);

    // The folder is deleted with everything in it when this object goes out of scope.
    QTemporaryDir data;
    QVERIFY(data.isValid());
    // These are cleared first so that values from the shell that starts the test cannot pass for
    // defaults, and cleared again after the step that sets them.
    const char *const names[] = {"AMBERVANE_JOURNAL",    "AMBERVANE_GA3_URL",
                                 "AMBERVANE_GA4_URL",    "AMBERVANE_REPORT_URL",
                                 "AMBERVANE_TIMEOUT_MS", "AMBERVANE_CONNECT_TIMEOUT_MS",
                                 "AMBERVANE_OUTBOX"};
    for (const char *name : names)
        qunsetenv(name);
    // This moves the data folder into the temporary one, so the default paths do not point into
    // the home folder of whoever runs the test.
    qputenv("XDG_DATA_HOME", QFile::encodeName(data.path()));

    TransportSettings settings = TransportSettings::fromEnvironment();
    // In a folder of the application's own.
    const QString state = data.path() + QLatin1String("/Ambervane/") + ApplicationName::folder();
    // The expected paths are built with the same folder() call that they test, so the name is also
    // compared with fixed text here.
    QCOMPARE(ApplicationName::folder(), QStringLiteral("tst_ambervanelogic"));
    QCOMPARE(settings.journalPath, state + QLatin1String("/journal.jsonl"));
    QCOMPARE(settings.stateFolder, state);
    QVERIFY(settings.ga3Url.isEmpty());
    QVERIFY(settings.ga4Url.isEmpty());
    QVERIFY(settings.reportUrl.isEmpty());
    QCOMPARE(settings.connectTimeoutMs, TransportSettings::defaultConnectTimeoutMs);
    QCOMPARE(settings.timeoutMs, TransportSettings::defaultTimeoutMs);
    // With none of the three addresses set there is nowhere to deliver to; with all three set,
    // further down, delivers() is true.
    QVERIFY(!settings.delivers());
    // Beside the journal.
    QCOMPARE(settings.outboxPath, state + QLatin1String("/outbox.sqlite"));
    // No outbox file exists in the fresh folder yet, so there is no older one to report.
    QVERIFY(settings.legacyOutboxPath.isEmpty());
    // One outbox for every application, where a setting asks for it.
    qputenv("AMBERVANE_SHARED_OUTBOX", "1");
    QCOMPARE(TransportSettings::fromEnvironment().outboxPath,
             data.path() + QLatin1String("/Ambervane/outbox.sqlite"));
    // The variable must be gone before the next step, which looks at the application's own outbox
    // beside a shared one left from before.
    qunsetenv("AMBERVANE_SHARED_OUTBOX");
    // The outbox every application shared before, while it is there, is delivered too.
    QVERIFY(QDir().mkpath(data.path() + QLatin1String("/Ambervane")));
    // An empty file is enough, since the path is reported because the file exists and not for what
    // it contains.
    QFile legacy(data.path() + QLatin1String("/Ambervane/outbox.sqlite"));
    QVERIFY(legacy.open(QIODevice::WriteOnly));
    legacy.close();
    QCOMPARE(TransportSettings::fromEnvironment().legacyOutboxPath, legacy.fileName());
    // Removing the file puts the folder back to having no older outbox before the next settings
    // are read.
    QVERIFY(legacy.remove());

    qputenv("AMBERVANE_JOURNAL", "/elsewhere/j.jsonl");
    qputenv("AMBERVANE_GA3_URL", "http://127.0.0.1:1/ga3");
    qputenv("AMBERVANE_GA4_URL", "http://127.0.0.1:1/ga4");
    qputenv("AMBERVANE_REPORT_URL", "http://127.0.0.1:1/report");
    qputenv("AMBERVANE_CONNECT_TIMEOUT_MS", "123");
    qputenv("AMBERVANE_TIMEOUT_MS", "456");
    settings = TransportSettings::fromEnvironment();
    // The settings already hold their values, so the environment is cleared before the checks. A
    // failed check returns at once and would otherwise leave these variables to the slots that
    // follow.
    for (const char *name : names)
        qunsetenv(name);
    QCOMPARE(settings.journalPath, QStringLiteral("/elsewhere/j.jsonl"));
    QCOMPARE(settings.ga3Url, QByteArray("http://127.0.0.1:1/ga3"));
    QCOMPARE(settings.ga4Url, QByteArray("http://127.0.0.1:1/ga4"));
    QCOMPARE(settings.reportUrl, QByteArray("http://127.0.0.1:1/report"));
    QCOMPARE(settings.connectTimeoutMs, 123);
    QCOMPARE(settings.timeoutMs, 456);
    QVERIFY(settings.delivers());
    // No outbox is named, so it goes into the folder of the journal under its usual file name; the
    // journal's own file name plays no part.
    QCOMPARE(settings.outboxPath, QStringLiteral("/elsewhere/outbox.sqlite"));

    // A path named outright is used as it stands, file name included, in place of the one derived
    // from the journal.
    qputenv("AMBERVANE_OUTBOX", "/other/place.db");
    settings = TransportSettings::fromEnvironment();
    qunsetenv("AMBERVANE_OUTBOX");
    QCOMPARE(settings.outboxPath, QStringLiteral("/other/place.db"));
    // No journal location and no outbox named: no outbox.
    QCOMPARE(TransportSettings::outboxPathFor(QString(), QString()), QString());
}

// validating is the expected state of the switch, while valid tells whether its text could be
// understood; a switch can be off for either reason.
void tst_AmbervaneLogic::ga4Settings_data()
{
    QTest::addColumn<QByteArray>("secret");
    QTest::addColumn<QByteArray>("validate");
    QTest::addColumn<QByteArray>("keptSecret");
    QTest::addColumn<bool>("validating");
    QTest::addColumn<bool>("valid"); // the switch's text

    // An unset switch is off and still counts as valid, so leaving it out is no mistake in the
    // settings.
    QTest::newRow("unset") << QByteArray() << QByteArray() << QByteArray() << false << true;
    QTest::newRow("secret, spaces around it dropped")
        << QByteArray(" Ab-12_x ") << QByteArray() << QByteArray("Ab-12_x") << false << true;
    QTest::newRow("validate 1") << QByteArray("s") << QByteArray("1") << QByteArray("s") << true
                                << true;
    // Neither upper case nor spaces around the word matter.
    QTest::newRow("validate true")
        << QByteArray("s") << QByteArray(" TRUE ") << QByteArray("s") << true << true;
    QTest::newRow("validate 0") << QByteArray("s") << QByteArray("0") << QByteArray("s") << false
                                << true;
    QTest::newRow("validate false")
        << QByteArray("s") << QByteArray("false") << QByteArray("s") << false << true;
    // Text that is not understood turns the switch off and is reported through valid, so a caller
    // can tell it from a plain 0 or false.
    QTest::newRow("validate yes: not valid, off")
        << QByteArray("s") << QByteArray("yes") << QByteArray("s") << false << false;
    QTest::newRow("validate 2: not valid, off")
        << QByteArray("s") << QByteArray("2") << QByteArray("s") << false << false;
}

void tst_AmbervaneLogic::ga4Settings()
{
    QFETCH(QByteArray, secret);
    QFETCH(QByteArray, validate);
    QFETCH(QByteArray, keptSecret);
    QFETCH(bool, validating);
    QFETCH(bool, valid);

    // The flag starts as the opposite of what is expected, so the check below passes only if the
    // function really writes it.
    bool readable = !valid;
    QCOMPARE(TransportSettings::switchFromText(validate, &readable), validating);
    QCOMPARE(readable, valid);
    qputenv("AMBERVANE_GA4_API_SECRET", secret);
    qputenv("AMBERVANE_GA4_VALIDATE", validate);
    const TransportSettings settings = TransportSettings::fromEnvironment();
    // Both variables are removed before the checks, so a failing row leaves nothing behind for the
    // next one.
    qunsetenv("AMBERVANE_GA4_API_SECRET");
    qunsetenv("AMBERVANE_GA4_VALIDATE");
    QCOMPARE(settings.ga4ApiSecret, keptSecret);
    QCOMPARE(settings.ga4Validate, validating);
}

// Each row sets one variable and names the value expected from the one setting that belongs to it.
void tst_AmbervaneLogic::outboxSettings_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("value");

    const QByteArray entries("AMBERVANE_OUTBOX_MAX_ENTRIES");
    const QByteArray bytes("AMBERVANE_OUTBOX_MAX_BYTES");
    const QByteArray flush("AMBERVANE_FLUSH_MS");
    // The numbers are wrapped in qint64 because the table checks types when the row is filled, and
    // a plain int does not fit a qint64 column.
    QTest::newRow("entries unset") << entries << QByteArray() << qint64(10000);
    QTest::newRow("entries set") << entries << QByteArray(" 250 ") << qint64(250);
    QTest::newRow("entries zero") << entries << QByteArray("0") << qint64(10000);
    // A number out of range gives the default and is not cut to the limit: 1000001 gives 10000.
    QTest::newRow("entries too many") << entries << QByteArray("1000001") << qint64(10000);
    QTest::newRow("entries text") << entries << QByteArray("lots") << qint64(10000);
    QTest::newRow("bytes unset") << bytes << QByteArray() << qint64(16 * 1024 * 1024);
    QTest::newRow("bytes set") << bytes << QByteArray("4194304") << qint64(4194304);
    // 1048575 is one byte less than 1 MiB, so the default of 16 MiB is used.
    QTest::newRow("bytes below one entry")
        << bytes << QByteArray("1048575") << qint64(16 * 1024 * 1024);
    QTest::newRow("bytes negative") << bytes << QByteArray("-1") << qint64(16 * 1024 * 1024);
    // Units are not understood: the text is turned down as a whole, and the 16 in front of the M
    // is not used.
    QTest::newRow("bytes with a unit") << bytes << QByteArray("16M") << qint64(16 * 1024 * 1024);
    QTest::newRow("flush unset") << flush << QByteArray() << qint64(500);
    // Zero is a real value here, unlike for the number of entries, where it gives the default.
    QTest::newRow("flush none") << flush << QByteArray("0") << qint64(0);
    QTest::newRow("flush set") << flush << QByteArray("200") << qint64(200);
    // 1000 is still accepted, while 1001 in the next row falls back to 500.
    QTest::newRow("flush at most") << flush << QByteArray("1000") << qint64(1000);
    QTest::newRow("flush beyond the teardown") << flush << QByteArray("1001") << qint64(500);
    QTest::newRow("flush fraction") << flush << QByteArray("2.5") << qint64(500);
}

void tst_AmbervaneLogic::outboxSettings()
{
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, text);
    QFETCH(qint64, value);

    // Empty text in a row means an absent variable, so the variable is removed and not set to
    // nothing.
    if (text.isEmpty())
        qunsetenv(variable.constData());
    else
        qputenv(variable.constData(), text);
    const TransportSettings settings = TransportSettings::fromEnvironment();
    qunsetenv(variable.constData());

    // The ending of the variable's name picks the setting to compare, and any other ending means
    // the flush time. A row for a further variable needs a branch of its own here.
    const qint64 read = variable.endsWith("ENTRIES") ? settings.limits.maxEntries
        : variable.endsWith("BYTES")                 ? settings.limits.maxBytes
                                                     : settings.flushMs;
    QCOMPARE(read, value);
}

// Where resultCode gives one HttpError for every status outside 200 to 299, this table splits
// those statuses into ones worth another try and ones that are final.
void tst_AmbervaneLogic::outcome_data()
{
    QTest::addColumn<int>("curlCode");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("outcome");

    const int delivered = DeliveryRules::Delivered;
    const int retry = DeliveryRules::Retry;
    const int rejected = DeliveryRules::Rejected;
    QTest::newRow("200") << int(CURLE_OK) << 200 << delivered;
    QTest::newRow("204") << int(CURLE_OK) << 204 << delivered;
    QTest::newRow("299") << int(CURLE_OK) << 299 << delivered;
    // 408 and 429 ask the client to come back later, so they are retried, unlike the other 4xx
    // statuses in this table.
    QTest::newRow("408") << int(CURLE_OK) << 408 << retry;
    QTest::newRow("429") << int(CURLE_OK) << 429 << retry;
    QTest::newRow("500") << int(CURLE_OK) << 500 << retry;
    QTest::newRow("503") << int(CURLE_OK) << 503 << retry;
    QTest::newRow("599") << int(CURLE_OK) << 599 << retry;
    // Statuses outside the known classes, 199 here and 600 below, are final.
    QTest::newRow("199") << int(CURLE_OK) << 199 << rejected;
    // A server that moved keeps what was sent to it: a redirect not followed is a failed try.
    QTest::newRow("301, not followed") << int(CURLE_OK) << 301 << retry;
    QTest::newRow("302, not followed") << int(CURLE_OK) << 302 << retry;
    QTest::newRow("307, elsewhere") << int(CURLE_OK) << 307 << retry;
    QTest::newRow("308, twice") << int(CURLE_OK) << 308 << retry;
    QTest::newRow("400") << int(CURLE_OK) << 400 << rejected;
    QTest::newRow("401") << int(CURLE_OK) << 401 << rejected;
    QTest::newRow("404") << int(CURLE_OK) << 404 << rejected;
    QTest::newRow("413") << int(CURLE_OK) << 413 << rejected;
    QTest::newRow("600") << int(CURLE_OK) << 600 << rejected;
    // Network failures are taken as passing, so they are retried. The status of 0 plays no part in
    // that.
    QTest::newRow("refused") << int(CURLE_COULDNT_CONNECT) << 0 << retry;
    QTest::newRow("unknown host") << int(CURLE_COULDNT_RESOLVE_HOST) << 0 << retry;
    QTest::newRow("timeout") << int(CURLE_OPERATION_TIMEDOUT) << 0 << retry;
    QTest::newRow("empty reply") << int(CURLE_GOT_NOTHING) << 0 << retry;
    QTest::newRow("cut off") << int(CURLE_RECV_ERROR) << 0 << retry;
    QTest::newRow("tls") << int(CURLE_SSL_CONNECT_ERROR) << 0 << retry;
    // The address itself is at fault in this row and the next, so sending to it again would fail
    // in the same way.
    QTest::newRow("scheme other than http") << int(CURLE_UNSUPPORTED_PROTOCOL) << 0 << rejected;
    QTest::newRow("malformed url") << int(CURLE_URL_MALFORMAT) << 0 << rejected;
}

void tst_AmbervaneLogic::outcome()
{
    QFETCH(int, curlCode);
    QFETCH(int, status);
    QFETCH(int, outcome);
    QCOMPARE(int(DeliveryRules::outcome(CURLcode(curlCode), status)), outcome);
}

// The unit is the random share, passed in by the caller, which makes the otherwise random delay
// exact here.
void tst_AmbervaneLogic::backoff_data()
{
    QTest::addColumn<int>("failures");
    QTest::addColumn<double>("unit");
    QTest::addColumn<qint64>("delayMs");

    // The ceiling doubles from 1 s up to 15 min; the delay is the unit's share of it.
    QTest::newRow("first failure, top") << 1 << 0.999999 << qint64(999);
    QTest::newRow("first failure, half") << 1 << 0.5 << qint64(500);
    QTest::newRow("first failure, none") << 1 << 0.0 << qint64(0);
    // The result is cut to whole milliseconds, not rounded: 2000 * 0.999999 is 1999.998 and gives
    // 1999.
    QTest::newRow("second failure, top") << 2 << 0.999999 << qint64(1999);
    QTest::newRow("third failure, half") << 3 << 0.5 << qint64(2000);
    // Nine doublings of 1000 ms make a ceiling of 512000 ms, and half of that is 256000.
    QTest::newRow("tenth failure, half") << 10 << 0.5 << qint64(256000);
    // The tenth doubling would give 1024000 ms, above the cap of 900000, so half of the cap is
    // expected.
    QTest::newRow("eleventh failure, capped") << 11 << 0.5 << qint64(450000);
    // Doubling 999 times would overflow 64 bits, so the cap has to hold however large the count
    // grows.
    QTest::newRow("a thousand failures, capped") << 1000 << 0.999999 << qint64(899999);
    QTest::newRow("unit one") << 1 << 1.0 << qint64(1000);
    // A unit above 1 counts as 1, so the delay never passes the ceiling: 2000 ms and not 14000.
    QTest::newRow("unit out of range") << 2 << 7.0 << qint64(2000);
    // A count of 0 is treated like a first failure: half of 1000 ms.
    QTest::newRow("no failure counted yet") << 0 << 0.5 << qint64(500);
}

void tst_AmbervaneLogic::backoff()
{
    QFETCH(int, failures);
    QFETCH(double, unit);
    QFETCH(qint64, delayMs);
    QCOMPARE(DeliveryRules::backoffMs(failures, unit), delayMs);
}

// -1 means that the header gave no usable wait. It has to stay apart from 0, which is a valid wait
// of no time.
void tst_AmbervaneLogic::retryAfter_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<qint64>("ms");

    QTest::newRow("absent") << QByteArray() << qint64(-1);
    QTest::newRow("seconds") << QByteArray("2") << qint64(2000);
    QTest::newRow("seconds, spaces") << QByteArray(" 120 ") << qint64(120000);
    QTest::newRow("zero") << QByteArray("0") << qint64(0);
    // A day is cut to 900000 ms, the same 15 minutes that cap the backoff.
    QTest::newRow("beyond the longest wait") << QByteArray("86400") << qint64(900000);
    // The number does not fit into 64 bits, yet it is still a number, so it gives the longest wait
    // and not the -1 of unreadable text.
    QTest::newRow("beyond any number") << QByteArray("99999999999999999999999") << qint64(900000);
    QTest::newRow("negative") << QByteArray("-5") << qint64(-1);
    QTest::newRow("fraction") << QByteArray("1.5") << qint64(-1);
    QTest::newRow("garbage") << QByteArray("soon") << qint64(-1);
    // The clock of these rows stands at 2024-03-01 12:00:00 UTC.
    QTest::newRow("http date ahead")
        << QByteArray("Fri, 01 Mar 2024 12:00:30 GMT") << qint64(30000);
    // A date in the past is readable, so it gives 0 and not -1 or a negative wait.
    QTest::newRow("http date passed") << QByteArray("Fri, 01 Mar 2024 11:00:00 GMT") << qint64(0);
    // 13:01 at one hour ahead of UTC is 12:01 UTC, one minute after the fixed clock.
    QTest::newRow("http date, other zone")
        << QByteArray("Fri, 01 Mar 2024 13:01:00 +0100") << qint64(60000);
}

void tst_AmbervaneLogic::retryAfter()
{
    QFETCH(QByteArray, value);
    QFETCH(qint64, ms);
    const QDateTime now(QDate(2024, 3, 1), QTime(12, 0), Qt::UTC);
    QCOMPARE(DeliveryRules::retryAfterMs(value, now), ms);
}

// The server's wait, if there is one, replaces the backoff and is held between 1000 and 900000 ms;
// -1 leaves the choice to the backoff.
void tst_AmbervaneLogic::retryDelay_data()
{
    QTest::addColumn<int>("failures");
    QTest::addColumn<qint64>("retryAfterMs");
    QTest::addColumn<double>("unit");
    QTest::addColumn<qint64>("delayMs");

    // The third failure has a ceiling of 4000 ms, and a quarter of it is 1000.
    QTest::newRow("no Retry-After: backoff") << 3 << qint64(-1) << 0.25 << qint64(1000);
    // The unit is ignored here; the backoff would have given 100 ms for it.
    QTest::newRow("Retry-After honoured, no jitter") << 1 << qint64(2000) << 0.1 << qint64(2000);
    // A wait of 0 is raised to 1000 ms, so a server cannot cause retries without a pause.
    QTest::newRow("Retry-After below the first wait") << 5 << qint64(0) << 0.9 << qint64(1000);
    QTest::newRow("Retry-After above the longest") << 1 << qint64(3600000) << 0.9 << qint64(900000);
}

void tst_AmbervaneLogic::retryDelay()
{
    QFETCH(int, failures);
    QFETCH(qint64, retryAfterMs);
    QFETCH(double, unit);
    QFETCH(qint64, delayMs);
    QCOMPARE(DeliveryRules::retryDelayMs(failures, retryAfterMs, unit), delayMs);
}

void tst_AmbervaneLogic::maxAge_data()
{
    QTest::addColumn<QByteArray>("operation");
    QTest::addColumn<qint64>("hours");

    QTest::newRow("GA3 event") << QByteArray("sendGa3Event") << qint64(72);
    QTest::newRow("GA4 hit") << QByteArray("sendGa4Hit") << qint64(72);
    QTest::newRow("report") << QByteArray("sendReportJson") << qint64(30 * 24);
    // An operation that is not known gets the longer age of the reports, not the shorter one of
    // the events.
    QTest::newRow("unknown") << QByteArray("somethingLater") << qint64(30 * 24);
}

void tst_AmbervaneLogic::maxAge()
{
    QFETCH(QByteArray, operation);
    QFETCH(qint64, hours);
    // hours is a qint64, so the product is worked out in 64 bits: 30 days are 2592000000 ms, more
    // than a 32-bit int can hold.
    QCOMPARE(DeliveryRules::maxAgeMs(operation), hours * 3600 * 1000);
}

// entries and bytes describe what is stored already, and incoming is the size of the entry about
// to be added. Room is needed when either limit would be passed with that entry counted in.
void tst_AmbervaneLogic::needsRoom_data()
{
    QTest::addColumn<qint64>("maxEntries");
    QTest::addColumn<qint64>("maxBytes");
    QTest::addColumn<qint64>("entries");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<qint64>("incoming");
    QTest::addColumn<bool>("needed");

    // Being a qint64, it also gives products such as 16 * mib the type their columns demand.
    const qint64 mib = 1024 * 1024;
    QTest::newRow("empty") << qint64(10000) << 16 * mib << qint64(0) << qint64(0) << mib << false;
    // 9999 stored entries and the new one make 10000, which is still within the limit.
    QTest::newRow("one place left")
        << qint64(10000) << 16 * mib << qint64(9999) << qint64(100) << qint64(10) << false;
    QTest::newRow("full by count")
        << qint64(10000) << 16 * mib << qint64(10000) << qint64(100) << qint64(10) << true;
    // 15 MiB and 1 MiB make exactly 16 MiB, so reaching the limit is allowed; only going past it
    // needs room.
    QTest::newRow("bytes just fit")
        << qint64(10000) << 16 * mib << qint64(5) << 15 * mib << mib << false;
    // The plus binds tighter than the shift operator, so the sum fills a single column.
    QTest::newRow("one byte too many")
        << qint64(10000) << 16 * mib << qint64(5) << 15 * mib + 1 << mib << true;
    // With nothing stored, an entry as large as the whole limit still fits, so no room is asked
    // for that could not be made.
    QTest::newRow("nothing left to evict")
        << qint64(1) << mib << qint64(0) << qint64(0) << mib << false;
    // The count would allow two more entries, but 10 bytes and 1 MiB pass the limit of 1 MiB, so
    // the size alone decides.
    QTest::newRow("entry too big for the rest")
        << qint64(3) << mib << qint64(1) << qint64(10) << mib << true;
}

void tst_AmbervaneLogic::needsRoom()
{
    QFETCH(qint64, maxEntries);
    QFETCH(qint64, maxBytes);
    QFETCH(qint64, entries);
    QFETCH(qint64, bytes);
    QFETCH(qint64, incoming);
    QFETCH(bool, needed);
    OutboxLimits limits;
    limits.maxEntries = maxEntries;
    limits.maxBytes = maxBytes;
    QCOMPARE(limits.needsRoom(entries, bytes, incoming), needed);
}

// This makes a main() with a core application and no GUI, so the test runs without a display. The
// slots defined below it are still run, since the class declares them above.
QTEST_GUILESS_MAIN(tst_AmbervaneLogic)

void tst_AmbervaneLogic::madeAtValue_data()
{
    QTest::addColumn<qint64>("madeAtUs");
    QTest::addColumn<QByteArray>("text");
    // The time is given in microseconds and written in milliseconds, so the last 456 microseconds
    // of this value are dropped.
    QTest::newRow("the worked report")
        << qint64(1700000000123456) << QByteArray("2023-11-14T22:13:20.123Z");
    QTest::newRow("the epoch") << qint64(0) << QByteArray("1970-01-01T00:00:00.000Z");
    // One millisecond more would be 1 March, so this row catches an error in the leap day or a
    // value rounded up.
    QTest::newRow("a leap day, last millisecond")
        << qint64(1709251199999000) << QByteArray("2024-02-29T23:59:59.999Z");
}

void tst_AmbervaneLogic::madeAtValue()
{
    QFETCH(qint64, madeAtUs);
    QFETCH(QByteArray, text);
    QCOMPARE(Ambervane::ReportHeaders::madeAtValue(madeAtUs), text);
}

// A redirect is followed only if the status is 307 or 308 and the target has the same scheme, host
// and port as the first address. When this gives an empty target, the outcome table still counts
// the redirect status as a retry.
void tst_AmbervaneLogic::redirectTarget_data()
{
    QTest::addColumn<QByteArray>("from");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<QByteArray>("target"); // empty: not followed

    const QByteArray from = "http://127.0.0.1:8470/report";
    QTest::newRow("307, same server, absolute")
        << from << 307 << QByteArray("http://127.0.0.1:8470/v2/report")
        << QByteArray("http://127.0.0.1:8470/v2/report");
    // A path without a host is resolved against the first address, and its query is kept.
    QTest::newRow("308, same server, relative")
        << from << 308 << QByteArray("/v2/report?x=1")
        << QByteArray("http://127.0.0.1:8470/v2/report?x=1");
    QTest::newRow("307, another host")
        << from << 307 << QByteArray("http://127.0.0.2:8470/report") << QByteArray();
    // The same host on another port counts as another server.
    QTest::newRow("307, another port")
        << from << 307 << QByteArray("http://127.0.0.1:8471/report") << QByteArray();
    QTest::newRow("308, another scheme")
        << from << 308 << QByteArray("https://127.0.0.1:8470/report") << QByteArray();
    // A user name and password in the target are enough to refuse it, although the scheme, host
    // and port all match.
    QTest::newRow("307, with a password")
        << from << 307 << QByteArray("http://user:pw@127.0.0.1:8470/report") << QByteArray();
    // After a 301 or 302 a client may turn a POST into a GET and lose the body, while 307 and 308
    // keep both the method and the body.
    QTest::newRow("302, same server: the method may change")
        << from << 302 << QByteArray("/v2/report") << QByteArray();
    QTest::newRow("301") << from << 301 << QByteArray("/v2/report") << QByteArray();
    QTest::newRow("307 without a location") << from << 307 << QByteArray() << QByteArray();
    // The location counts only together with a redirect status, so a 200 that carries one is not
    // followed.
    QTest::newRow("200") << from << 200 << QByteArray("/v2/report") << QByteArray();
}

void tst_AmbervaneLogic::redirectTarget()
{
    QFETCH(QByteArray, from);
    QFETCH(int, status);
    QFETCH(QByteArray, location);
    QFETCH(QByteArray, target);
    QCOMPARE(DeliveryRules::redirectTarget(from, status, location), target);
}

#include "tst_ambervanelogic.moc"
