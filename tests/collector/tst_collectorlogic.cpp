/*
 * Feeds hand-made inputs to the collector's parsing, checking and answer-building classes and
 * compares what comes out. One sample report with its time, day and headers is the common base:
 * helpers change a single member or header of it, so a row shows the effect of that change alone.
 * A function ending in _data supplies the rows, and its namesake without the ending judges them
 * one at a time. The tests pass in the current time or day as a number, so none of them waits or
 * depends on the real date. They share constants but no state.
 */
#include "answerbuilder.h"
#include "apiaccess.h"
#include "commandline.h"
#include "configsettings.h"
#include "journalimport.h"
#include "keyedhash.h"
#include "overviewtable.h"
#include "questioncatalog.h"
#include "questionparameters.h"
#include "ratelimiter.h"
#include "reportdocument.h"
#include "reportheaders.h"
#include "reportintake.h"
#include "useragent.h"
#include "useragentinfo.h"
#include "utctime.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

namespace {

// README's sample report, as the own dealer makes it.
const QByteArray sampleDocument =
    R"({"actions":{"core_func_name":null,"event_action":"Save","event_category":"File","event_label1":"toolbar","event_label2":"ctrl-s","event_type":"event","func_step":null,"key_point":null},"brand":"PC","cross_end_id":"cross-7","email":"someone@example.org","entry":"install","is_new":1,"is_vip":0,"model":"PC","phone":"","pid":"","product":"Demo","product_version":"2.1","source_type":"product"})";

// 2023-11-14T22:13:20.123Z
constexpr qint64 sampleTimeMs = 1700000000123;
// 1700000000123 ms divided by 86400000 ms a day is 19675 whole days since the epoch, with
// 80000.123 s left over, which is 22:13:20.123.
constexpr qint64 sampleDay = 19675; // 2023-11-14

// Changes one top-level member of the sample. An undefined value removes the member, which is how
// rows tell "absent" from "null"; any other value is added or takes the old one's place.
QByteArray withReplaced(const char *key, const QJsonValue &value)
{
    QJsonObject object = QJsonDocument::fromJson(sampleDocument).object();
    if (value.isUndefined())
        object.remove(QLatin1String(key));
    else
        object.insert(QLatin1String(key), value);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Does for a member of "actions" what withReplaced does for the top level. toObject() returns a
// copy, so the changed object has to be inserted again or the edit would be lost.
QByteArray withAction(const char *key, const QJsonValue &value)
{
    QJsonObject object = QJsonDocument::fromJson(sampleDocument).object();
    QJsonObject actions = object.value(QLatin1String("actions")).toObject();
    if (value.isUndefined())
        actions.remove(QLatin1String(key));
    else
        actions.insert(QLatin1String(key), value);
    object.insert(QLatin1String("actions"), actions);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Writes event_label1 up to the given number with the texts l1, l2 and so on. The sample's own two
// labels are overwritten, so from a count of 2 upwards the document has exactly that many labels.
QByteArray withLabels(int count)
{
    QJsonObject object = QJsonDocument::fromJson(sampleDocument).object();
    QJsonObject actions = object.value(QLatin1String("actions")).toObject();
    for (int i = 1; i <= count; ++i)
        actions.insert(QStringLiteral("event_label%1").arg(i), QStringLiteral("l%1").arg(i));
    object.insert(QLatin1String("actions"), actions);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// A complete request that the intake accepts as it stands. It arrives five seconds after it was
// made, so the bound for times in the future lies at the made-at time plus one day and five
// seconds.
IncomingReport incoming(const QByteArray &body = sampleDocument)
{
    IncomingReport report;
    report.body = body;
    report.idempotencyKey = "4e6f1c1e-5d2a-4b8e-9f00-2b1f0c3d4e5f";
    report.madeAt = "2023-11-14T22:13:20.123Z";
    report.clientId = "0b7f3d2e-1c4a-4f3e-9d2b-5a6c7e8f9a0b";
    report.userAgent = "Ambervane/1.1.0.0 (debian 12; x86_64) Qt/5.15.8";
    report.receivedAtMs = sampleTimeMs + 5000;
    return report;
}

// With 395 days kept and a report received on 2023-11-14, the first day still accepted is
// 2022-10-15. Product list and keepPersonal stay at their defaults; tests that need others change
// the copy they get.
IntakePolicy policy()
{
    IntakePolicy rules;
    rules.secret = QByteArray(32, 's');
    rules.retainDays = 395;
    return rules;
}

// The cells of a row must stand in the order of the columns, which the callers take from
// QuestionCatalog.
ResultTable table(const QStringList &columns, const QVector<QVariantList> &rows)
{
    return ResultTable{columns, rows};
}

// Answers as compact text, keys sorted: a difference shows in the failure.
QByteArray text(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Sends the expected text through the same parser and writer as the answer, so spacing and key
// order in a literal don't count, while the order of arrays does.
QByteArray json(const char *expected)
{
    return text(QJsonDocument::fromJson(QByteArray(expected)).object());
}

} // namespace

// Lets QTest::addColumn and QFETCH carry the enum in a QVariant. The macro specializes a Qt
// template and so has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(RejectReason)

// The collector's logic without threads, sockets or files: documents, headers, times, the
// User-Agent, the rate limit, the API's access rule and parameters, the answers, the command
// line and the journal import.
class tst_CollectorLogic : public QObject
{
    Q_OBJECT

private slots:
    void documentRefused_data();
    void documentRefused();
    void documentFields();
    void labelsInNumberOrder();

    void intake_data();
    void intake();
    void personalFields_data();
    void personalFields();
    void productAllowList();

    void rfc3339_data();
    void rfc3339();
    void madeAtRoundTrip();
    void days_data();
    void days();
    void userAgent_data();
    void userAgent();

    void rateLimit();
    void rateLimitForgetsIdleAddresses();
    void apiAccess_data();
    void apiAccess();
    void keyedHash();

    void questionParameters_data();
    void questionParameters();
    void catalogColumns();
    void overviewAnswer();
    void versionsAnswer();
    void actionsAnswer();
    void coreFunctionsAnswer();
    void stepsAnswer();
    void retentionAnswer();
    void healthAnswer();
    void overviewTable();

    void commandLine_data();
    void commandLine();
    void configFile_data();
    void configFile();
    void helpNamesEverySetting();

    void journalImport();
};

// The rows spoil one thing at a time, so the reason they expect can't come from another flaw. The
// message column is a part of the text, not the whole of it.
void tst_CollectorLogic::documentRefused_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<RejectReason>("reason");
    QTest::addColumn<QByteArray>("message");

    QTest::newRow("empty body") << QByteArray() << RejectReason::NotJson
                                << QByteArray("body is not JSON");
    QTest::newRow("not JSON") << QByteArray("product=Demo") << RejectReason::NotJson
                              << QByteArray("body is not JSON");
    // The first 40 bytes end inside the "actions" object. The message is expected to give the
    // position where parsing stopped.
    QTest::newRow("cut JSON") << sampleDocument.left(40) << RejectReason::NotJson
                              << QByteArray("at byte");
    // A valid object is not enough: text after it spoils the whole body.
    QTest::newRow("garbage after the object")
        << sampleDocument + "x" << RejectReason::NotJson << QByteArray("body is not JSON");
    QTest::newRow("array") << QByteArray("[1,2]") << RejectReason::NotObject
                           << QByteArray("not an object");
    // An array is a JSON document for Qt and is refused a step later, for not being an object. A
    // bare string is not accepted as a document by the parser, so it gets the earlier reason.
    QTest::newRow("string") << QByteArray("\"Demo\"") << RejectReason::NotJson
                            << QByteArray("body is not JSON");
    // The bytes ff and fe occur nowhere in UTF-8. The body has its own reason for this and is not
    // reported as broken JSON.
    QTest::newRow("invalid UTF-8") << QByteArray("{\"product\":\"D\xff\xfemo\"}")
                                   << RejectReason::InvalidUtf8 << QByteArray("not valid UTF-8");
    // c3 opens a sequence of two bytes, but the closing quote follows where the second byte should
    // be.
    QTest::newRow("cut UTF-8 sequence")
        << QByteArray("{\"product\":\"Caf\xc3\"}") << RejectReason::InvalidUtf8
        << QByteArray("not valid UTF-8");
    QTest::newRow("no product") << withReplaced("product", QJsonValue::Undefined)
                                << RejectReason::MissingField << QByteArray("missing \"product\"");
    QTest::newRow("no product_version")
        << withReplaced("product_version", QJsonValue::Undefined) << RejectReason::MissingField
        << QByteArray("missing \"product_version\"");
    QTest::newRow("no actions") << withReplaced("actions", QJsonValue::Undefined)
                                << RejectReason::MissingField << QByteArray("missing \"actions\"");
    QTest::newRow("product a number") << withReplaced("product", 7) << RejectReason::WrongType
                                      << QByteArray("\"product\" must be a string");
    // Absent, null and empty are three cases: a missing product gives MissingField, null gives
    // WrongType, and an empty string, in the row below, gives BadValue.
    QTest::newRow("product null") << withReplaced("product", QJsonValue::Null)
                                  << RejectReason::WrongType
                                  << QByteArray("\"product\" must be a string");
    QTest::newRow("product empty") << withReplaced("product", QString()) << RejectReason::BadValue
                                   << QByteArray("\"product\" is empty");
    QTest::newRow("product_version an object")
        << withReplaced("product_version", QJsonObject()) << RejectReason::WrongType
        << QByteArray("\"product_version\" must be a string");
    QTest::newRow("actions an array")
        << withReplaced("actions", QJsonArray()) << RejectReason::WrongType
        << QByteArray("\"actions\" must be an object");
    // The text "1" is not converted to a number, and neither is 2 in the next row taken as true. A
    // JSON true does pass, as documentFields shows with is_login.
    QTest::newRow("is_new a string")
        << withReplaced("is_new", QStringLiteral("1")) << RejectReason::WrongType
        << QByteArray("\"is_new\" must be 0 or 1");
    QTest::newRow("is_vip 2") << withReplaced("is_vip", 2) << RejectReason::WrongType
                              << QByteArray("\"is_vip\" must be 0 or 1");
    QTest::newRow("cross_end_id a number")
        << withReplaced("cross_end_id", 42) << RejectReason::WrongType
        << QByteArray("\"cross_end_id\" must be a string");
    QTest::newRow("entry a number") << withReplaced("entry", 1) << RejectReason::WrongType
                                    << QByteArray("\"entry\" must be a string");
    QTest::newRow("func_step a fraction")
        << withAction("func_step", 1.5) << RejectReason::WrongType
        << QByteArray("\"func_step\" must be a whole number or null");
    QTest::newRow("func_step a string")
        << withAction("func_step", QStringLiteral("3")) << RejectReason::WrongType
        << QByteArray("\"func_step\" must be a whole number or null");
    // 1e300 has no fraction, so a test for whole numbers alone would let it through, yet it
    // doesn't fit into the qint64 that holds the step.
    QTest::newRow("func_step beyond a double's integers")
        << withAction("func_step", 1e300) << RejectReason::WrongType
        << QByteArray("\"func_step\" must be a whole number or null");
    QTest::newRow("event_category a number")
        << withAction("event_category", 5) << RejectReason::WrongType
        << QByteArray("\"event_category\" must be a string");
    QTest::newRow("label a number") << withAction("event_label2", 9) << RejectReason::WrongType
                                    << QByteArray("\"event_label2\" must be a string");
    // One more than the 256 that labelsInNumberOrder accepts.
    QTest::newRow("257 labels") << withLabels(257) << RejectReason::TooManyLabels
                                << QByteArray("more than 256 labels");
    // The document has three labels in all. It is refused for the number in the name, so the bound
    // applies to the highest label number as well as to the count.
    QTest::newRow("a label numbered past the bound")
        << withAction("event_label300", QStringLiteral("x")) << RejectReason::TooManyLabels
        << QByteArray("more than 256 labels");
}

// Checks the reason exactly and the message by a part of its text. The message must also stay on
// one line, whatever the body contained.
void tst_CollectorLogic::documentRefused()
{
    QFETCH(QByteArray, body);
    QFETCH(RejectReason, reason);
    QFETCH(QByteArray, message);
    EventRow row;
    Rejection why;
    QVERIFY(!ReportDocument::read(body, &row, &why));
    QCOMPARE(why.reason, reason);
    QVERIFY2(why.message.contains(message), why.message.constData());
    QVERIFY(!why.message.contains('\n'));
}

// Reads the untouched sample and then a changed one into the same row. The second read also shows
// that a field left from the first does not survive.
void tst_CollectorLogic::documentFields()
{
    EventRow row;
    Rejection why;
    QVERIFY2(ReportDocument::read(sampleDocument, &row, &why), why.message.constData());
    QCOMPARE(row.product, QString("Demo"));
    QCOMPARE(row.productVersion, QString("2.1"));
    QCOMPARE(row.eventType, QString("event"));
    QCOMPARE(row.category, QString("File"));
    QCOMPARE(row.action, QString("Save"));
    QCOMPARE(row.labels, QByteArray(R"(["toolbar","ctrl-s"])"));
    // A JSON null leaves the string null, or the optional empty, which keeps "no value" apart from
    // an empty text or a step of 0.
    QVERIFY(row.keyPoint.isNull());
    QVERIFY(row.coreFuncName.isNull());
    QVERIFY(!row.funcStep);
    QCOMPARE(row.isNew, std::optional<int>(1));
    QCOMPARE(row.isVip, std::optional<int>(0));
    QVERIFY(!row.isLogin); // absent
    QCOMPARE(row.entry, QString("install"));
    QCOMPARE(row.brand, QString("PC"));
    QCOMPARE(row.model, QString("PC"));
    QCOMPARE(row.sourceType, QString("product"));
    // As given: the intake decides what is kept.
    QCOMPARE(row.email, QString("someone@example.org"));
    // The phone is present but empty in the sample: the row holds an empty string that is not
    // null.
    QVERIFY(!row.phone.isNull() && row.phone.isEmpty());
    QCOMPARE(row.crossEndId, QString("cross-7"));

    // The values the dealer sends for a step, a key point and a core function.
    QJsonObject object = QJsonDocument::fromJson(sampleDocument).object();
    QJsonObject actions = object.value("actions").toObject();
    actions.insert("func_step", -2);
    actions.insert("key_point", "saved");
    actions.insert("core_func_name", "Export");
    // A member the collector does not know must not lead to a refusal, so a sender may add some.
    actions.insert("unknown_member", "ignored");
    object.insert("actions", actions);
    // The row still holds "install" from the first read, so the null checked below proves that
    // reading overwrites the field when the member is absent.
    object.remove("entry");
    // A boolean is accepted beside 0 and 1 and stored as 1.
    object.insert("is_login", true);
    QVERIFY(ReportDocument::read(QJsonDocument(object).toJson(), &row, &why));
    QCOMPARE(row.funcStep, std::optional<qint64>(-2));
    QCOMPARE(row.keyPoint, QString("saved"));
    QCOMPARE(row.coreFuncName, QString("Export"));
    QVERIFY(row.entry.isNull());
    QCOMPARE(row.isLogin, std::optional<int>(1));
}

void tst_CollectorLogic::labelsInNumberOrder()
{
    // Twelve labels stand event_label1, event_label10 ... in the text; their order is the
    // number's.
    EventRow row;
    // In text order l10, l11 and l12 would stand between l1 and l2.
    Rejection why;
    QVERIFY(ReportDocument::read(withLabels(12), &row, &why));
    QCOMPARE(row.labels,
             QByteArray(R"(["l1","l2","l3","l4","l5","l6","l7","l8","l9","l10","l11","l12"])"));
    // 256 is the highest count accepted; documentRefused_data has 257 refused.
    QVERIFY(ReportDocument::read(withLabels(256), &row, &why));
    QCOMPARE(QJsonDocument::fromJson(row.labels).array().size(), 256);
    // "event_label0" and "event_label01" are no labels.
    QVERIFY(ReportDocument::read(withAction("event_label0", QStringLiteral("x")), &row, &why));
    QCOMPARE(row.labels, QByteArray(R"(["toolbar","ctrl-s"])"));
    // The value is the number 5, which a real label would be refused for. It passes because a name
    // with a leading zero is just an unknown member.
    QVERIFY(ReportDocument::read(withAction("event_label01", 5), &row, &why));
    QCOMPARE(row.labels, QByteArray(R"(["toolbar","ctrl-s"])"));
}

// The rows replace one header of an accepted request. An accepted row's reason and a refused row's
// day are fillers that intake() does not compare.
void tst_CollectorLogic::intake_data()
{
    QTest::addColumn<QByteArray>("header"); // which header is changed
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<qint64>("receivedAtMs");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<RejectReason>("reason");
    QTest::addColumn<qint64>("day"); // when accepted

    const qint64 received = sampleTimeMs + 5000;
    const qint64 dayMs = UtcTime::msPerDay;
    QTest::newRow("all headers") << QByteArray() << QByteArray() << received << true
                                 << RejectReason::BadValue << sampleDay;
    QTest::newRow("no key") << QByteArray("key") << QByteArray() << received << false
                            << RejectReason::MissingKey << qint64(0);
    // A missing key and a malformed one have different reasons: MissingKey against BadHeader.
    QTest::newRow("key with a space") << QByteArray("key") << QByteArray("a b") << received << false
                                      << RejectReason::BadHeader << qint64(0);
    // 129 characters are one too many, as the next row with 128 is accepted.
    QTest::newRow("key too long") << QByteArray("key") << QByteArray(129, 'k') << received << false
                                  << RejectReason::BadHeader << qint64(0);
    QTest::newRow("key of 128") << QByteArray("key") << QByteArray(128, 'k') << received << true
                                << RejectReason::BadValue << sampleDay;
    // Without a made-at time the day comes from the time of receipt: three days later gives
    // sampleDay + 3.
    QTest::newRow("no made-at: the day of receipt")
        << QByteArray("madeAt") << QByteArray() << received + 3 * dayMs << true
        << RejectReason::BadValue << sampleDay + 3;
    // Without Z or an offset the instant would be ambiguous, so the header is refused and not read
    // as UTC.
    QTest::newRow("made-at without a zone")
        << QByteArray("madeAt") << QByteArray("2023-11-14T22:13:20.123") << received << false
        << RejectReason::BadHeader << qint64(0);
    QTest::newRow("made-at not a time")
        << QByteArray("madeAt") << QByteArray("yesterday") << received << false
        << RejectReason::BadHeader << qint64(0);
    // 01:00 on 15 November at +02:00 is 23:00 UTC on the 14th, so the day is sampleDay although
    // the text names the next one.
    QTest::newRow("made-at with an offset: its UTC day")
        << QByteArray("madeAt") << QByteArray("2023-11-15T01:00:00+02:00") << received << true
        << RejectReason::BadValue << sampleDay;
    // The request is received at 22:13:25.123, so this is exactly 24 hours ahead and still
    // accepted; one millisecond more, in the next row, is MadeAtFuture.
    QTest::newRow("made-at a day ahead, within")
        << QByteArray("madeAt") << QByteArray("2023-11-15T22:13:25.123Z") << received << true
        << RejectReason::BadValue << sampleDay + 1;
    QTest::newRow("made-at more than a day ahead")
        << QByteArray("madeAt") << QByteArray("2023-11-15T22:13:25.124Z") << received << false
        << RejectReason::MadeAtFuture << qint64(0);
    // The limit goes by whole UTC days and not by hours: 2022-10-15 is sampleDay - 395, and its
    // first millisecond passes although the request came at 22:13. The millisecond before it is
    // MadeAtExpired.
    QTest::newRow("made-at on the first kept day")
        << QByteArray("madeAt") << QByteArray("2022-10-15T00:00:00.000Z") << received << true
        << RejectReason::BadValue << sampleDay - 395;
    QTest::newRow("made-at the day before it")
        << QByteArray("madeAt") << QByteArray("2022-10-14T23:59:59.999Z") << received << false
        << RejectReason::MadeAtExpired << qint64(0);
    // A client id with path characters is refused as BadHeader, whereas a missing one, two rows
    // below, is accepted.
    QTest::newRow("client id with a slash")
        << QByteArray("clientId") << QByteArray("../etc") << received << false
        << RejectReason::BadHeader << qint64(0);
    QTest::newRow("client id too long") << QByteArray("clientId") << QByteArray(65, 'a') << received
                                        << false << RejectReason::BadHeader << qint64(0);
    QTest::newRow("no client id") << QByteArray("clientId") << QByteArray() << received << true
                                  << RejectReason::BadValue << sampleDay;
    // An unknown User-Agent is no ground for refusal; it merely leaves the system and the Qt
    // version of the row null.
    QTest::newRow("a foreign User-Agent")
        << QByteArray("userAgent") << QByteArray("curl/7.88.1") << received << true
        << RejectReason::BadValue << sampleDay;
}

void tst_CollectorLogic::intake()
{
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, value);
    QFETCH(qint64, receivedAtMs);
    QFETCH(bool, accepted);
    QFETCH(RejectReason, reason);
    QFETCH(qint64, day);
    IncomingReport report = incoming();
    report.receivedAtMs = receivedAtMs;
    // An empty header name, as in the first row, matches no branch and leaves the request
    // unchanged.
    if (header == "key")
        report.idempotencyKey = value;
    else if (header == "madeAt")
        report.madeAt = value;
    else if (header == "clientId")
        report.clientId = value;
    else if (header == "userAgent")
        report.userAgent = value;
    const ReportIntake intake(policy());
    EventRow row;
    Rejection why;
    // The row's contents are checked for accepted requests alone; for a refused one the reason is
    // what counts.
    QCOMPARE(intake.take(report, &row, &why), accepted);
    if (!accepted) {
        QCOMPARE(why.reason, reason);
        return;
    }
    QCOMPARE(row.key, report.idempotencyKey);
    QCOMPARE(row.day, day);
    QCOMPARE(row.receivedAtMs, receivedAtMs);
    // madeAtMs stays empty when the header was missing. The day is then taken from the receipt,
    // but the row doesn't claim a made-at time it never got.
    QCOMPARE(row.madeAtMs.has_value(), !report.madeAt.isEmpty());
    QCOMPARE(row.installation, report.clientId);
    if (header == "userAgent") {
        QVERIFY(row.os.isNull() && row.qtVersion.isNull());
    } else {
        QCOMPARE(row.os, QString("debian 12"));
        QCOMPARE(row.qtVersion, QString("5.15.8"));
    }
}

// Covers both settings of keepPersonal. By default e-mail and phone are dropped and leave
// hasAccount behind as the one trace, while the cross-end id is replaced by a keyed hash.
void tst_CollectorLogic::personalFields_data()
{
    QTest::addColumn<bool>("keepPersonal");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("phone");
    QTest::addColumn<QString>("crossEndId");
    QTest::addColumn<bool>("hasAccount");
    QTest::addColumn<QString>("storedEmail"); // "<null>" for none
    QTest::addColumn<QString>("storedPhone");
    QTest::addColumn<QString>("storedCrossEndId"); // "<hash>" for the keyed hash of the id

    const QString none = QStringLiteral("<null>");
    const QString hashed = QStringLiteral("<hash>");
    QTest::newRow("e-mail dropped, id hashed") << false << "someone@example.org"
                                               << ""
                                               << "cross-7" << true << none << none << hashed;
    // A phone number alone is enough for hasAccount.
    QTest::newRow("phone dropped") << false << ""
                                   << "+49 170 0000000"
                                   << "cross-7" << true << none << none << hashed;
    // The cross-end id doesn't make an account: with e-mail and phone empty, hasAccount is false
    // though an id was sent.
    QTest::newRow("no account") << false << ""
                                << ""
                                << "cross-7" << false << none << none << hashed;
    // An empty id is stored as null and not hashed, or reports without an id would share one hash
    // and look like the same person.
    QTest::newRow("no cross-end id") << false << "someone@example.org"
                                     << ""
                                     << "" << true << none << none << none;
    // With keepPersonal the empty phone stays an empty string, whereas an empty cross-end id is
    // null even then, as the next row shows.
    QTest::newRow("kept with --keep-personal") << true << "someone@example.org"
                                               << ""
                                               << "cross-7" << true << "someone@example.org"
                                               << ""
                                               << "cross-7";
    QTest::newRow("kept, no cross-end id") << true << ""
                                           << "+49 170 0000000"
                                           << "" << true << ""
                                           << "+49 170 0000000" << none;
}

// Puts the three personal members into the sample, sends it through the intake and looks at what
// would be stored.
void tst_CollectorLogic::personalFields()
{
    QFETCH(bool, keepPersonal);
    QFETCH(QString, email);
    QFETCH(QString, phone);
    QFETCH(QString, crossEndId);
    QFETCH(bool, hasAccount);
    QFETCH(QString, storedEmail);
    QFETCH(QString, storedPhone);
    QFETCH(QString, storedCrossEndId);
    QJsonObject object = QJsonDocument::fromJson(sampleDocument).object();
    object.insert("email", email);
    object.insert("phone", phone);
    object.insert("cross_end_id", crossEndId);
    IntakePolicy rules = policy();
    rules.keepPersonal = keepPersonal;
    const ReportIntake intake(rules);
    EventRow row;
    Rejection why;
    QVERIFY(intake.take(incoming(QJsonDocument(object).toJson()), &row, &why));
    // QString compares a null string equal to an empty one, so null is turned into a visible
    // marker before the comparison.
    const auto shown = [](const QString &value) {
        return value.isNull() ? QStringLiteral("<null>") : value;
    };
    QCOMPARE(row.hasAccount, hasAccount);
    QCOMPARE(shown(row.email), storedEmail);
    QCOMPARE(shown(row.phone), storedPhone);
    if (storedCrossEndId == QLatin1String("<hash>")) {
        // Computed with the same secret as the policy's. 64 characters are the 32 bytes of the
        // hash in hexadecimal, and the original id must not appear among them.
        QCOMPARE(row.crossEndId, KeyedHash(rules.secret).of(crossEndId));
        QCOMPARE(row.crossEndId.size(), 64);
        QVERIFY(!row.crossEndId.contains(crossEndId));
    } else {
        QCOMPARE(shown(row.crossEndId), storedCrossEndId);
    }
}

// Names are compared with their case: "Demo" on the list admits the sample, "demo" does not. The
// refusal maps to status 404, unlike a malformed report, which the end-to-end test sees answered
// with 400.
void tst_CollectorLogic::productAllowList()
{
    IntakePolicy rules = policy();
    rules.products = QStringList{"Other", "Demo"};
    EventRow row;
    Rejection why;
    QVERIFY(ReportIntake(rules).take(incoming(), &row, &why));
    rules.products = QStringList{"Other", "demo"};
    QVERIFY(!ReportIntake(rules).take(incoming(), &row, &why));
    QCOMPARE(why.reason, RejectReason::ProductNotCollected);
    QCOMPARE(Rejection::status(why.reason), 404);
}

// The rows up to the leap day are accepted forms and their exact milliseconds; those after it must
// be refused. -1 marks a refusal, so no row may use the instant one millisecond before the epoch.
void tst_CollectorLogic::rfc3339_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("ms"); // -1: not a time

    QTest::newRow("the stand-in's form") << QByteArray("2023-11-14T22:13:20.123Z") << sampleTimeMs;
    QTest::newRow("lower-case t and z") << QByteArray("2023-11-14t22:13:20.123z") << sampleTimeMs;
    QTest::newRow("no fraction") << QByteArray("2023-11-14T22:13:20Z") << sampleTimeMs - 123;
    // A single digit means tenths: .1 is 100 ms, 23 less than the sample's 123.
    QTest::newRow("one fraction digit")
        << QByteArray("2023-11-14T22:13:20.1Z") << sampleTimeMs - 23;
    // Further digits are cut off. Rounding .123999 would give 124.
    QTest::newRow("microseconds cut") << QByteArray("2023-11-14T22:13:20.123999Z") << sampleTimeMs;
    // The offset is subtracted: 23:43:20 less 1:30 is 22:13:20 UTC.
    QTest::newRow("positive offset") << QByteArray("2023-11-14T23:43:20.123+01:30") << sampleTimeMs;
    // A negative offset is added back: 17:13:20 plus five hours is 22:13:20 UTC.
    QTest::newRow("negative offset, the day before")
        << QByteArray("2023-11-14T17:13:20.123-05:00") << sampleTimeMs;
    QTest::newRow("the epoch") << QByteArray("1970-01-01T00:00:00Z") << qint64(0);
    QTest::newRow("leap day") << QByteArray("2024-02-29T00:00:00Z") << qint64(1709164800000);
    QTest::newRow("no zone") << QByteArray("2023-11-14T22:13:20.123") << qint64(-1);
    QTest::newRow("space for T") << QByteArray("2023-11-14 22:13:20.123Z") << qint64(-1);
    QTest::newRow("empty fraction") << QByteArray("2023-11-14T22:13:20.Z") << qint64(-1);
    // The form is right but February has no day 30, so the calendar is checked as well as the
    // pattern.
    QTest::newRow("not a date") << QByteArray("2023-02-30T22:13:20Z") << qint64(-1);
    QTest::newRow("hour 24") << QByteArray("2023-11-14T24:00:00Z") << qint64(-1);
    // A second of 60 is refused even on a day that did have a leap second.
    QTest::newRow("leap second") << QByteArray("2016-12-31T23:59:60Z") << qint64(-1);
    QTest::newRow("offset without colon") << QByteArray("2023-11-14T22:13:20+0100") << qint64(-1);
    QTest::newRow("trailing text") << QByteArray("2023-11-14T22:13:20Zjunk") << qint64(-1);
    QTest::newRow("empty") << QByteArray() << qint64(-1);
}

void tst_CollectorLogic::rfc3339()
{
    QFETCH(QByteArray, text);
    QFETCH(qint64, ms);
    const std::optional<qint64> parsed = UtcTime::parseRfc3339(text);
    QCOMPARE(parsed.value_or(-1), ms);
}

void tst_CollectorLogic::madeAtRoundTrip()
{
    // What the stand-in writes, the collector reads back to the millisecond.
    for (const qint64 ms : {qint64(0), sampleTimeMs, qint64(1735689599999), qint64(951782400001)}) {
        // madeAtValue takes microseconds. The added 999 must be cut and not rounded: 123 ms become
        // 123999 µs and have to come back as 123. The instants include the last millisecond of
        // 2024 and the leap day of 2000.
        const QByteArray value = Ambervane::ReportHeaders::madeAtValue(ms * 1000 + 999);
        QCOMPARE(UtcTime::parseRfc3339(value).value_or(-1), ms);
    }
}

// Pairs of milliseconds and days around the day's edges.
void tst_CollectorLogic::days_data()
{
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("text");

    QTest::newRow("epoch") << qint64(0) << "1970-01-01";
    QTest::newRow("last millisecond of a day") << qint64(86399999) << "1970-01-01";
    QTest::newRow("sample") << sampleTimeMs << "2023-11-14";
    // The division has to round down. Plain integer division of -1 by the length of a day gives 0,
    // which would be 1970-01-01.
    QTest::newRow("before the epoch") << qint64(-1) << "1969-12-31";
}

void tst_CollectorLogic::days()
{
    QFETCH(qint64, ms);
    QFETCH(QString, text);
    const qint64 day = UtcTime::dayOf(ms);
    QCOMPARE(UtcTime::dayText(day), text);
    // The fallback lies far from the days tested, since -1 is a real day here, the one before the
    // epoch.
    QCOMPARE(UtcTime::parseDay(text.toLatin1()).value_or(-99999), day);
    // The strict form of a day is YYYY-MM-DD: month 13, a month of one digit and a text without
    // dashes are all refused.
    QVERIFY(!UtcTime::parseDay("2023-13-01"));
    QVERIFY(!UtcTime::parseDay("2023-1-01"));
    QVERIFY(!UtcTime::parseDay("20231114"));
}

// Agents made by the sender's own compose() are read back by the collector's parser, so a change
// to one side alone shows here.
void tst_CollectorLogic::userAgent_data()
{
    QTest::addColumn<QByteArray>("agent");
    QTest::addColumn<QString>("os");
    QTest::addColumn<QString>("qt");

    QTest::newRow("the stand-in's, composed")
        << Ambervane::UserAgent::compose("1.1.0.0", "debian", "12", "x86_64", "6.4.2")
        << "debian 12"
        << "6.4.2";
    QTest::newRow("Windows") << Ambervane::UserAgent::compose("1.1.0.0", "windows", "10", "x86_64",
                                                              "5.15.2")
                             << "windows 10"
                             << "5.15.2";
    // Empty parts are written as "unknown", which keeps the number of parts constant for the
    // parser.
    QTest::newRow("unknown parts")
        << Ambervane::UserAgent::compose("1.1.0.0", "", "", "", "") << "unknown unknown"
        << "unknown";
    // Spaces inside a part become underscores, because the space separates the parts: "open suse"
    // is read back as "open_suse".
    QTest::newRow("cleaned parts")
        << Ambervane::UserAgent::compose("1.1", "open suse", "15 SP5", "arm/64", "6.5")
        << "open_suse 15_SP5"
        << "6.5";
    QTest::newRow("curl") << QByteArray("curl/7.88.1") << QString() << QString();
    // Additional text at the end makes the whole agent foreign; the parser doesn't pick out the
    // parts it would recognize.
    QTest::newRow("ours with extras")
        << QByteArray("Ambervane/1.1 (debian 12; x86_64) Qt/5.15.8 x") << QString() << QString();
    QTest::newRow("empty") << QByteArray() << QString() << QString();
}

void tst_CollectorLogic::userAgent()
{
    QFETCH(QByteArray, agent);
    QFETCH(QString, os);
    QFETCH(QString, qt);
    // Parsing has no error result: a foreign agent is one whose fields are empty.
    const UserAgentInfo info = UserAgentInfo::parse(agent);
    QCOMPARE(info.os, os);
    QCOMPARE(info.qtVersion, qt);
}

// Follows one bucket through emptying, refilling and the cap. The limiter is given the time in
// milliseconds, so exact boundaries can be tested without waiting.
void tst_CollectorLogic::rateLimit()
{
    // 2 tokens a second, 3 at most. A new address starts with a full bucket, so three takes at the
    // same instant pass and the fourth is refused.
    RateLimiter limiter(2, 3);
    qint64 now = 1000;
    for (int i = 0; i < 3; ++i)
        QVERIFY(limiter.take("10.0.0.1", now).allowed);
    const RateLimiter::Decision refused = limiter.take("10.0.0.1", now);
    QVERIFY(!refused.allowed);
    // The next token is half a second away; the wait is rounded up to whole seconds, since 0 would
    // invite an immediate retry.
    QCOMPARE(refused.retryAfterSeconds, 1);
    // Another address has a bucket of its own.
    QVERIFY(limiter.take("10.0.0.2", now).allowed);
    // Half a second brings one token back at 2 a second.
    now += 499;
    // 499 ms at 2 a second give 0.998 of a token, which is not enough. The refusal takes nothing
    // away, or the one millisecond added next would not complete the token.
    QVERIFY(!limiter.take("10.0.0.1", now).allowed);
    now += 1;
    QVERIFY(limiter.take("10.0.0.1", now).allowed);
    // The token regained was the only one, so the second take at the same instant is refused.
    QVERIFY(!limiter.take("10.0.0.1", now).allowed);
    // Never more than the burst, however long the pause.
    now += 3600000;
    // An hour at 2 a second would bring 7200 tokens, but the bucket holds 3.
    for (int i = 0; i < 3; ++i)
        QVERIFY(limiter.take("10.0.0.1", now).allowed);
    QVERIFY(!limiter.take("10.0.0.1", now).allowed);

    // A slow rate asks for a longer wait, in whole seconds.
    RateLimiter slow(0.1, 1);
    QVERIFY(slow.take("a", 0).allowed);
    // At 0.1 a second an empty bucket needs 10 seconds for a token.
    QCOMPARE(slow.take("a", 0).retryAfterSeconds, 10);
    // 2.5 seconds have brought 0.25 of a token. The missing 0.75 takes 7.5 seconds, rounded up to
    // 8.
    QCOMPARE(slow.take("a", 2500).retryAfterSeconds, 8);

    // A rate of 0 means no limit. No bucket is kept then either, so the memory used doesn't grow
    // with the number of addresses.
    RateLimiter off(0, 1);
    for (int i = 0; i < 1000; ++i)
        QVERIFY(off.take("a", 0).allowed);
    QCOMPARE(off.tracked(), 0);
}

void tst_CollectorLogic::rateLimitForgetsIdleAddresses()
{
    // The third argument bounds the number of addresses remembered. 100 addresses fill it, so the
    // next new one forces a cleanup.
    RateLimiter limiter(10, 10, 100);
    for (int i = 0; i < 100; ++i)
        QVERIFY(limiter.take(QByteArray::number(i), 0).allowed);
    QCOMPARE(limiter.tracked(), 100);
    // Full again after a second: forgotten for the new address.
    QVERIFY(limiter.take("new", 1000).allowed);
    // After 1000 ms at 10 a second the 100 buckets are full again. Forgetting a full bucket loses
    // nothing, as a new one starts full too, so only "new" remains.
    QCOMPARE(limiter.tracked(), 1);
    // All busy: the least recently seen half goes, the busy one keeps its empty bucket.
    RateLimiter busy(1, 2, 10);
    // The addresses come one millisecond apart, "0" first and "9" last, and are left with one
    // token of two. At 1 a second none is full again by the time 20.
    for (int i = 0; i < 10; ++i)
        busy.take(QByteArray::number(i), i);
    // Uses up the second token of "9", whose bucket is then practically empty; the next take
    // confirms it.
    QVERIFY(busy.take("9", 20).allowed);
    QVERIFY(!busy.take("9", 20).allowed);
    QVERIFY(busy.take("new", 20).allowed);
    // Of ten addresses the five least recently seen go, which leaves five and the new one.
    QVERIFY(busy.tracked() <= 6);
    // Still refused. Had "9" been forgotten, it would have come back with a full bucket and been
    // allowed, and pushing in new addresses would get round the limit.
    QVERIFY(!busy.take("9", 20).allowed);
}

// The rule has two ways in: a loopback peer while no token is required, or the right bearer token
// from whatever peer.
void tst_CollectorLogic::apiAccess_data()
{
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<bool>("required");
    QTest::addColumn<QByteArray>("peer");
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<bool>("allowed");

    const QByteArray token("0123456789abcdef-token");
    QTest::newRow("loopback, no token set")
        << QByteArray() << false << QByteArray("127.0.0.1") << QByteArray() << true;
    QTest::newRow("loopback 127.1.2.3")
        << QByteArray() << false << QByteArray("127.1.2.3") << QByteArray() << true;
    QTest::newRow("IPv6 loopback")
        << QByteArray() << false << QByteArray("::1") << QByteArray() << true;
    // The form in which an IPv6 socket shows an IPv4 peer.
    QTest::newRow("mapped IPv4 loopback")
        << QByteArray() << false << QByteArray("::ffff:127.0.0.1") << QByteArray() << true;
    // With no token configured a remote peer can't get in, whatever it sends: an empty setting
    // must not match some token.
    QTest::newRow("remote, no token set")
        << QByteArray() << false << QByteArray("192.168.1.20") << QByteArray("Bearer x") << false;
    QTest::newRow("remote, right token")
        << token << false << QByteArray("192.168.1.20") << "Bearer " + token << true;
    // The name of an HTTP authentication scheme is case-insensitive; the token after it is not.
    QTest::newRow("remote, scheme in lower case")
        << token << false << QByteArray("192.168.1.20") << "bearer " + token << true;
    // The first 15 characters of the right token. A comparison that stopped at the shorter length
    // would accept them, and in the next row the token with an "x" added.
    QTest::newRow("remote, wrong token")
        << token << false << QByteArray("192.168.1.20") << "Bearer " + token.left(15) << false;
    QTest::newRow("remote, token with more")
        << token << false << QByteArray("192.168.1.20") << "Bearer " + token + "x" << false;
    QTest::newRow("remote, basic")
        << token << false << QByteArray("192.168.1.20") << "Basic " + token << false;
    QTest::newRow("remote, none") << token << false << QByteArray("2001:db8::1") << QByteArray()
                                  << false;
    QTest::newRow("not loopback: 128.0.0.1")
        << QByteArray() << false << QByteArray("128.0.0.1") << QByteArray() << false;
    // Once a token is required, loopback loses its exception.
    QTest::newRow("token required, loopback without it")
        << token << true << QByteArray("127.0.0.1") << QByteArray() << false;
    QTest::newRow("token required, loopback with it")
        << token << true << QByteArray("127.0.0.1") << "Bearer " + token << true;
}

void tst_CollectorLogic::apiAccess()
{
    QFETCH(QByteArray, token);
    QFETCH(bool, required);
    QFETCH(QByteArray, peer);
    QFETCH(QByteArray, authorization);
    QFETCH(bool, allowed);
    QCOMPARE(ApiAccess(token, required).allows(peer, authorization), allowed);
}

void tst_CollectorLogic::keyedHash()
{
    // RFC 4231, test case 2.
    QCOMPARE(KeyedHash("Jefe").of("what do ya want for nothing?"),
             QString("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
    // The same id under two secrets gives two hashes, so stores with different secrets can't be
    // joined by it.
    QVERIFY(KeyedHash("one").of("cross-7") != KeyedHash("two").of("cross-7"));
    QVERIFY(ApiAccess::sameSecret("abc", "abc"));
    QVERIFY(!ApiAccess::sameSecret("abc", "abd"));
    // Texts of different length are unequal even when one begins with the other.
    QVERIFY(!ApiAccess::sameSecret("abc", "abcd"));
}

// Today is sampleDay, 2023-11-14, for all rows. In refused rows from and to are empty and not
// compared.
void tst_CollectorLogic::questionParameters_data()
{
    QTest::addColumn<QByteArray>("question");
    QTest::addColumn<QByteArray>("query"); // name=value&...
    QTest::addColumn<QByteArray>("error"); // empty: accepted
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");

    QTest::newRow("both days") << QByteArray("overview")
                               << QByteArray("product=Demo&from=2023-11-01&to=2023-11-14")
                               << QByteArray() << "2023-11-01"
                               << "2023-11-14";
    QTest::newRow("one day") << QByteArray("versions")
                             << QByteArray("product=Demo&from=2023-11-14&to=2023-11-14")
                             << QByteArray() << "2023-11-14"
                             << "2023-11-14";
    // Both ends count: 16 to 31 October are 16 days and 1 to 14 November are 14, together 30.
    QTest::newRow("default: 30 days up to today")
        << QByteArray("overview") << QByteArray("product=Demo") << QByteArray() << "2023-10-16"
        << "2023-11-14";
    // A given end moves the default start with it: 30 days up to 30 January begin on 1 January.
    QTest::newRow("only to: 30 days up to it")
        << QByteArray("overview") << QByteArray("product=Demo&to=2023-01-30") << QByteArray()
        << "2023-01-01"
        << "2023-01-30";
    // From 2022-10-11 to 2023-11-14 is a difference of 399 days and so 400 days with both ends,
    // the most allowed. The next row starts one day earlier.
    QTest::newRow("400 days") << QByteArray("overview")
                              << QByteArray("product=Demo&from=2022-10-11&to=2023-11-14")
                              << QByteArray() << "2022-10-11"
                              << "2023-11-14";
    QTest::newRow("401 days") << QByteArray("overview")
                              << QByteArray("product=Demo&from=2022-10-10&to=2023-11-14")
                              << QByteArray("more than 400 days") << ""
                              << "";
    QTest::newRow("no product") << QByteArray("overview") << QByteArray("from=2023-11-01")
                                << QByteArray("name a product") << ""
                                << "";
    QTest::newRow("empty product")
        << QByteArray("overview") << QByteArray("product=") << QByteArray("name a product") << ""
        << "";
    // November has 30 days, so a date in the right form is refused as well when it doesn't exist.
    QTest::newRow("bad date") << QByteArray("overview")
                              << QByteArray("product=Demo&from=2023-11-31")
                              << QByteArray("from must be a date written YYYY-MM-DD") << ""
                              << "";
    QTest::newRow("date with a time")
        << QByteArray("actions") << QByteArray("product=Demo&to=2023-11-14T00:00:00Z")
        << QByteArray("to must be a date") << ""
        << "";
    QTest::newRow("the wrong way round")
        << QByteArray("overview") << QByteArray("product=Demo&from=2023-11-14&to=2023-11-13")
        << QByteArray("from must not be after to") << ""
        << "";
    // A mistyped name is an error and is not ignored; the question would otherwise be answered for
    // the default range without a hint.
    QTest::newRow("unknown parameter")
        << QByteArray("overview") << QByteArray("product=Demo&form=2023-11-01")
        << QByteArray("unknown parameter \"form\"") << ""
        << "";
    QTest::newRow("steps without a category")
        << QByteArray("steps") << QByteArray("product=Demo") << QByteArray("name a category") << ""
        << "";
    QTest::newRow("steps with one")
        << QByteArray("steps") << QByteArray("product=Demo&category=Wizard") << QByteArray()
        << "2023-10-16"
        << "2023-11-14";
    QTest::newRow("limit on actions")
        << QByteArray("actions") << QByteArray("product=Demo&limit=1000") << QByteArray()
        << "2023-10-16"
        << "2023-11-14";
    QTest::newRow("limit too big") << QByteArray("actions") << QByteArray("product=Demo&limit=1001")
                                   << QByteArray("limit must be a number from 1 to 1000") << ""
                                   << "";
    // Parameters are known per question: limit passes for actions and is unknown to overview.
    QTest::newRow("limit elsewhere") << QByteArray("overview") << QByteArray("product=Demo&limit=5")
                                     << QByteArray("unknown parameter \"limit\"") << ""
                                     << "";
    QTest::newRow("health takes none")
        << QByteArray("health") << QByteArray("product=Demo")
        << QByteArray("unknown parameter \"product\" (known: none)") << ""
        << "";
}

// Cuts the query into a map as a request would deliver it and parses it against the definition of
// the question. A row's pairs need an "=" and are taken literally, without percent-decoding.
void tst_CollectorLogic::questionParameters()
{
    QFETCH(QByteArray, question);
    QFETCH(QByteArray, query);
    QFETCH(QByteArray, error);
    QFETCH(QString, from);
    QFETCH(QString, to);
    QMap<QByteArray, QByteArray> parameters;
    for (const QByteArray &pair : query.split('&')) {
        const int equals = pair.indexOf('=');
        parameters.insert(pair.left(equals), pair.mid(equals + 1));
    }
    const QuestionDefinition *definition = QuestionCatalog::byName(question);
    QVERIFY(definition);
    QuestionQuery parsed;
    QByteArray problem;
    const bool ok =
        QuestionParameters::parse(*definition, parameters, sampleDay, &parsed, &problem);
    QCOMPARE(ok, error.isEmpty());
    if (!ok) {
        QVERIFY2(problem.contains(error), problem.constData());
        return;
    }
    QCOMPARE(parsed.question, definition->question);
    // Questions without product and range leave these fields unset, so they are compared for the
    // others alone.
    if (definition->byProductAndRange) {
        QCOMPARE(parsed.product, QString("Demo"));
        QCOMPARE(UtcTime::dayText(parsed.fromDay), from);
        QCOMPARE(UtcTime::dayText(parsed.toDay), to);
    }
}

void tst_CollectorLogic::catalogColumns()
{
    // Every question a path of its own; the ones the store answers with columns; the health and
    // products answers without product and range.
    QSet<QByteArray> paths;
    for (const QuestionDefinition &definition : QuestionCatalog::all()) {
        paths.insert(QuestionCatalog::path(definition));
        // Compares addresses, not contents: byName() and of() must hand out the entries of the one
        // table behind all(), so a pointer to a definition stays good for comparison.
        QCOMPARE(QuestionCatalog::byName(definition.name), &definition);
        QCOMPARE(&QuestionCatalog::of(definition.question), &definition);
        // health is answered from counters and not from rows of the store, so it has no columns.
        QCOMPARE(definition.columns.isEmpty(), definition.question == Question::Health);
        QCOMPARE(definition.byProductAndRange,
                 definition.question != Question::Health
                     && definition.question != Question::Products);
    }
    // A set drops repeated paths, so equal sizes prove that no two questions share one.
    QCOMPARE(paths.size(), QuestionCatalog::all().size());
    QVERIFY(paths.contains("/api/v1/core-functions"));
    // Names are matched whole; a slash at the end is not trimmed.
    QVERIFY(!QuestionCatalog::byName("overview/"));
}

// The store returns rows only for days with reports. Here it is one row for a range of three days,
// and the builder adds the days before and after it with zeros.
void tst_CollectorLogic::overviewAnswer()
{
    QuestionQuery query{Question::Overview, "Demo", sampleDay - 1, sampleDay + 1, {}, 10};
    const ResultTable rows =
        table(QuestionCatalog::of(Question::Overview).columns, {{sampleDay, 3, 2, 1, 1, 0, 17}});
    QCOMPARE(text(AnswerBuilder::build(query, rows, sampleDay)), json(R"({"product":"Demo","days":[
                 {"day":"2023-11-13","active_installations":0,"runs":0,"first_starts":0,"installs":0,"updates":0,"events":0},
                 {"day":"2023-11-14","active_installations":3,"runs":2,"first_starts":1,"installs":1,"updates":0,"events":17},
                 {"day":"2023-11-15","active_installations":0,"runs":0,"first_starts":0,"installs":0,"updates":0,"events":0}]})"));
}

void tst_CollectorLogic::versionsAnswer()
{
    // The rows are deliberately out of order. The builder sorts by installations, then by events,
    // then by version: 2.1 leads with 3 installations, 1.9 and 2.0 tie on 1 and 9, and 0.9 is last
    // with 2 events.
    QuestionQuery query{Question::Versions, "Demo", sampleDay, sampleDay + 1, {}, 10};
    const ResultTable rows = table(QuestionCatalog::of(Question::Versions).columns,
                                   {{sampleDay, "2.0", 1, 9},
                                    {sampleDay, "2.1", 3, 4},
                                    {sampleDay, "1.9", 1, 9},
                                    {sampleDay, "0.9", 1, 2}});
    QCOMPARE(text(AnswerBuilder::build(query, rows, sampleDay)), json(R"({"product":"Demo","days":[
                 {"day":"2023-11-14","versions":[
                    {"version":"2.1","active_installations":3,"events":4},
                    {"version":"1.9","active_installations":1,"events":9},
                    {"version":"2.0","active_installations":1,"events":9},
                    {"version":"0.9","active_installations":1,"events":2}]},
                 {"day":"2023-11-15","versions":[]}]})"));
}

void tst_CollectorLogic::actionsAnswer()
{
    // One set of rows yields two rankings, each cut to the limit of 2. Open and Undo tie on 4
    // events and the greater number of installations puts Open first. Save leads by events but
    // with its 1 installation misses the other list.
    QuestionQuery query{Question::Actions, "Demo", sampleDay, sampleDay, {}, 2};
    const ResultTable rows = table(QuestionCatalog::of(Question::Actions).columns,
                                   {{"File", "Save", 10, 1},
                                    {"File", "Open", 4, 4},
                                    {"Edit", "Undo", 4, 2},
                                    {QVariant(), QVariant(), 1, 1}});
    QCOMPARE(text(AnswerBuilder::build(query, rows, sampleDay)), json(R"({"product":"Demo",
                 "by_events":[{"category":"File","action":"Save","events":10,"installations":1},
                              {"category":"File","action":"Open","events":4,"installations":4}],
                 "by_installations":[{"category":"File","action":"Open","events":4,"installations":4},
                                     {"category":"Edit","action":"Undo","events":4,"installations":2}]})"));
    // A limit above the number of rows returns them all and is not filled up.
    query.limit = 10;
    const QJsonObject all = AnswerBuilder::build(query, rows, sampleDay);
    QCOMPARE(all.value("by_events").toArray().size(), 4);
    // A document without category and action keeps its nulls.
    QCOMPARE(all.value("by_events").toArray().last().toObject().value("category"), QJsonValue());
}

// Sorted by starts, so Export comes before Import. The rate is ends divided by starts, rounded to
// four places: 3/4 is 0.75 and 2/3 is 0.6667. Sync has ends but no starts in the range, so its
// rate is null and not a division by zero.
void tst_CollectorLogic::coreFunctionsAnswer()
{
    QuestionQuery query{Question::CoreFunctions, "Demo", sampleDay, sampleDay, {}, 10};
    const ResultTable rows = table(QuestionCatalog::of(Question::CoreFunctions).columns,
                                   {{"Import", 3, 2, 2}, {"Export", 4, 3, 2}, {"Sync", 0, 2, 1}});
    QCOMPARE(text(AnswerBuilder::build(query, rows, sampleDay)),
             json(R"({"product":"Demo","core_functions":[
                 {"name":"Export","starts":4,"ends":3,"completion_rate":0.75,"installations":2},
                 {"name":"Import","starts":3,"ends":2,"completion_rate":0.6667,"installations":2},
                 {"name":"Sync","starts":0,"ends":2,"completion_rate":null,"installations":1}]})"));
}

