/*
 * Checks that one DocumentBuilder, reused for several documents in a row, gives exactly what
 * ReferenceDocument::json gives for the same inputs. Each data row carries a function that alters
 * one input of a common sample. The test body builds the sample, the altered inputs and the sample
 * again on a single builder, so a value kept too long shows up as a difference in the second or
 * third document.
 */
#include "documentbuilder.h"
#include "referencedocument.h"
#include "samplerecords.h"

#include <QtTest>

#include <functional>

namespace {

using ReportState = DocumentBuilder::ReportState;
// Changes one input of a document: a field of the report or of the dealer's state.
using Change = std::function<void(KivBag &, ReportState &, bool &includeEntry)>;

// The rows below rely on these values: a row is only useful if it sets something else, as isNew
// going from true to false or "X9" becoming "X10".
ReportState sampleState()
{
    return {true, "PC", "PC", "X9", KivEntryInstall};
}

} // namespace

// Test data columns and QFETCH hold their values through Qt's metatype system, which has to know
// the std::function type. The macro belongs at global scope, outside the namespace above.
Q_DECLARE_METATYPE(Change)

class tst_DocumentBuilder : public QObject
{
    Q_OBJECT
private slots:
    void eachInputThroughOneBuilder_data();
    void eachInputThroughOneBuilder();
};

void tst_DocumentBuilder::eachInputThroughOneBuilder_data()
{
    QTest::addColumn<Change>("change");

    // One row for every input the document shows.
    QTest::newRow("isNew") << Change([](KivBag &, ReportState &s, bool &) { s.isNew = false; });
    QTest::newRow("brand") << Change([](KivBag &, ReportState &s, bool &) { s.brand = "Mac"; });
    QTest::newRow("model") << Change([](KivBag &, ReportState &s, bool &) { s.model = "Mini"; });
    QTest::newRow("crossEndId") << Change(
        [](KivBag &, ReportState &s, bool &) { s.crossEndId = "X10"; });
    QTest::newRow("entryKind") << Change(
        [](KivBag &, ReportState &s, bool &) { s.entryKind = KivEntryUpdate; });
    // The flag is a separate argument of build(), not part of either structure, hence the third
    // parameter of Change.
    QTest::newRow("includeEntry") << Change([](KivBag &, ReportState &, bool &e) { e = false; });
    QTest::newRow("productName") << Change(
        [](KivBag &r, ReportState &, bool &) { r.productName = "Q"; });
    QTest::newRow("productVersion")
        << Change([](KivBag &r, ReportState &, bool &) { r.productVersion = "1.1"; });
    // account gets two rows, so that both an e-mail address and a phone number follow the sample
    // through a builder already in use.
    QTest::newRow("account, another e-mail address")
        << Change([](KivBag &r, ReportState &, bool &) { r.account = "d@e.f"; });
    QTest::newRow("account, a phone number")
        << Change([](KivBag &r, ReportState &, bool &) { r.account = "0123"; });
    QTest::newRow("pid") << Change([](KivBag &r, ReportState &, bool &) { r.pid = "43"; });
    QTest::newRow("isVip") << Change([](KivBag &r, ReportState &, bool &) { r.isVip = true; });
    QTest::newRow("isLogin") << Change([](KivBag &r, ReportState &, bool &) { r.isLogin = false; });
    QTest::newRow("eventType") << Change(
        [](KivBag &r, ReportState &, bool &) { r.eventType = "click"; });
    QTest::newRow("category") << Change([](KivBag &r, ReportState &, bool &) { r.category = "D"; });
    QTest::newRow("action") << Change([](KivBag &r, ReportState &, bool &) { r.action = "B"; });
    QTest::newRow("keyPoint") << Change([](KivBag &r, ReportState &, bool &) { r.keyPoint = "L"; });
    QTest::newRow("coreFuncName") << Change(
        [](KivBag &r, ReportState &, bool &) { r.coreFuncName = "G"; });
    QTest::newRow("funcStep") << Change([](KivBag &r, ReportState &, bool &) { r.funcStep = 4; });
    QTest::newRow("labels, their number")
        << Change([](KivBag &r, ReportState &, bool &) { r.labels.append("z"); });
    // Keeps the number of labels and changes only a text, whereas the row above changes the
    // number. last() needs a list that is not empty, so the sample must have a label.
    QTest::newRow("labels, one text")
        << Change([](KivBag &r, ReportState &, bool &) { r.labels.last() = "w"; });
}

void tst_DocumentBuilder::eachInputThroughOneBuilder()
{
    // A builder keeps what stays the same from one document to the next: after a change of
    // any one input, and after the change back, its document is the reference document.
    QFETCH(Change, change);
    // Shared by all three builds on purpose: a new builder for each would have nothing left over
    // to get wrong.
    DocumentBuilder builder;
    const KivBag sample = SampleRecords::full();
    const ReportState sampled = sampleState();
    const QByteArray before = ReferenceDocument::json(sample, sampled, true);
    QCOMPARE(builder.build(sample, sampled, true), before);

    KivBag report = sample;
    ReportState state = sampled;
    bool includeEntry = true;
    change(report, state, includeEntry);
    const QByteArray after = ReferenceDocument::json(report, state, includeEntry);
    // Guards the row itself: if it set a value the sample already has, the next comparison would
    // pass without testing anything.
    QVERIFY2(after != before, "the row changes nothing the document shows");
    QCOMPARE(builder.build(report, state, includeEntry), after);

    // The way back matters too. In the funcStep row the builder sees 3, then 4, then 3, and the
    // last document must not still show 4.
    QCOMPARE(builder.build(sample, sampled, true), before);
}

QTEST_GUILESS_MAIN(tst_DocumentBuilder)
#include "tst_documentbuilder.moc"
