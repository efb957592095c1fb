/*
 * Checks how kivhost prints, sorts and reads the transport's journal, and that it settles on the
 * same journal file as the transport library. The printing and sorting tests get their well-formed
 * lines from the transport's own Journal::line(), so a change of that format shows up here. The
 * reader tests use plain text instead and share one sequence: skipExisting() marks the position,
 * append() writes, and readNew() must return just the lines completed since. The last test
 * resolves the path once through HostConfiguration and once through the transport's own classes,
 * and changes AMBERVANE_JOURNAL for the whole process while it does so.
 */
#include "hostconfiguration.h"
#include "journalformat.h"
#include "journalreader.h"
#include "testenvironment.h"
#include "trustedfile.h"

#include "journal.h"
#include "journalfields.h"
#include "transportsettings.h"

#include <QDateTime>
#include <QtTest>

namespace {

namespace Fields = Ambervane::JournalFields;

// A line exactly as the stand-in transport journals it.
QByteArray journalLine(const QString &operation, const Ambervane::Journal::Fields &fields)
{
    // A fixed time in UTC makes the lines the same on every run and in every time zone.
    const QDateTime time(QDate(2024, 5, 6), QTime(7, 8, 9, 10), Qt::UTC);
    // trimmed() takes off a line end, which gives the form in which JournalReader hands lines
    // over.
    return Ambervane::Journal::line(time, operation, fields).trimmed();
}

// Creates the file when it is missing, but not its folder. The file is closed on return, so the
// text is written out before a reader looks. A failing check in here marks the test as failed but
// leaves only this helper; the calling test goes on.
void append(const QString &path, const QByteArray &text)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Append));
    QCOMPARE(file.write(text), qint64(text.size()));
}

} // namespace

class tst_HostJournal : public QObject
{
    Q_OBJECT
private slots:
    void entryName_data();
    void entryName();
    void record_data();
    void record();
    void reportOrder();
    void readsNewCompleteLines();
    void readsAJournalCreatedLater();
    void readsAJournalStartedAfresh();
    void sameJournalAsTheTransport_data();
    void sameJournalAsTheTransport();
};

void tst_HostJournal::entryName_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("name");

    QTest::newRow("icon") << 0 << "icon";
    QTest::newRow("install") << 1 << "install";
    QTest::newRow("update") << 2 << "update";
    // Numbers outside the three known kinds are not mapped to a neighbour; they stay visible in
    // the text, on either side of the range.
    QTest::newRow("above") << 3 << "unknown (3)";
    QTest::newRow("below") << -1 << "unknown (-1)";
}

void tst_HostJournal::entryName()
{
    QFETCH(int, kind);
    QFETCH(QString, name);
    QCOMPARE(JournalFormat::entryName(KivEntryKind(kind)), name);
}

