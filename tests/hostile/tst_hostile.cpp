// Input no host should send, through the functions that build what the transport receives:
// every value arrives as the rule says, whatever it holds, and nothing else changes.

#include "kivgoogledealer.h"
#include "kivplugin.h"
#include "kivtessarinedealer.h"
#include "samplerecords.h"
#include "settingsstore.h"
#include "testenvironment.h"
#include "testtransport.h"
#include "versioncheck.h"

#include <QtTest>

namespace {

// The transport receives NUL-terminated strings: it sees a value up to its first NUL.
QByteArray asCString(const QByteArray &bytes)
{
    // This constructor stops at the first NUL: the seven bytes "be\0fore" come back as "be".
    return QByteArray(bytes.constData());
}

// The value goes into pid and category, while "U", "T", "P" and "1" stay fixed, so a test can also
// see that the neighbouring fields are left unchanged.
KivBag recordWith(const QString &value, const QStringList &labels)
{
    KivBag r = SampleRecords::addressed(QStringLiteral("U"), QStringLiteral("T"),
                                        QStringLiteral("P"), QStringLiteral("1"));
    r.eventType = QStringLiteral("event");
    r.pid = value;
    r.category = value;
    r.labels = labels;
    return r;
}

// Arguments are kept as the transport recorded them: the GA3 list whole, the GA4 query as one
// string, and the JSON report already parsed.
struct Sent
{
    QList<QByteArray> ga3;
    QByteArray ga4;
    QJsonObject document;
};

// The record through both dealers, as the transport receives it.
Sent send(const KivBag &record)
{
    // Without the reset, index 0 below could be a call left from an earlier send.
    TestTransport::reset();
    {
        // The block destroys both dealers before the recorded calls are read.
        KivGoogleDealer google;
        google.setData(record);
        KivTessarineDealer own;
        own.init(QStringLiteral("P"), QStringLiteral("1"), KivEntryIcon);
        own.setData(record);
    }
    Sent sent;
    // value(0) yields an empty default when no call was recorded, so a missing send fails a
    // comparison in the test instead of indexing out of range.
    sent.ga3 = TestTransport::calls("sendGa3Event").value(0).args;
    sent.ga4 = TestTransport::calls("sendGa4Hit").value(0).args.value(0);
    QJsonParseError error;
    const QByteArray json = TestTransport::calls("sendReportJson").value(0).args.value(0);
    // A parse failure leaves an empty object and only a warning here; the test itself fails later,
    // on the missing keys.
    sent.document = QJsonDocument::fromJson(json, &error).object();
    if (error.error != QJsonParseError::NoError)
        qWarning("not JSON: %s", json.left(200).constData());
    return sent;
}

QString repeatedVersion(const QString &head, int parts, const QString &part)
{
    QStringList list = head.split(QLatin1Char('.'));
    while (list.size() < parts)
        list.append(part);
    return list.join(QLatin1Char('.'));
}

} // namespace

// QtTest pairs each test slot with the _data slot of the same name and runs init() before every
// row, so no row sees the calls or settings of another.
class tst_Hostile : public QObject
{
    Q_OBJECT
private slots:
    void init();

    void values_data();
    void values();
    void largeLabels_data();
    void largeLabels();
    void versions_data();
    void versions();
};

void tst_Hostile::init()
{
    TestTransport::reset();
    TestEnvironment::clearSettings();
}