// Steps come out by number whatever the order of the rows, and not by how often they were reached.
// The category is repeated in the answer from the query.
void tst_CollectorLogic::stepsAnswer()
{
    QuestionQuery query{Question::Steps, "Demo", sampleDay, sampleDay, "Wizard", 10};
    const ResultTable rows =
        table(QuestionCatalog::of(Question::Steps).columns, {{3, 1, 1}, {1, 4, 6}, {2, 2, 2}});
    QCOMPARE(text(AnswerBuilder::build(query, rows, sampleDay)),
             json(R"({"product":"Demo","category":"Wizard","steps":[
                 {"step":1,"installations":4,"events":6},
                 {"step":2,"installations":2,"events":2},
                 {"step":3,"installations":1,"events":1}]})"));
}

void tst_CollectorLogic::retentionAnswer()
{
    // Today is sampleDay: of the cohort of sampleDay - 7, day 7 is known, day 30 is not.
    QuestionQuery query{Question::Retention, "Demo", sampleDay - 7, sampleDay - 6, {}, 10};
    // The row holds the cohort's day, its size and the installations back after 1, 7 and 30 days.
    // The 0 for day 30 must not reach the answer, since that day is still to come.
    const ResultTable rows =
        table(QuestionCatalog::of(Question::Retention).columns, {{sampleDay - 7, 3, 2, 1, 0}});
    // Day 7 of the first cohort is today and already counts: 1 of 3 is 0.3333. The cohort a day
    // later has no row; its day 1 has passed and shows 0 with a null share, while its day 7 is
    // tomorrow and therefore null.
    QCOMPARE(text(AnswerBuilder::build(query, rows, sampleDay)),
             json(R"({"product":"Demo","cohorts":[
                 {"day":"2023-11-07","installations":3,
                  "day_1":{"returned":2,"share":0.6667},"day_7":{"returned":1,"share":0.3333},"day_30":null},
                 {"day":"2023-11-08","installations":0,
                  "day_1":{"returned":0,"share":null},"day_7":null,"day_30":null}]})"));
}