// A line that cannot be read has an empty operation, and its printout repeats the raw line so that
// nothing of it is lost.
void tst_HostJournal::record_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("text");

    // The journal keeps the fields in alphabetical order; the printout has the call's order.
    QTest::newRow("GA3 event") << journalLine("sendGa3Event",
                                              {{Fields::trackingId, "UA-1"},
                                               {Fields::productName, "Notes"},
                                               {Fields::productVersion, "2.0"},
                                               {Fields::category, "File"},
                                               {Fields::action, "Save"},
                                               {Fields::label, "a_b"},
                                               {Fields::dimension, ""}})
                               << "sendGa3Event"
                               << "  GA3 event\n"
                                  "    tracking id      UA-1\n"
                                  "    product name     Notes\n"
                                  "    product version  2.0\n"
                                  "    category         File\n"
                                  "    action           Save\n"
                                  "    label            a_b\n"
                                  "    dimension        (empty)\n";
    // The journal's JSON escaping of the quote is undone, but the query itself is not decoded:
    // 50%25 stays 50%25, and the lone % does no harm.
    QTest::newRow("GA4 query, verbatim")
        << journalLine(
               "sendGa4Hit",
               {{Fields::query, QString::fromUtf8("&tid=G-1&ep.ts_label1=50%25 %&ep.x=Größe\"")}})
        << "sendGa4Hit"
        << QString::fromUtf8("  GA4 query\n"
                             "    &tid=G-1&ep.ts_label1=50%25 %&ep.x=Größe\"\n");
    // Keys are printed in alphabetical order whatever their order in the document: product comes
    // first in the input and last in the output. A null value is kept as null and not left out.
    QTest::newRow("JSON document, pretty-printed")
        << journalLine("sendReportJson",
                       {{Fields::json,
                         "{\"product\":\"Notes\",\"actions\":{\"event_label1\":\"a\","
                         "\"func_step\":null},\"entry\":\"install\",\"is_new\":1}"}})
        << "sendReportJson"
        << "  JSON document\n"
           "    {\n"
           "        \"actions\": {\n"
           "            \"event_label1\": \"a\",\n"
           "            \"func_step\": null\n"
           "        },\n"
           "        \"entry\": \"install\",\n"
           "        \"is_new\": 1,\n"
           "        \"product\": \"Notes\"\n"
           "    }\n";
    // The journal line itself is valid here; only the document in its json field is broken. So the
    // operation is still known, and the field's text is shown with a remark.
    QTest::newRow("JSON document that is none")
        << journalLine("sendReportJson", {{Fields::json, "{broken"}}) << "sendReportJson"
        << "  JSON document\n"
           "    {broken (not valid JSON)\n";
    // An operation without a heading of its own is printed under its plain name, with the raw
    // field names padded to the same column as the GA3 labels. The fields come in the journal's
    // order, so "empty" precedes "payload" although it was passed second.
    QTest::newRow("operation of a later transport")
        << journalLine("sendCustom", {{"payload", "x"}, {"empty", ""}}) << "sendCustom"
        << "  sendCustom\n"
           "    empty            (empty)\n"
           "    payload          x\n";
    // This row and the next two cover the ways a line can be unreadable: it is not JSON, it is
    // JSON but no object, or it is an object without an operation.
    QTest::newRow("no JSON") << QByteArray("garbage{") << ""
                             << "  unreadable journal line: garbage{\n";
    QTest::newRow("no object") << QByteArray("[\"sendGa4Hit\"]") << ""
                               << "  unreadable journal line: [\"sendGa4Hit\"]\n";
    // A known field such as query is not enough to tell the kind of record: without an operation
    // the line counts as unreadable.
    QTest::newRow("no operation")
        << QByteArray("{\"time\":\"now\",\"query\":\"q\"}") << ""
        << "  unreadable journal line: {\"time\":\"now\",\"query\":\"q\"}\n";
}

void tst_HostJournal::record()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, operation);
    QFETCH(QString, text);

    QCOMPARE(JournalFormat::operation(line), operation);
    QCOMPARE(JournalFormat::record(line), text);
}

void tst_HostJournal::reportOrder()
{
    const QByteArray json1 = journalLine("sendReportJson", {{Fields::json, "{\"n\":1}"}});
    const QByteArray json2 = journalLine("sendReportJson", {{Fields::json, "{\"n\":2}"}});
    const QByteArray ga4 = journalLine("sendGa4Hit", {{Fields::query, "q"}});
    const QByteArray ga3 = journalLine("sendGa3Event", {{Fields::trackingId, "UA-1"}});
    // Has no operation to sort by. It must land behind the known kinds and must not be dropped.
    const QByteArray other = "garbage";

    // The two workers journal in any order; each kind keeps its own order.
    QCOMPARE(JournalFormat::inReportOrder({json1, other, ga4, json2, ga3}),
             (QList<QByteArray>{ga3, ga4, json1, json2, other}));
    // An empty journal gives an empty list, as a row without any record needs in the delivery
    // tests.
    QCOMPARE(JournalFormat::inReportOrder({}), QList<QByteArray>());
}

void tst_HostJournal::readsNewCompleteLines()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.jsonl");
    append(path, "old 1\nold 2\n");

    JournalReader reader(path);
    QCOMPARE(reader.filePath(), path);
    reader.skipExisting();
    // Both old lines lie before the marked position, so nothing is new yet.
    QCOMPARE(reader.readNew(), QList<QByteArray>());

    // One complete line and the beginning of another. Only "new 1" may be returned; "new " has no
    // line end yet.
    append(path, "new 1\nnew ");
    QCOMPARE(reader.readNew(), QList<QByteArray>{"new 1"});
    // A line still being written waits until it is complete.
    QCOMPARE(reader.readNew(), QList<QByteArray>());
    append(path, "2\nnew 3\n\n");
    // The part held back is joined with what follows: "new " and "2" make "new 2". The second line
    // end after "new 3" gives an empty line of its own, which is passed on and not filtered out.
    QCOMPARE(reader.readNew(), (QList<QByteArray>{"new 2", "new 3", ""}));
    QCOMPARE(reader.readNew(), QList<QByteArray>());
}