void tst_Hostile::values_data()
{
    QTest::addColumn<QString>("value");
    // The value's bytes in the GA strings, before the C-string boundary cuts them.
    QTest::addColumn<QByteArray>("utf8");
    QTest::newRow("percent") << "100%" << QByteArray("100%");
    // Chained QString::arg() calls would replace a placeholder that came in with a value, so such
    // text has to arrive untouched.
    QTest::newRow("placeholder %1") << "%1" << QByteArray("%1");
    QTest::newRow("placeholders %1%2 with text") << "x%1y%2z%99" << QByteArray("x%1y%2z%99");
    QTest::newRow("ampersand") << "a&b" << QByteArray("a&b");
    QTest::newRow("equals") << "a=b" << QByteArray("a=b");
    QTest::newRow("query inside a value") << "&tid=X&en=Y" << QByteArray("&tid=X&en=Y");
    // The length 7 is needed because the plain char pointer constructor would cut the expected
    // bytes at the NUL too.
    QTest::newRow("NUL inside") << QString(QStringLiteral("be") + QChar(0) + QStringLiteral("fore"))
                                << QByteArray("be\0fore", 7);
    // A lone surrogate has no UTF-8 form, so the GA strings carry "?" in its place.
    QTest::newRow("lone high surrogate")
        << QString(QStringLiteral("a") + QChar(0xd800) + QStringLiteral("b")) << QByteArray("a?b");
    QTest::newRow("lone low surrogate")
        << QString(QStringLiteral("a") + QChar(0xdc00) + QStringLiteral("b")) << QByteArray("a?b");
    QTest::newRow("quote and backslash") << "\"\\\"" << QByteArray("\"\\\"");
    QTest::newRow("control characters") << "\t\n\r\x01" << QByteArray("\t\n\r\x01");
}

void tst_Hostile::values()
{
    QFETCH(QString, value);
    QFETCH(QByteArray, utf8);
    // The value is pid, category and only label at once. For the NUL row, GA3 gets "be" twice,
    // while the GA4 query stops after "ts_category=be" and loses action, label and en.
    const Sent sent = send(recordWith(value, {value}));

    // GA3: category and the one label, each cut at a NUL.
    QCOMPARE(sent.ga3,
             (QList<QByteArray>{"U", "P", "1", asCString(utf8), "A", asCString(utf8), ""}));
    // GA4: inserted unencoded; a NUL ends the whole query there.
    QCOMPARE(sent.ga4,
             asCString("&tid=T&ep.ts_productname=P&ep.ts_productversion=1&ep.ts_category=" + utf8
                       + "&ep.ts_action=A&ep.ts_label1=" + utf8 + "&en=" + utf8));
    // JSON: escaped, so every value comes back whole, NUL and lone surrogates included.
    const QJsonObject actions = sent.document.value("actions").toObject();
    // Compared with the original QString and not with utf8, which already holds "?" for a lone
    // surrogate.
    QCOMPARE(actions.value("event_category").toString(), value);
    QCOMPARE(actions.value("event_label1").toString(), value);
    QCOMPARE(sent.document.value("pid").toString(), value);
    QCOMPARE(actions.value("event_action").toString(), QString("A"));
    QCOMPARE(sent.document.value("product").toString(), QString("P"));
}

void tst_Hostile::largeLabels_data()
{
    QTest::addColumn<QStringList>("labels");
    QTest::newRow("one label of 1 MB") << QStringList{QString(1 << 20, QLatin1Char('x'))};
    QStringList many;
    for (int i = 0; i < 10000; ++i)
        many.append(QStringLiteral("l%1").arg(i));
    QTest::newRow("10,000 labels") << many;
    // Leading empty labels must add no separator to the GA3 label, which is just "last", yet each
    // still gets its own GA4 parameter and JSON key.
    QStringList mostlyEmpty;
    for (int i = 0; i < 9999; ++i)
        mostlyEmpty.append(QString());
    mostlyEmpty.append(QStringLiteral("last"));
    QTest::newRow("10,000 labels, all but the last empty") << mostlyEmpty;
}