// The reasons appear under their names as the counts hold them; without refusals the answer still
// has "rejected", as an empty object.
void tst_CollectorLogic::healthAnswer()
{
    HealthCounts counts;
    counts.accepted = 12;
    counts.duplicates = 2;
    counts.rejected.insert("not_json", 3);
    counts.rejected.insert("rate_limited", 1);
    QCOMPARE(
        text(AnswerBuilder::health(counts, 4096)),
        json(
            R"({"accepted":12,"duplicates":2,"rejected":{"not_json":3,"rate_limited":1},"store_bytes":4096})"));
    QCOMPARE(text(AnswerBuilder::health(HealthCounts(), 0)),
             json(R"({"accepted":0,"duplicates":0,"rejected":{},"store_bytes":0})"));
}

// The table is rendered from the JSON answer and not from the rows, so the day filled in by the
// builder gets its line too. Numbers are aligned right under their headings.
void tst_CollectorLogic::overviewTable()
{
    QuestionQuery query{Question::Overview, "Demo", sampleDay, sampleDay + 1, {}, 10};
    const ResultTable rows =
        table(QuestionCatalog::of(Question::Overview).columns, {{sampleDay, 3, 2, 1, 1, 0, 1234}});
    QCOMPARE(
        OverviewTable::render(AnswerBuilder::build(query, rows, sampleDay)),
        QString(
            "Demo, UTC days\n"
            "day         active installations  runs  first starts  installs  updates  events\n"
            "2023-11-14                     3     2             1         1        0    1234\n"
            "2023-11-15                     0     0             0         0        0       0\n"));
}