void tst_HostJournal::readsAJournalCreatedLater()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("sub/journal.jsonl");
    JournalReader reader(path);
    // Neither the file nor its folder exists yet. Skipping must cope with that and leave the
    // position at the start, so that the first line written later counts as new.
    reader.skipExisting();
    QCOMPARE(reader.readNew(), QList<QByteArray>());

    QVERIFY(QDir().mkpath(dir.filePath("sub")));
    append(path, "first\n");
    QCOMPARE(reader.readNew(), QList<QByteArray>{"first"});
}

void tst_HostJournal::readsAJournalStartedAfresh()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.jsonl");
    append(path, "a long line from before\n");
    JournalReader reader(path);
    reader.skipExisting();

    // The old file ended at byte 24 and the new one ends at byte 7. Reading on from the old
    // position would find nothing, so the reader has to start again from the beginning of the
    // shorter file.
    QVERIFY(QFile::remove(path));
    append(path, "afresh\n");
    QCOMPARE(reader.readNew(), QList<QByteArray>{"afresh"});
}

// An empty column means that the variable is unset or that there is no configuration file. The
// four rows are the four combinations, and when both name a journal the variable wins. The paths
// are only compared; the test itself creates neither file.
void tst_HostJournal::sameJournalAsTheTransport_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("key"); // journal = in ambervane.conf beside the transport

    QTest::newRow("named by AMBERVANE_JOURNAL")
        << QByteArray("/tmp/elsewhere/journal.jsonl") << QByteArray();
    QTest::newRow("in the data location") << QByteArray() << QByteArray();
    QTest::newRow("named beside the transport")
        << QByteArray() << QByteArray("/tmp/beside/journal.jsonl");
    QTest::newRow("the variable before the file")
        << QByteArray("/tmp/elsewhere/journal.jsonl") << QByteArray("/tmp/beside/journal.jsonl");
}

void tst_HostJournal::sameJournalAsTheTransport()
{
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, key);

    // The folder of a transport library, with the application's configuration file.
    QTemporaryDir transport;
    QVERIFY(transport.isValid());
    if (!key.isEmpty())
        QVERIFY(writeTrustedFile(transport.filePath("ambervane.conf"), "journal = " + key + "\n"));
    // initTestCase-like state is not kept here, so the value found is remembered and put back
    // within the same row.
    const QByteArray saved = qgetenv("AMBERVANE_JOURNAL");
    if (variable.isEmpty())
        qunsetenv("AMBERVANE_JOURNAL");
    else
        qputenv("AMBERVANE_JOURNAL", variable);
    const QString host = HostConfiguration::read(transport.path()).settings().journalPath;
    // The library's own lookup, with only its folder replaced. The other standard places stay as
    // they are, so both sides see the same user files and environment.
    Ambervane::ConfigSource::Places places = Ambervane::ConfigSource::standardPlaces();
    places.libraryFolder = transport.path();
    const QString library =
        Ambervane::TransportSettings::fromSource(Ambervane::ConfigSource::load(places)).journalPath;
    // Restored before the comparisons, since a failing one returns at once. isNull() tells a
    // variable that was unset from one that was set to an empty value, which isEmpty() would not.
    if (saved.isNull())
        qunsetenv("AMBERVANE_JOURNAL");
    else
        qputenv("AMBERVANE_JOURNAL", saved);

    // What the library in that folder reads, and what the row says.
    QCOMPARE(host, library);
    // The branches follow the precedence the rows expect: variable, then file, then data location.
    // Comparing the two sides alone would miss a mistake they share.
    if (!variable.isEmpty()) {
        QCOMPARE(host, QString::fromUtf8(variable));
    } else if (!key.isEmpty()) {
        QCOMPARE(host, QString::fromUtf8(key));
    } else {
        // The isolated data location of this test process, not the user's.
        QVERIFY2(host.startsWith(TestEnvironment::userFolder() + "/"), qPrintable(host));
        QVERIFY2(host.endsWith("/Ambervane/tst_hostjournal/journal.jsonl"), qPrintable(host));
    }
}

QTEST_MAIN(tst_HostJournal)
#include "tst_hostjournal.moc"
