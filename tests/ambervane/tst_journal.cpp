// The line the journal makes of a send: one compact JSON object, its time in UTC.
#include "journal.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace Ambervane;

class tst_Journal : public QObject
{
    Q_OBJECT

private slots:
    void journalLine_data();
    void journalLine();
};

void tst_Journal::journalLine_data()
{
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("timeText");

    // The seven milliseconds have to come out padded to three digits, as .007, and the leap day
    // has to survive the formatting.
    const QDateTime utc(QDate(2024, 2, 29), QTime(23, 59, 58, 7), Qt::UTC);
    // The report is JSON itself, yet it is expected back as one string value with its quotes
    // escaped, not as an object nested in the line.
    QTest::newRow("report json kept as text")
        << utc << QStringLiteral("sendReportJson") << QStringList{QStringLiteral("json")}
        << QStringList{QStringLiteral("{\"a\":1,\"b\":[\"x\\\"y\"]}")}
        << QStringLiteral("2024-02-29T23:59:58.007Z");
    // The label is a null QString, and the values hold quotes, a tab, a backslash and line breaks,
    // which must be escaped inside the line and come back unchanged.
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
    // The last character lies outside the Basic Multilingual Plane, so QString holds it as a
    // surrogate pair that has to be written as one character.
    QTest::newRow("non-ascii") << utc << QStringLiteral("sendGa4Hit")
                               << QStringList{QStringLiteral("query")}
                               << QStringList{QString::fromUtf8(
                                      "&tid=G-1&ep.x=caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 "
                                      "\xf0\x9f\x98\x80")}
                               << QStringLiteral("2024-02-29T23:59:58.007Z");
    // 01:02:03.450 on 1 March at two hours ahead of UTC is 23:02:03.450 on 29 February, so the
    // date changes along with the hour.
    QTest::newRow("local time written as utc")
        << QDateTime(QDate(2024, 3, 1), QTime(1, 2, 3, 450), Qt::OffsetFromUTC, 2 * 3600)
        << QStringLiteral("sendGa4Hit") << QStringList{QStringLiteral("query")}
        << QStringList{QStringLiteral("&tid=G-1")} << QStringLiteral("2024-02-29T23:02:03.450Z");
}

void tst_Journal::journalLine()
{
    QFETCH(QDateTime, time);
    QFETCH(QString, operation);
    QFETCH(QStringList, keys);
    QFETCH(QStringList, values);
    QFETCH(QString, timeText);
    // Keys and values are paired by index below, so the two lists must be equally long.
    QCOMPARE(keys.size(), values.size());

    Journal::Fields fields;
    for (int i = 0; i < keys.size(); ++i)
        fields.append({keys.at(i), values.at(i)});
    const QByteArray line = Journal::line(time, operation, fields);

    // Together these two checks prove that the only newline is the one that ends the line; a raw
    // newline from a value would split the record for whoever reads it line by line.
    QVERIFY(line.endsWith('\n'));
    QCOMPARE(line.count('\n'), 1);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QVERIFY(document.isObject());
    const QJsonObject object = document.object();

    // QJsonObject::keys() returns its keys sorted, so the expected ones are sorted too. Comparing
    // the whole list also catches a key too many.
    QStringList expectedKeys = keys;
    expectedKeys << QStringLiteral("time") << QStringLiteral("operation");
    expectedKeys.sort();
    QCOMPARE(object.keys(), expectedKeys);
    QCOMPARE(object.value(QLatin1String("time")).toString(), timeText);
    QCOMPARE(object.value(QLatin1String("operation")).toString(), operation);
    for (int i = 0; i < keys.size(); ++i) {
        // toString() gives an empty string for a JSON null as well, so the type is checked first;
        // otherwise a null label written as null would pass.
        QVERIFY(object.value(keys.at(i)).isString());
        QCOMPARE(object.value(keys.at(i)).toString(), values.at(i));
    }
}

QTEST_GUILESS_MAIN(tst_Journal)
#include "tst_journal.moc"