// The outcome travels as an int, which spares the enum a metatype declaration of its own. The
// error is a part of the expected text, empty where none is checked.
void tst_CollectorLogic::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("outcome"); // CommandLine::Outcome
    QTest::addColumn<QString>("error");

    const int run = int(CommandLine::Outcome::Run);
    const int help = int(CommandLine::Outcome::ShowHelp);
    const int bad = int(CommandLine::Outcome::BadArguments);
    QTest::newRow("no command") << QStringList() << bad << "name a command";
    QTest::newRow("help") << QStringList{"--help"} << help << "";
    QTest::newRow("unknown command") << QStringList{"serv"} << bad << "unknown command \"serv\"";
    QTest::newRow("serve") << QStringList{"serve"} << run << "";
    QTest::newRow("serve help") << QStringList{"serve", "--help"} << help << "";
    QTest::newRow("report help") << QStringList{"report", "-h"} << help << "";
    QTest::newRow("listen") << QStringList{"serve", "--listen", "0.0.0.0:9000"} << run << "";
    QTest::newRow("listen IPv6") << QStringList{"serve", "--listen", "[::1]:9000"} << run << "";
    QTest::newRow("listen without host")
        << QStringList{"serve", "--listen", ":9000"} << bad << "--listen must be HOST:PORT";
    // 65535 is the highest port number, so 65536 is the first that must be refused.
    QTest::newRow("listen port too big") << QStringList{"serve", "--listen", "127.0.0.1:65536"}
                                         << bad << "--listen must be HOST:PORT";
    // An option must be written out: --retain is not taken as short for --retain-days.
    QTest::newRow("unknown option") << QStringList{"serve", "--retain", "3"} << bad
                                    << "Unknown option 'retain' (kivcollect serve --help)";
    QTest::newRow("missing value")
        << QStringList{"serve", "--store"} << bad << "Missing value after '--store'";
    QTest::newRow("retain days zero") << QStringList{"serve", "--retain-days", "0"} << bad
                                      << "--retain-days must be a whole number from 1 to 36500";
    QTest::newRow("rate not a number")
        << QStringList{"serve", "--rate", "fast"} << bad << "--rate must be a number";
    QTest::newRow("short token") << QStringList{"serve", "--api-token", "short"} << bad
                                 << "--api-token must be at least 16 characters";
    QTest::newRow("sync") << QStringList{"serve", "--sync", "normal"} << run << "";
    // The value is refused although it sounds plausible, as there are just the two modes.
    QTest::newRow("sync unknown") << QStringList{"serve", "--sync", "off"} << bad
                                  << "--sync must be full or normal";
    QTest::newRow("serve takes no file")
        << QStringList{"serve", "journal.jsonl"} << bad << "unexpected argument \"journal.jsonl\"";
    QTest::newRow("import a file") << QStringList{"import", "journal.jsonl"} << run << "";
    QTest::newRow("import without a file")
        << QStringList{"import"} << bad << "name one journal file to import";
    // Options belong to commands: --listen is known to serve and unknown to import.
    QTest::newRow("import takes no listen") << QStringList{"import", "j", "--listen", "127.0.0.1:1"}
                                            << bad << "Unknown option 'listen'";
    QTest::newRow("report one product") << QStringList{"report", "--product", "A"} << run << "";
    // The option may be repeated for the parser, so the report command has to check for a single
    // product itself.
    QTest::newRow("report two products")
        << QStringList{"report", "--product", "A", "--product", "B"} << bad << "name one product";
    // A file named outright must be readable; it is not skipped in favour of the defaults.
    QTest::newRow("missing configuration file")
        << QStringList{"serve", "--config", "/nonexistent/kivcollect.conf"} << bad
        << "cannot read the configuration file /nonexistent/kivcollect.conf";
}