void tst_Hostile::largeLabels()
{
    QFETCH(QStringList, labels);
    const Sent sent = send(recordWith(QStringLiteral("C"), labels));

    QString joined;
    QByteArray params;
    for (int i = 0; i < labels.size(); ++i) {
        // The separator depends on the text so far, not on the index: "a", "", "b" gives "a__b",
        // but "", "b" gives "b".
        if (!joined.isEmpty())
            joined += QLatin1Char('_');
        joined += labels.at(i);
        params += "&ep.ts_label" + QByteArray::number(i + 1) + '=' + labels.at(i).toUtf8();
    }
    QCOMPARE(sent.ga3.value(5), joined.toUtf8());
    QCOMPARE(sent.ga4,
             "&tid=T&ep.ts_productname=P&ep.ts_productversion=1&ep.ts_category=C&ep.ts_action=A"
                 + params + "&en=C");
    const QJsonObject actions = sent.document.value("actions").toObject();
    // Six fixed keys and one per label.
    QCOMPARE(actions.size(), 6 + labels.size());
    // A missing key also reads as an empty string, so for empty labels it is the size check above
    // that proves the keys exist.
    for (int i = 0; i < labels.size(); ++i)
        QCOMPARE(actions.value(QStringLiteral("event_label%1").arg(i + 1)).toString(),
                 labels.at(i));
}

void tst_Hostile::versions_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("current");
    QTest::addColumn<int>("comparison"); // KivVersion::compare(current, stored)
    // Expected result of KivPlugin::init(): 2 where current is higher, 0 where it is equal or
    // lower.
    QTest::addColumn<int>("kind");

    // Only the first four parts count, so the nines after them change nothing.
    const QString long1234 = repeatedVersion("1.2.3.4", 10000, "9");
    QTest::newRow("stored of 10,000 parts, same first four") << long1234 << "1.2.3.4" << 0 << 0;
    QTest::newRow("current of 10,000 parts, same first four") << "1.2.3.4" << long1234 << 0 << 0;
    QTest::newRow("current of 10,000 parts, fourth higher")
        << "1.2.3.4" << repeatedVersion("1.2.3.5", 10000, "0") << 1 << 2;
    // 9,999 dots split into 10,000 empty parts, which count as 0.
    QTest::newRow("10,000 empty parts") << QString(9999, QLatin1Char('.')) << "0.0.0.1" << 1 << 2;
    QTest::newRow("beyond int equals 0") << "0"
                                         << "99999999999" << 0 << 0;
    QTest::newRow("2^31 in the second part equals 0") << "1.0"
                                                      << "1.2147483648" << 0 << 0;
    // 2147483648 is one more than an int holds and counts as 0, so the smaller-looking 2147483647
    // is higher.
    QTest::newRow("INT_MAX above 2^31") << "2147483648"
                                        << "2147483647" << 1 << 2;
    // Wrapped to 32 bits, 4294967297 would be 1 and compare equal; the -1 shows that it counts as
    // 0.
    QTest::newRow("2^32 + 1 does not wrap to 1") << "1"
                                                 << "4294967297" << -1 << 0;
    QTest::newRow("beyond long long equals 0") << "0.0.0.1"
                                               << "0.0.0.99999999999999999999999" << -1 << 0;
}

void tst_Hostile::versions()
{
    QFETCH(QString, stored);
    QFETCH(QString, current);
    QFETCH(int, comparison);
    QFETCH(int, kind);
    QCOMPARE(KivVersion::compare(current, stored), comparison);
    // Swapping the arguments must flip the sign, and 0 stays 0.
    QCOMPARE(KivVersion::compare(stored, current), -comparison);

    // The same through the plugin's start-up, with the stored version in the settings store.
    KivSettingsStore::open().setValue(KivSettingsStore::versionKey("Hostile"), stored);
    // Has to exist before plugin.init() runs, so that it catches the page opened there.
    PageCatcher browser;
    KivPlugin plugin;
    QCOMPARE(plugin.init("", "", "Hostile", current, QUrl("https://example.org/install"),
                         QUrl("https://example.org/update")),
             kind);
    QCOMPARE(browser.pages,
             kind == KivEntryUpdate ? QList<QUrl>{QUrl("https://example.org/update")}
                                    : QList<QUrl>());
    // The stored version is replaced only on an update; an equal or lower current version leaves
    // the stored string exactly as it was.
    QCOMPARE(KivSettingsStore::open().value(KivSettingsStore::versionKey("Hostile")).toString(),
             kind == KivEntryUpdate ? current : stored);
}

// The moc include below is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(tst_Hostile)
#include "tst_hostile.moc"