void tst_CollectorLogic::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, outcome);
    QFETCH(QString, error);
    // The parser expects the program's name as the first argument, as in main().
    arguments.prepend("kivcollect");
    CommandLine commandLine;
    QProcessEnvironment environment; // no KIVCOLLECT_CONFIG
    QCOMPARE(int(commandLine.parse(arguments, environment)), outcome);
    if (!error.isEmpty())
        QVERIFY2(commandLine.errorText().contains(error), qPrintable(commandLine.errorText()));
    // An error has to fit on one line of output, so the parser's help text must not be attached to
    // it.
    if (outcome == int(CommandLine::Outcome::BadArguments))
        QVERIFY(!commandLine.errorText().contains('\n'));
}

// The expected text lists the settings in the order in which configFile() prints them: listen
// address, store, products, days, personal, rate/burst, threads, sync.
void tst_CollectorLogic::configFile_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("expected"); // what the configuration holds, when accepted

    // Sets each printed setting to something other than its default, so a key that is read but not
    // applied shows. The list "Notes, Atlas" loses its space.
    QTest::newRow("every kind of key")
        << QByteArray("listen = 0.0.0.0:9001\nstore = /srv/kiv/events.sqlite\n"
                      "product = Notes, Atlas\nretain_days = 30\nkeep_personal = true\n"
                      "rate = 5\nburst = 7\nthreads = 9\nsync = normal\n")
        << QStringList() << ""
        << "0.0.0.0:9001 /srv/kiv/events.sqlite Notes,Atlas 30 personal 5/7 9 normal";
    // Options replace what the file says, and this holds for lists too: the product is Atlas alone
    // and not Notes with Atlas. The settings in neither place show the defaults, such as 50/500
    // and 64.
    QTest::newRow("the command line wins")
        << QByteArray("listen = 0.0.0.0:9001\nproduct = Notes\nretain_days = 30\n")
        << QStringList{"--listen", "127.0.0.1:9002", "--product", "Atlas", "--retain-days", "7"}
        << ""
        << "127.0.0.1:9002 - Atlas 7 - 50/500 64 full";
    // A mistyped key is an error; ignored, it would leave the default retention in force
    // unnoticed.
    QTest::newRow("unknown key") << QByteArray("retian_days = 30\n") << QStringList()
                                 << "unknown key \"retian_days\""
                                 << "";
    // Keys are written with underscores, so an option's name copied from the command line is
    // refused.
    QTest::newRow("dashes are not keys")
        << QByteArray("retain-days = 30\n") << QStringList() << "unknown key \"retain-days\""
        << "";
    // The message uses the key's name as in the file and not the option's, so the user finds the
    // place.
    QTest::newRow("bad value") << QByteArray("retain_days = forever\n") << QStringList()
                               << "retain_days must be a whole number"
                               << "";
    // The key inside a section is reported with the section before it, as server/listen.
    QTest::newRow("a section is no key") << QByteArray("[server]\nlisten = 0.0.0.0:1\n")
                                         << QStringList() << "unknown key \"server/listen\""
                                         << "";
}

void tst_CollectorLogic::configFile()
{
    QFETCH(QByteArray, ini);
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    QFile file(dir.filePath("kivcollect.conf"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(ini);
    // Closing writes out the buffered text; the parser opens the file by its name and would
    // otherwise miss it.
    file.close();
    QProcessEnvironment environment;
    // The file is named by the variable and not by --config, so these rows test that way in; the
    // environment holds nothing else.
    environment.insert("KIVCOLLECT_CONFIG", file.fileName());
    CommandLine commandLine;
    const CommandLine::Outcome outcome =
        commandLine.parse(QStringList{"kivcollect", "serve"} + arguments, environment);
    if (!error.isEmpty()) {
        QCOMPARE(outcome, CommandLine::Outcome::BadArguments);
        QVERIFY2(commandLine.errorText().contains(error), qPrintable(commandLine.errorText()));
        // The file may come from a variable the user doesn't have in view, so the error has to
        // name it.
        QVERIFY(commandLine.errorText().contains(file.fileName()));
        return;
    }
    QCOMPARE(outcome, CommandLine::Outcome::Run);
    const CollectorConfig &config = commandLine.parsed().config;
    QCOMPARE(commandLine.parsed().configFile, file.fileName());
    // Prints the configuration into one line, so a single comparison covers it and a failure shows
    // all settings side by side. A dash stands for an empty store path or for personal fields not
    // kept.
    const QString shown = QStringLiteral("%1:%2 %3 %4 %5 %6 %7/%8 %9 %10")
                              .arg(QString::fromLatin1(config.host))
                              .arg(config.port)
                              .arg(config.storePath.isEmpty() ? "-" : config.storePath)
                              .arg(config.products.join(','))
                              .arg(config.retainDays)
                              .arg(config.keepPersonal ? "personal" : "-")
                              .arg(config.rate)
                              .arg(config.burst)
                              .arg(config.threads)
                              .arg(config.fullSync ? "full" : "normal");
    QCOMPARE(shown, expected);
}

void tst_CollectorLogic::helpNamesEverySetting()
{
    // One table makes the options, the INI keys and the help: each setting shows in the help of
    // every command that takes it, and in no other.
    const QPair<CommandLine::Command, int> commands[] = {
        {CommandLine::Command::Serve, ConfigSettings::Serve},
        {CommandLine::Command::Import, ConfigSettings::Import},
        {CommandLine::Command::Report, ConfigSettings::Report}};
    for (const auto &command : commands) {
        const QString help = CommandLine::helpText(command.first);
        for (const ConfigSettings::Setting &setting : ConfigSettings::all()) {
            // The blank or line end after the name keeps an option from being found inside a
            // longer one. A setting with a value is followed by a blank, a flag by the end of the
            // line.
            const QString option = QStringLiteral("  --") + QLatin1String(setting.name) + ' ';
            const QString flag = QStringLiteral("  --") + QLatin1String(setting.name) + '\n';
            // A secret is an INI key (or a variable) only, never an option.
            const QString key = QStringLiteral("  ") + ConfigSettings::iniKey(setting) + " = ";
            // An equality of two truth values, so it fails both for a setting missing from the
            // help and for one shown under a command that doesn't take it.
            QCOMPARE(help.contains(option) || help.contains(flag),
                     bool(setting.commands & command.second) && !setting.environment);
            QCOMPARE(help.contains(key),
                     bool(setting.commands & command.second) && setting.environment);
        }
    }
    // The help of serve also has to name the paths of the API, taken from the same catalog that
    // answers them.
    const QString serve = CommandLine::helpText(CommandLine::Command::Serve);
    for (const QuestionDefinition &definition : QuestionCatalog::all())
        QVERIFY(serve.contains(QString::fromLatin1(QuestionCatalog::path(definition))));
}

void tst_CollectorLogic::journalImport()
{
    QTemporaryDir dir;
    QFile journal(dir.filePath("journal.jsonl"));
    QVERIFY(journal.open(QIODevice::WriteOnly));
    // The journal keeps the document as a string inside its own JSON, so its quotes are escaped
    // there and must come back byte for byte.
    const QByteArray reportLine =
        QJsonDocument(QJsonObject{{"time", "2023-11-14T22:13:20.123Z"},
                                  {"operation", "sendReportJson"},
                                  {"json", QString::fromUtf8(sampleDocument)}})
            .toJson(QJsonDocument::Compact);
    journal.write(reportLine + "\n");
    // A well-formed line of another operation: counted under otherLines and not imported.
    journal.write(
        R"({"time":"2023-11-14T22:13:20.124Z","operation":"sendGa4Hit","query":"&tid=G-1"})"
        "\n");
    journal.write("{\"time\":\"2023-11-14T22:13:2"); // cut by a crash
    // Ends the cut line and adds an empty one. The tally below has one unreadable line, so the
    // empty line is counted nowhere.
    journal.write("\n\n");
    journal.write(reportLine + "\n"); // the same line again: the same key
    journal.close();
    QFile clientId(dir.filePath("client_id"));
    QVERIFY(clientId.open(QIODevice::WriteOnly));
    clientId.write("0b7f3d2e-1c4a-4f3e-9d2b-5a6c7e8f9a0b\n");
    clientId.close();

    // The line end in the client_id file is trimmed off; a journal without that file beside it
    // gives an empty id, not an error.
    QCOMPARE(JournalImport::clientIdBeside(journal.fileName()),
             QByteArray("0b7f3d2e-1c4a-4f3e-9d2b-5a6c7e8f9a0b"));
    QCOMPARE(JournalImport::clientIdBeside(dir.filePath("elsewhere/journal.jsonl")), QByteArray());
    QVector<IncomingReport> reports;
    JournalImport::Tally tally;
    QString error;
    // The client id and the time of receipt are given by the caller. "id-1" differs from the id in
    // the file, which shows that read() doesn't look there by itself.
    QVERIFY(JournalImport::read(
        journal.fileName(), "id-1", sampleTimeMs + 1000,
        [&](const IncomingReport &report) { reports.append(report); }, &tally, &error));
    QCOMPARE(tally.reports, 2);
    QCOMPARE(tally.otherLines, 1);
    QCOMPARE(tally.unreadable, 1);
    QCOMPARE(reports.size(), 2);
    QCOMPARE(reports[0].body, sampleDocument);
    QCOMPARE(reports[0].madeAt, QByteArray("2023-11-14T22:13:20.123Z"));
    QCOMPARE(reports[0].clientId, QByteArray("id-1"));
    QCOMPARE(reports[0].receivedAtMs, sampleTimeMs + 1000);
    // The key is derived from the text of the line without its line end. Importing a journal again
    // therefore gives the same keys, and the reports can be recognized as already stored.
    QCOMPARE(reports[0].idempotencyKey, JournalImport::keyOf(reportLine));
    QCOMPARE(reports[1].idempotencyKey, reports[0].idempotencyKey);
    // A single added blank is enough for another key.
    QVERIFY(JournalImport::keyOf(reportLine + " ") != reports[0].idempotencyKey);
    // The report passes the intake as a posted one would.
    EventRow row;
    Rejection why;
    QVERIFY(ReportIntake(policy()).take(reports[0], &row, &why));
    // A file that can't be opened makes read() return false with an error that names it, which
    // differs from a journal without reports.
    QVERIFY(!JournalImport::read(
        dir.filePath("none.jsonl"), {}, 0, [](const IncomingReport &) {}, &tally, &error));
    QVERIFY(error.contains("none.jsonl"));
}

// No display is needed, so the test runs on a QCoreApplication; the generated .moc has to be
// included because the class is defined in this source.
QTEST_GUILESS_MAIN(tst_CollectorLogic)
#include "tst_collectorlogic.moc"
