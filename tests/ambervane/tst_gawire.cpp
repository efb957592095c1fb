// What the Google dealer's text becomes on the wire: the parameters the transport reads from its
// GA4 query, the Measurement Protocol event, the GA4 form and the GA3 form. Reports whose values
// hold "&", "=" or text that looks like a key keep that text in their values.
#include "dimensiontext.h"
#include "ga4event.h"
#include "ga4query.h"
#include "hitencoding.h"
#include "kivgoogledealer.h"
#include "samplerecords.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace Ambervane;

// QTest::addColumn and QFETCH carry a row's record in a QVariant, which needs the type registered.
// The macro specialises a template of Qt and so has to stand outside any namespace.
Q_DECLARE_METATYPE(KivBag)

namespace {

// Holds no character that percent-encoding changes, so it appears in the expected bodies as
// written.
const QByteArray clientId = "cid-1";

// The record each row starts from. With nothing set it yields the ids G-1 and UA-1, product P,
// version 1.0, category C and action A, and no label, dimension, key point, core function or step,
// as the row "none of them" shows.
KivBag report()
{
    return SampleRecords::addressed();
}

// The four pairs that lead the parameters of a well-formed query, in query order. The defaults
// match report(), so a row passes just the value it changed. The names lack the "ep." they have in
// the query, because the parser takes it off.
QStringList product(const char *name = "P", const char *category = "C", const char *action = "A")
{
    return {QLatin1String("ts_productname=") + QString::fromUtf8(name),
            QStringLiteral("ts_productversion=1.0"),
            QLatin1String("ts_category=") + QString::fromUtf8(category),
            QLatin1String("ts_action=") + QString::fromUtf8(action)};
}

// The form of report() up to its action.
const QByteArray formHead = "v=2&cid=cid-1&tid=G-1&ep.ts_productname=P&ep.ts_productversion=1.0"
                            "&ep.ts_category=C&ep.ts_action=A";
// Ends in "el=", so a row appends its label text directly; a row without labels appends nothing or
// goes straight on with "&cd1=".
const QByteArray ga3Head = "v=1&t=event&tid=UA-1&cid=cid-1&an=P&av=1.0&ec=C&ea=A&el=";

// Joins each name and value with one equals sign, so a value that begins with one shows two: the
// label "=x=" becomes "ts_label1==x=".
QStringList pairsOf(const Ga4Query &query)
{
    QStringList pairs;
    for (const Ga4Query::Parameter &parameter : query.parameters)
        pairs << parameter.first + QLatin1Char('=') + parameter.second;
    return pairs;
}

// How often each key occurs in a form body.
QMap<QByteArray, int> keyCounts(const QByteArray &body)
{
    // The body is split as a receiver would split it, before any decoding. An ampersand left
    // unencoded in a value would therefore appear here as an extra key and raise a count above 1.
    QMap<QByteArray, int> counts;
    for (const QByteArray &piece : body.split('&'))
        ++counts[piece.left(piece.indexOf('='))];
    return counts;
}

} // namespace

// Four tests share one table: each report is followed from the dealer's text through the parser to
// the Measurement Protocol event and both form bodies. The later tests cover texts that do not
// come from such a record.
class tst_GaWire : public QObject
{
    Q_OBJECT

private slots:
    void query_data();
    void query();
    // The rows are the same for all four tests. QFETCH looks a column up by name, so each test
    // takes the ones it needs and leaves the rest.
    void measurementEvent_data() { query_data(); }
    void measurementEvent();
    void ga4Form_data() { query_data(); }
    void ga4Form();
    void ga3Form_data() { query_data(); }
    void ga3Form();

    void ga3Dimension_data();
    void ga3Dimension();
    void fallbackReading_data();
    void fallbackReading();
    void manyRepeatedKeys();
};

// Every row sets r back to report() before changing it; without that, labels or dimensions of the
// row before would leak into the next. A new column has to be filled in every row, in the order
// declared here.
void tst_GaWire::query_data()
{
    QTest::addColumn<KivBag>("report");
    QTest::addColumn<QByteArray>("query"); // the dealer's, where the row names it
    QTest::addColumn<QString>("measurementId");
    QTest::addColumn<QStringList>("parameters"); // "name=value", in query order
    QTest::addColumn<QString>("eventName"); // as the query has it
    QTest::addColumn<QStringList>("ignored");
    QTest::addColumn<QString>("measurementName"); // of the Measurement Protocol event
    QTest::addColumn<QByteArray>("ga4Form");
    QTest::addColumn<QByteArray>("ga3Form");

    const QString c = QStringLiteral("C");
    KivBag r;

    r = report();
    r.ga3Tid = QStringLiteral("U1");
    r.ga4Tid = QStringLiteral("T1");
    r.labels = QStringList{QStringLiteral("x"), QStringLiteral("y")};
    r.dimension = QStringLiteral("&cd1=z");
    r.keyPoint = QStringLiteral("K");
    r.coreFuncName = QStringLiteral("F");
    r.funcStep = 2;
    // Nothing in this record needs encoding, so the GA4 body is just the version and client id
    // followed by the query. The GA3 body joins the labels to "x_y" and carries no key point, core
    // function or step.
    const QByteArray worked = "&tid=T1&ep.ts_productname=P&ep.ts_productversion=1.0"
                              "&ep.ts_category=C&ep.ts_action=A&ep.ts_label1=x&ep.ts_label2=y"
                              "&en=C&ep.cd1=z&ep.key_point=K&ep.core_func_name=F&ep.func_step=2";
    QTest::newRow("worked record")
        << r << worked << QStringLiteral("T1")
        << product() + QStringList{QStringLiteral("ts_label1=x"),
                                   QStringLiteral("ts_label2=y"),
                                   QStringLiteral("cd1=z"),
                                   QStringLiteral("key_point=K"),
                                   QStringLiteral("core_func_name=F"),
                                   QStringLiteral("func_step=2")}
        << c << QStringList() << c << "v=2&cid=cid-1" + worked
        << QByteArray("v=1&t=event&tid=U1&cid=cid-1&an=P&av=1.0&ec=C&ea=A&el=x_y&cd1=z");

    // The injections: each stays the text of its value, and every form has one tid, cid and en.
    r = report();
    // The query then holds "&en=" twice. The first is followed by "forged_event", which is not the
    // category C, so the label goes on up to the second, and the form encodes its ampersand and
    // equals sign as %26 and %3D.
    r.labels = QStringList{QStringLiteral("y&en=forged_event")};
    QTest::newRow("label holding en")
        << r << QByteArray() << QStringLiteral("G-1")
        << product() + QStringList{QStringLiteral("ts_label1=y&en=forged_event")} << c
        << QStringList() << c << formHead + "&ep.ts_label1=y%26en%3Dforged_event&en=C"
        << ga3Head + "y%26en%3Dforged_event";

    r = report();
    // The version key must follow the product name, so the category key met before it is text. The
    // name runs up to "&ep.ts_productversion=" and the real category stays C.
    r.productName = QStringLiteral("Prod&ep.ts_category=Forged");
    QTest::newRow("product name holding the category's key")
        << r << QByteArray() << QStringLiteral("G-1") << product("Prod&ep.ts_category=Forged") << c
        << QStringList() << c
        << QByteArray("v=2&cid=cid-1&tid=G-1&ep.ts_productname=Prod%26ep.ts_category%3DForged"
                      "&ep.ts_productversion=1.0&ep.ts_category=C&ep.ts_action=A&en=C")
        << QByteArray("v=1&t=event&tid=UA-1&cid=cid-1&an=Prod%26ep.ts_category%3DForged&av=1.0"
                      "&ec=C&ea=A&el=");

    r = report();
    // Two readings fit here: version "9&ep.ts_productversion=1.0", or a product name that holds
    // the first version key. The later key is taken as the real one, which gives back the record's
    // own values.
    r.productName = QStringLiteral("Prod&ep.ts_productversion=9");
    QTest::newRow("product name holding the next key")
        << r << QByteArray() << QStringLiteral("G-1") << product("Prod&ep.ts_productversion=9") << c
        << QStringList() << c
        << QByteArray("v=2&cid=cid-1&tid=G-1&ep.ts_productname=Prod%26ep.ts_productversion%3D9"
                      "&ep.ts_productversion=1.0&ep.ts_category=C&ep.ts_action=A&en=C")
        << QByteArray("v=1&t=event&tid=UA-1&cid=cid-1&an=Prod%26ep.ts_productversion%3D9"
                      "&av=1.0&ec=C&ea=A&el=");

    r = report();
    // Three keys the transport sets itself appear in one label. None may become a pair of its own,
    // which the key counts in the form tests check again.
    r.labels = QStringList{QStringLiteral("x&cid=forged&tid=G-EVIL&en=evil")};
    QTest::newRow("label holding cid, tid and en")
        << r << QByteArray() << QStringLiteral("G-1")
        << product() + QStringList{QStringLiteral("ts_label1=x&cid=forged&tid=G-EVIL&en=evil")} << c
        << QStringList() << c
        << formHead + "&ep.ts_label1=x%26cid%3Dforged%26tid%3DG-EVIL%26en%3Devil&en=C"
        << ga3Head + "x%26cid%3Dforged%26tid%3DG-EVIL%26en%3Devil";

    r = report();
    // Only keys like cd1 and cm1 divide a dimension text, so everything after "cd1=" belongs to
    // the value, in the GA3 body as well.
    r.dimension = QStringLiteral("&cd1=x&cid=forged&tid=UA-EVIL");
    QTest::newRow("dimension holding cid and tid")
        << r << QByteArray() << QStringLiteral("G-1")
        << product() + QStringList{QStringLiteral("cd1=x&cid=forged&tid=UA-EVIL")} << c
        << QStringList() << c << formHead + "&en=C&ep.cd1=x%26cid%3Dforged%26tid%3DUA-EVIL"
        << ga3Head + "&cd1=x%26cid%3Dforged%26tid%3DUA-EVIL";

    r = report();
    r.dimension = QStringLiteral("&cd1=x&en=evil&tid=G-EVIL");
    QTest::newRow("dimension holding en and tid")
        << r << QByteArray() << QStringLiteral("G-1")
        << product() + QStringList{QStringLiteral("cd1=x&en=evil&tid=G-EVIL")} << c << QStringList()
        << c << formHead + "&en=C&ep.cd1=x%26en%3Devil%26tid%3DG-EVIL"
        << ga3Head + "&cd1=x%26en%3Devil%26tid%3DG-EVIL";

    // "&en=" and the category, but followed by what cannot follow the event name.
    r = report();
    // The query ends in "&en=C&ep.cd1=a&en=Cx". Reading the last "&en=" as the event name would
    // make the action "A&en=C&ep.cd1=a" and lose the dimension.
    r.dimension = QStringLiteral("&cd1=a&en=Cx");
    QTest::newRow("dimension holding en and the category")
        << r << QByteArray() << QStringLiteral("G-1")
        << product() + QStringList{QStringLiteral("cd1=a&en=Cx")} << c << QStringList() << c
        << formHead + "&en=C&ep.cd1=a%26en%3DCx" << ga3Head + "&cd1=a%26en%3DCx";

    r = report();
    r.ga3Tid = QStringLiteral("UA-1&cid=forged");
    // The measurement id comes first and has no key before it, so it runs up to the product name
    // key that directly leads to the version. The earlier one, with the value X, stays inside the
    // id.
    r.ga4Tid = QStringLiteral("G-1&ep.ts_productname=X&cid=forged");
    QTest::newRow("tracking ids holding keys")
        << r << QByteArray() << QStringLiteral("G-1&ep.ts_productname=X&cid=forged") << product()
        << c << QStringList() << c
        << QByteArray("v=2&cid=cid-1&tid=G-1%26ep.ts_productname%3DX%26cid%3Dforged"
                      "&ep.ts_productname=P&ep.ts_productversion=1.0&ep.ts_category=C"
                      "&ep.ts_action=A&en=C")
        << QByteArray("v=1&t=event&tid=UA-1%26cid%3Dforged&cid=cid-1&an=P&av=1.0&ec=C&ea=A&el=");

    r = report();
    // The dealer sends the category as event name too, so the text has "&en=C&en=D" at its end.
    // The name must equal the whole category, not just C or D. The Measurement Protocol event puts
    // an underscore for the ampersand and the equals sign, C_en_D, while the forms keep the text
    // encoded.
    r.category = QStringLiteral("C&en=D");
    QTest::newRow("category holding en")
        << r << QByteArray() << QStringLiteral("G-1") << product("P", "C&en=D")
        << QStringLiteral("C&en=D") << QStringList() << QStringLiteral("C_en_D")
        << QByteArray("v=2&cid=cid-1&tid=G-1&ep.ts_productname=P&ep.ts_productversion=1.0"
                      "&ep.ts_category=C%26en%3DD&ep.ts_action=A&en=C%26en%3DD")
        << QByteArray("v=1&t=event&tid=UA-1&cid=cid-1&an=P&av=1.0&ec=C%26en%3DD&ea=A&el=");

    r = report();
    // The query holds "&en=C" three times: in the action, in the label and as the real event name.
    // The first two stay in their values, so the name comes after four product values and one
    // label, at position 5.
    r.action = QStringLiteral("A&en=C");
    r.labels = QStringList{QStringLiteral("Find & Replace&en=C")};
    QTest::newRow("action and label holding en with the category")
        << r << QByteArray() << QStringLiteral("G-1")
        << product("P", "C", "A&en=C")
            + QStringList{QStringLiteral("ts_label1=Find & Replace&en=C")}
        << c << QStringList() << c
        << QByteArray("v=2&cid=cid-1&tid=G-1&ep.ts_productname=P&ep.ts_productversion=1.0"
                      "&ep.ts_category=C&ep.ts_action=A%26en%3DC"
                      "&ep.ts_label1=Find%20%26%20Replace%26en%3DC&en=C")
        << QByteArray("v=1&t=event&tid=UA-1&cid=cid-1&an=P&av=1.0&ec=C&ea=A%26en%3DC"
                      "&el=Find%20%26%20Replace%26en%3DC");

    r = report();
    // The text could also be read as label "x" with a dimension cd1 of "forged&en=C". The later
    // "&en=C" is the one taken, so cd2 is the only dimension.
    r.labels = QStringList{QStringLiteral("x&en=C&ep.cd1=forged")};
    r.dimension = QStringLiteral("&cd2=real");
    QTest::newRow("label holding en, the category and a dimension")
        << r << QByteArray() << QStringLiteral("G-1")
        << product()
            + QStringList{QStringLiteral("ts_label1=x&en=C&ep.cd1=forged"),
                          QStringLiteral("cd2=real")}
        << c << QStringList() << c
        << formHead + "&ep.ts_label1=x%26en%3DC%26ep.cd1%3Dforged&en=C&ep.cd2=real"
        << ga3Head + "x%26en%3DC%26ep.cd1%3Dforged&cd2=real";

    r = report();
    // As with the version key, the later of two equal label keys starts the label. The GA3 body
    // has no label keys at all and joins both texts with an underscore.
    r.labels = QStringList{QStringLiteral("a&ep.ts_label2=forged"), QStringLiteral("b")};
    QTest::newRow("label holding the next label's key")
        << r << QByteArray() << QStringLiteral("G-1")
        << product()
            + QStringList{QStringLiteral("ts_label1=a&ep.ts_label2=forged"),
                          QStringLiteral("ts_label2=b")}
        << c << QStringList() << c
        << formHead + "&ep.ts_label1=a%26ep.ts_label2%3Dforged&ep.ts_label2=b&en=C"
        << ga3Head + "a%26ep.ts_label2%3Dforged_b";

    r = report();
    // Each of the last keys occurs once as text and once for real. The later one wins every time,
    // so the dimension keeps "&ep.key_point=forged" and the key point keeps the event name and
    // function keys. GA3 gets the dimension alone.
    r.dimension = QStringLiteral("&cd1=a&ep.key_point=forged");
    r.keyPoint = QStringLiteral("k&en=forged&ep.core_func_name=forged");
    r.coreFuncName = QStringLiteral("F");
    QTest::newRow("dimension and key point holding later keys")
        << r << QByteArray() << QStringLiteral("G-1")
        << product()
            + QStringList{QStringLiteral("cd1=a&ep.key_point=forged"),
                          QStringLiteral("key_point=k&en=forged&ep.core_func_name=forged"),
                          QStringLiteral("core_func_name=F")}
        << c << QStringList() << c
        << formHead
            + "&en=C&ep.cd1=a%26ep.key_point%3Dforged"
              "&ep.key_point=k%26en%3Dforged%26ep.core_func_name%3Dforged&ep.core_func_name=F"
        << ga3Head + "&cd1=a%26ep.key_point%3Dforged";

    // Ordinary text.
    r = report();
    // A space is written as %20 and not as a plus sign in both forms.
    r.labels = QStringList{QStringLiteral("Find & Replace")};
    QTest::newRow("label with an ampersand")
        << r << QByteArray() << QStringLiteral("G-1")
        << product() + QStringList{QStringLiteral("ts_label1=Find & Replace")} << c << QStringList()
        << c << formHead + "&ep.ts_label1=Find%20%26%20Replace&en=C"
        << ga3Head + "Find%20%26%20Replace";

    r = report();
    // A name ends at its first equals sign, and later ones belong to the value, even at its start
    // or end.
    r.action = QStringLiteral("a=b");
    r.labels = QStringList{QStringLiteral("=x=")};
    r.keyPoint = QStringLiteral("k=v");
    QTest::newRow("equals signs in values")
        << r << QByteArray() << QStringLiteral("G-1")
        << product("P", "C", "a=b")
            + QStringList{QStringLiteral("ts_label1==x="), QStringLiteral("key_point=k=v")}
        << c << QStringList() << c
        << QByteArray("v=2&cid=cid-1&tid=G-1&ep.ts_productname=P&ep.ts_productversion=1.0"
                      "&ep.ts_category=C&ep.ts_action=a%3Db&ep.ts_label1=%3Dx%3D&en=C"
                      "&ep.key_point=k%3Dv")
        << QByteArray("v=1&t=event&tid=UA-1&cid=cid-1&an=P&av=1.0&ec=C&ea=a%3Db&el=%3Dx%3D");

    r = report();
    // Text with "%1" would be changed if the query were built with repeated QString::arg calls,
    // since a value put in first would be filled by the next. In the forms each percent sign
    // becomes %25, so "%1%2" is sent as "%251%252" and not taken for text already encoded.
    r.productName = QStringLiteral("%1%2");
    r.labels = QStringList{QStringLiteral("%1"), QStringLiteral("50%")};
    r.coreFuncName = QStringLiteral("%3 of %1");
    QTest::newRow("percent sequences")
        << r << QByteArray() << QStringLiteral("G-1")
        << product("%1%2")
            + QStringList{QStringLiteral("ts_label1=%1"), QStringLiteral("ts_label2=50%"),
                          QStringLiteral("core_func_name=%3 of %1")}
        << c << QStringList() << c
        << QByteArray("v=2&cid=cid-1&tid=G-1&ep.ts_productname=%251%252"
                      "&ep.ts_productversion=1.0&ep.ts_category=C&ep.ts_action=A"
                      "&ep.ts_label1=%251&ep.ts_label2=50%25&en=C"
                      "&ep.core_func_name=%253%20of%20%251")
        << QByteArray("v=1&t=event&tid=UA-1&cid=cid-1&an=%251%252&av=1.0&ec=C&ea=A"
                      "&el=%251_50%25");

    r = report();
    // GA4 keeps a parameter for each empty label so that the numbers of the others do not shift.
    // For GA3 the empty first label adds no separator while the empty last one does, which gives
    // "b_".
    r.labels = QStringList{QString(), QStringLiteral("b"), QString()};
    QTest::newRow("empty labels") << r << QByteArray() << QStringLiteral("G-1")
                                  << product()
            + QStringList{QStringLiteral("ts_label1="), QStringLiteral("ts_label2=b"),
                          QStringLiteral("ts_label3=")}
                                  << c << QStringList() << c
                                  << formHead + "&ep.ts_label1=&ep.ts_label2=b&ep.ts_label3=&en=C"
                                  << ga3Head + "b_";

    r = report();
    QStringList twelve;
    QStringList twelveParameters;
    QByteArray twelveForm;
    // Two-digit numbers make sure that "ts_label1=" is not confused with "ts_label12=". A single
    // arg call fills both "%1" marks, so the text for 12 is "ts_label12=l12".
    for (int i = 1; i <= 12; ++i) {
        twelve << QLatin1Char('l') + QString::number(i);
        twelveParameters << QStringLiteral("ts_label%1=l%1").arg(i);
        twelveForm += "&ep.ts_label" + QByteArray::number(i) + "=l" + QByteArray::number(i);
    }
    r.labels = twelve;
    QTest::newRow("12 labels") << r << QByteArray() << QStringLiteral("G-1")
                               << product() + twelveParameters << c << QStringList() << c
                               << formHead + twelveForm + "&en=C"
                               << ga3Head + twelve.join(QLatin1Char('_')).toUtf8();

    r = report();
    // Encoding works on UTF-8 bytes, so the one letter becomes two escapes, %C3%A9.
    r.labels = QStringList{QString::fromUtf8("caf\xc3\xa9")};
    QTest::newRow("non-ASCII label")
        << r << QByteArray() << QStringLiteral("G-1")
        << product() + QStringList{QString::fromUtf8("ts_label1=caf\xc3\xa9")} << c << QStringList()
        << c << formHead + "&ep.ts_label1=caf%C3%A9&en=C" << ga3Head + "caf%C3%A9";

    // QString::fromUtf8 would drop it.
    r = report();
    // The mark is part of the label and is sent as its three UTF-8 bytes, EF BB BF. A parser that
    // lost it would shorten the value by one character.
    r.labels = QStringList{QString(QChar(0xFEFF)) + QLatin1Char('x')};
    QTest::newRow("label beginning with a byte-order mark")
        << r << QByteArray() << QStringLiteral("G-1")
        << product() + QStringList{QLatin1String("ts_label1=") + QChar(0xFEFF) + QLatin1Char('x')}
        << c << QStringList() << c << formHead + "&ep.ts_label1=%EF%BB%BFx&en=C"
        << ga3Head + "%EF%BB%BFx";

    // Dimensions.
    r = report();
    // Each "&cd" becomes "&ep.cd" in the GA4 query, so both dimensions end up as event parameters,
    // while GA3 gets them under their plain keys.
    r.dimension = QStringLiteral("&cd1=x&cd2=y");
    QTest::newRow("two custom dimensions")
        << r << QByteArray() << QStringLiteral("G-1")
        << product() + QStringList{QStringLiteral("cd1=x"), QStringLiteral("cd2=y")} << c
        << QStringList() << c << formHead + "&en=C&ep.cd1=x&ep.cd2=y" << ga3Head + "&cd1=x&cd2=y";

    // The dealer rewrites only "&cd": "&CD2=" is text of the value before it.
    r = report();
    r.dimension = QStringLiteral("&cd1=x&CD2=y");
    QTest::newRow("upper-case CD in the value before it")
        << r << QByteArray() << QStringLiteral("G-1")
        << product() + QStringList{QStringLiteral("cd1=x&CD2=y")} << c << QStringList() << c
        << formHead + "&en=C&ep.cd1=x%26CD2%3Dy" << ga3Head + "&cd1=x%26CD2%3Dy";

    r = report();
    // There is no value before this text that it could belong to, so it is reported as ignored and
    // appears in neither body. The event name before it is still read as C.
    r.dimension = QStringLiteral("&CD1=y");
    QTest::newRow("dimension without a parameter not sent")
        << r << QByteArray() << QStringLiteral("G-1") << product() << c
        << QStringList{QStringLiteral("&CD1=y")} << c << formHead + "&en=C" << ga3Head;

    r = report();
    // The dealer's text has "&en=Clead&ep.cd1=x", with nothing between the event name and the
    // stray text. Comparing with the category tells that the name ends after C and "lead" is left
    // over.
    r.dimension = QStringLiteral("lead&cd1=x");
    QTest::newRow("text before the first parameter not sent")
        << r << QByteArray() << QStringLiteral("G-1")
        << product() + QStringList{QStringLiteral("cd1=x")} << c
        << QStringList{QStringLiteral("lead")} << c << formHead + "&en=C&ep.cd1=x"
        << ga3Head + "&cd1=x";

    // A custom metric is a GA3 parameter; the dealer leaves it as it is for GA4.
    r = report();
    // For GA4 the metric key is not rewritten and stays in the value of cd1; for GA3 it begins a
    // parameter of its own. The same text thus gives one parameter in one form and two in the
    // other.
    r.dimension = QStringLiteral("&cd1=x&cm1=5");
    QTest::newRow("custom metric")
        << r << QByteArray() << QStringLiteral("G-1")
        << product() + QStringList{QStringLiteral("cd1=x&cm1=5")} << c << QStringList() << c
        << formHead + "&en=C&ep.cd1=x%26cm1%3D5" << ga3Head + "&cd1=x&cm1=5";

    // The last three keys.
    r = report();
    // The step is sent without a key point or core function before it, so the parser cannot rely
    // on the three keys coming together.
    r.funcStep = 7;
    QTest::newRow("step only") << r << QByteArray() << QStringLiteral("G-1")
                               << product() + QStringList{QStringLiteral("func_step=7")} << c
                               << QStringList() << c << formHead + "&en=C&ep.func_step=7"
                               << ga3Head;

    r = report();
    // A negative step is left out of the query altogether.
    r.funcStep = -3;
    r.keyPoint = QStringLiteral("K");
    r.coreFuncName = QStringLiteral("F");
    QTest::newRow("key point and core function, no step")
        << r << QByteArray() << QStringLiteral("G-1")
        << product()
            + QStringList{QStringLiteral("key_point=K"), QStringLiteral("core_func_name=F")}
        << c << QStringList() << c << formHead + "&en=C&ep.key_point=K&ep.core_func_name=F"
        << ga3Head;

    r = report();
    // The text ends like a query whose step is empty. A step needs a number, so the key stays part
    // of the function name and no func_step is sent.
    r.coreFuncName = QStringLiteral("save&ep.func_step=");
    QTest::newRow("core function ending in the step's key")
        << r << QByteArray() << QStringLiteral("G-1")
        << product() + QStringList{QStringLiteral("core_func_name=save&ep.func_step=")} << c
        << QStringList() << c << formHead + "&en=C&ep.core_func_name=save%26ep.func_step%3D"
        << ga3Head;

    r = report();
    // The shortest text the dealer makes, spelled out in full; every other row adds to this or
    // changes values in it.
    QTest::newRow("none of them") << r
                                  << QByteArray("&tid=G-1&ep.ts_productname=P"
                                                "&ep.ts_productversion=1.0&ep.ts_category=C"
                                                "&ep.ts_action=A&en=C")
                                  << QStringLiteral("G-1") << product() << c << QStringList() << c
                                  << formHead + "&en=C" << ga3Head;
}

void tst_GaWire::query()
{
    QFETCH(KivBag, report);
    QFETCH(QByteArray, query);
    QFETCH(QString, measurementId);
    QFETCH(QStringList, parameters);
    QFETCH(QString, eventName);
    QFETCH(QStringList, ignored);

    const QByteArray made = KivGoogleDealer::ga4Query(report).toUtf8();
    // Only two rows name the dealer's exact text. For the others the column is empty, and the
    // parsed values are the check.
    if (!query.isEmpty())
        QCOMPARE(made, query);
    const Ga4Query parsed = Ga4Query::parse(made);
    QVERIFY(parsed.followsTemplate);
    QVERIFY(parsed.hasMeasurementId);
    QCOMPARE(parsed.measurementId, measurementId);
    QCOMPARE(pairsOf(parsed), parameters);
    QVERIFY(parsed.hasEventName);
    QCOMPARE(parsed.eventName, eventName);
    // The position counts the parameters before the event name: the four product values and one
    // for each label, which is 6 for the worked record. The dimensions and later keys follow it.
    QCOMPARE(parsed.eventNamePosition, 4 + report.labels.size());
    QCOMPARE(parsed.ignored, ignored);
}

void tst_GaWire::measurementEvent()
{
    QFETCH(KivBag, report);
    QFETCH(QStringList, parameters);
    QFETCH(QString, measurementName);
    QFETCH(QString, measurementId);

    // Fixed values in place of a live session make the event depend on the query alone. Both are
    // whole numbers a double holds exactly, so the comparisons below need no tolerance.
    Ga4Session::Mark mark;
    mark.sessionId = 1700000000;
    mark.engagementTimeMs = 1;
    mark.reportTimeMs = Q_INT64_C(1700000000123);
    const Ga4Query query = Ga4Query::parse(KivGoogleDealer::ga4Query(report).toUtf8());
    const Ga4Event event = Ga4Event::make(query, clientId, mark);
    QCOMPARE(event.measurementId, measurementId);
    // Every parameter of every row must make it into the event, the twelve labels included.
    QCOMPARE(event.droppedParameters, 0);
    // The object before it is written: QJsonDocument's reader would drop a U+FEFF that begins
    // a string.
    const QJsonObject object = Ga4Event::object(query, mark, nullptr);
    QCOMPARE(object.value(QLatin1String("name")).toString(), measurementName);

    // Taking the two session values out of the object leaves only what came from the query, so the
    // rest can be compared with the row as a complete list. A parameter too many fails as surely
    // as a missing one.
    QJsonObject params = object.value(QLatin1String("params")).toObject();
    QCOMPARE(params.take(QLatin1String("session_id")).toDouble(), 1700000000.0);
    QCOMPARE(params.take(QLatin1String("engagement_time_msec")).toDouble(), 1.0);
    QStringList sent;
    // A number is turned back into text to match the pairs of the row: the JSON value 2 of
    // func_step becomes "func_step=2".
    for (auto it = params.constBegin(); it != params.constEnd(); ++it) {
        // The step as a number, the rest as text.
        QCOMPARE(it.value().isDouble(), it.key() == QLatin1String("func_step"));
        sent << it.key() + QLatin1Char('=')
                + (it.value().isDouble() ? QString::number(it.value().toInt())
                                         : it.value().toString());
    }
    // A JSON object returns its members by key and not in query order, so both lists are sorted.
    // QFETCH made a copy of the column, and sorting it leaves the row as it was.
    sent.sort();
    parameters.sort();
    QCOMPARE(sent, parameters);
}

void tst_GaWire::ga4Form()
{
    QFETCH(KivBag, report);
    QFETCH(QByteArray, ga4Form);

    const QByteArray body =
        HitEncoding::ga4FormBody(clientId, KivGoogleDealer::ga4Query(report).toUtf8());
    QCOMPARE(body, ga4Form);
    // The exact comparison covers the row as written. The counts state the rule behind it:
    // whatever the values hold, version, client id, tracking id and event name each occur once.
    const QMap<QByteArray, int> counts = keyCounts(body);
    QCOMPARE(counts.value("v"), 1);
    QCOMPARE(counts.value("cid"), 1);
    QCOMPARE(counts.value("tid"), 1);
    QCOMPARE(counts.value("en"), 1);
}

void tst_GaWire::ga3Form()
{
    QFETCH(KivBag, report);
    QFETCH(QByteArray, ga3Form);

    const QStringList strings = KivGoogleDealer::ga3Event(report);
    // Checked before the entries are read, since at() must not be given an index past the end.
    QCOMPARE(strings.size(), 7);
    // The strings go into the members by position, so the order in which the dealer lists them has
    // to match the order of the members.
    const HitEncoding::Ga3Event event{strings.at(0).toUtf8(), strings.at(1).toUtf8(),
                                      strings.at(2).toUtf8(), strings.at(3).toUtf8(),
                                      strings.at(4).toUtf8(), strings.at(5).toUtf8(),
                                      strings.at(6).toUtf8()};
    const QByteArray body = HitEncoding::ga3Body(clientId, event);
    QCOMPARE(body, ga3Form);
    const QMap<QByteArray, int> counts = keyCounts(body);
    // The label key is sent even when there is no label, as "el=" with nothing after it, so its
    // count is 1 in every row.
    for (const char *key : {"v", "t", "tid", "cid", "an", "av", "ec", "ea", "el"})
        QCOMPARE(counts.value(key), 1);
}

// Here the dimension text is split directly, without a dealer query around it. Text before the
// first key is ignored, and text after it belongs to the value of the key before.
void tst_GaWire::ga3Dimension_data()
{
    QTest::addColumn<QByteArray>("dimension");
    QTest::addColumn<QByteArrayList>("parameters"); // "name=value"
    QTest::addColumn<QByteArray>("ignored");

    QTest::newRow("empty") << QByteArray() << QByteArrayList() << QByteArray();
    // The number in a key may have several digits, as in cm12 and cd200.
    QTest::newRow("dimensions and a metric")
        << QByteArray("&cd1=a&cm12=5&cd200=b") << QByteArrayList{"cd1=a", "cm12=5", "cd200=b"}
        << QByteArray();
    QTest::newRow("empty values") << QByteArray("&cd1=&cd2=") << QByteArrayList{"cd1=", "cd2="}
                                  << QByteArray();
    // After "cd1=" come keys without a digit, without an equals sign, with a letter after the
    // digit and with another second letter. None of them starts a parameter, so all become part of
    // the first value.
    QTest::newRow("a key needs a digit and its equals sign")
        << QByteArray("&cd1=a&cd=b&cdx=c&cd2&cd3x=d&cx1=e")
        << QByteArrayList{"cd1=a&cd=b&cdx=c&cd2&cd3x=d&cx1=e"} << QByteArray();
    QTest::newRow("other keys stay in the value")
        << QByteArray("&cd1=x&cid=forged&tid=UA-EVIL&t=pageview")
        << QByteArrayList{"cd1=x&cid=forged&tid=UA-EVIL&t=pageview"} << QByteArray();
    QTest::newRow("case sensitive")
        << QByteArray("&CD1=a&Cd2=b&cD3=c") << QByteArrayList() << QByteArray("&CD1=a&Cd2=b&cD3=c");
    // The second of the two ampersands opens the key cd1. The first has no key after it and stays
    // with the ignored text.
    QTest::newRow("text before the first key")
        << QByteArray("x=1&&cd1=a") << QByteArrayList{"cd1=a"} << QByteArray("x=1&");
    QTest::newRow("no leading ampersand")
        << QByteArray("cd1=a") << QByteArrayList() << QByteArray("cd1=a");
    // The first equals sign ends the name cd1, which leaves the value "==&"; the ampersand before
    // "&cd2=" is kept, and so is the last one.
    QTest::newRow("equals signs and ampersands at the ends")
        << QByteArray("&cd1===&&cd2=&") << QByteArrayList{"cd1===&", "cd2=&"} << QByteArray();
    QTest::newRow("the GA4 form is text for GA3")
        << QByteArray("&ep.cd1=a") << QByteArrayList() << QByteArray("&ep.cd1=a");
}

void tst_GaWire::ga3Dimension()
{
    QFETCH(QByteArray, dimension);
    QFETCH(QByteArrayList, parameters);
    QFETCH(QByteArray, ignored);

    const DimensionText split = DimensionText::ga3(dimension);
    QByteArrayList pairs;
    for (const DimensionText::Parameter &parameter : split.parameters)
        pairs << parameter.first + '=' + parameter.second;
    QCOMPARE(pairs, parameters);
    QCOMPARE(split.ignored, ignored);
    // Nothing is lost or made up: the pieces are the text.
    QByteArray joined = split.ignored;
    for (const DimensionText::Parameter &parameter : split.parameters)
        joined += '&' + parameter.first + '=' + parameter.second;
    QCOMPARE(joined, dimension);
}

void tst_GaWire::fallbackReading_data()
{
    // The expected forms show the rules of this reading: version, client id and tid come first,
    // and the other pairs keep their order. A second tid or en is dropped, and so are a cid and a
    // version in the query.
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QByteArray>("form");

    // Not the dealer's template: split on "&", the first tid and en taken, cid never.
    QTest::newRow("no product keys")
        << QByteArray("&tid=G-1&en=e&ep.cd1=x&tid=G-EVIL&en=evil&cid=forged&v=1")
        << QByteArray("v=2&cid=cid-1&tid=G-1&en=e&ep.cd1=x");
    // All the keys are there and in order, but another one stands before the tid. The tid is still
    // found and moved to the front of the body, and ep.x follows it.
    QTest::newRow("tid not first")
        << QByteArray("&ep.x=1&tid=G-1&ep.ts_productname=P&ep.ts_productversion=1"
                      "&ep.ts_category=C&ep.ts_action=A&en=C")
        << QByteArray("v=2&cid=cid-1&tid=G-1&ep.x=1&ep.ts_productname=P&ep.ts_productversion=1"
                      "&ep.ts_category=C&ep.ts_action=A&en=C");
    // The event name has to repeat the category for the text to count as the dealer's. D does not
    // match C, so the pairs are taken as they stand and the name sent is D.
    QTest::newRow("event name other than the category")
        << QByteArray("&tid=G-1&ep.ts_productname=P&ep.ts_productversion=1&ep.ts_category=C"
                      "&ep.ts_action=A&en=D")
        << QByteArray("v=2&cid=cid-1&tid=G-1&ep.ts_productname=P&ep.ts_productversion=1"
                      "&ep.ts_category=C&ep.ts_action=A&en=D");
    QTest::newRow("keys out of order")
        << QByteArray("&tid=G-1&ep.ts_productversion=1&ep.ts_productname=P&ep.ts_category=C"
                      "&ep.ts_action=A&en=C")
        << QByteArray("v=2&cid=cid-1&tid=G-1&ep.ts_productversion=1&ep.ts_productname=P"
                      "&ep.ts_category=C&ep.ts_action=A&en=C");
    // Names come from the text as well and are encoded like values: the space becomes %20 and the
    // number sign %23.
    QTest::newRow("names encoded")
        << QByteArray("&ep.a b#=1&en=x y") << QByteArray("v=2&cid=cid-1&ep.a%20b%23=1&en=x%20y");
    // What the text lacks is not made up: the body has no tid and no event name.
    QTest::newRow("no tid, no en") << QByteArray("&ep.a=1") << QByteArray("v=2&cid=cid-1&ep.a=1");
    // The transport's former tests: the dealer's text unencoded, as a form.
    QTest::newRow("dealer-like query")
        << QByteArray("&tid=G-ABC&ep.ts_productname=Kiv&en=menu&ep.cd1=x")
        << QByteArray("v=2&cid=cid-1&tid=G-ABC&ep.ts_productname=Kiv&en=menu&ep.cd1=x");
    // The input is not decoded first. The percent sign of "b%2" is encoded as %25 and gives
    // "b%252".
    QTest::newRow("unencoded text")
        << QByteArray("&tid=G-1&ep.ts_label1=a b%2&ep.x=caf\xc3\xa9")
        << QByteArray("v=2&cid=cid-1&tid=G-1&ep.ts_label1=a%20b%252&ep.x=caf%C3%A9");
}

void tst_GaWire::fallbackReading()
{
    QFETCH(QByteArray, query);
    QFETCH(QByteArray, form);

    // Without this check a row could match the template and still give the expected body, and the
    // fallback would go untested.
    QVERIFY(!Ga4Query::parse(query).followsTemplate);
    QCOMPARE(HitEncoding::ga4FormBody(clientId, query), form);
}

void tst_GaWire::manyRepeatedKeys()
{
    // Labels that each hold "&en=" and a dimension with text before its first parameter: every
    // "&en=" is tried, and the dealer's reading is still found, at once.
    KivBag r = report();
    // Every label adds two more places where an event name could begin, 600 in all, and half of
    // them are followed by the category itself.
    for (int i = 0; i < 300; ++i)
        r.labels << QStringLiteral("x&en=C&en=");
    r.dimension = QStringLiteral("lead&en=Z&cd1=v");
    const Ga4Query parsed = Ga4Query::parse(KivGoogleDealer::ga4Query(r).toUtf8());
    QVERIFY(parsed.followsTemplate);
    // Four product values, 300 labels and the one dimension. The checks after it look at the last
    // label, index 303, and the dimension, where a name found too early or too late would show.
    QCOMPARE(parsed.parameters.size(), 4 + 300 + 1);
    QCOMPARE(parsed.parameters.at(4 + 299).second, QStringLiteral("x&en=C&en="));
    QCOMPARE(parsed.parameters.constLast().second, QStringLiteral("v"));
    QCOMPARE(parsed.ignored, QStringList{QStringLiteral("lead&en=Z")});

    // Thousands of pairs of action and category keys to try: read the fallback way, in bounds.
    QByteArray query = "&tid=G-1&ep.ts_productname=P&ep.ts_productversion=1";
    // Category and action keys that repeat 400 times, followed by 400 event names, leave 160000
    // ways to pair an action with a name. Each possible category begins with c and each name with
    // b, so none of them can fit.
    for (int i = 0; i < 400; ++i)
        query += "&ep.ts_category=c&ep.ts_action=a";
    for (int i = 0; i < 400; ++i)
        query += "&en=b";
    const Ga4Query many = Ga4Query::parse(query);
    QVERIFY(!many.followsTemplate);
    // The fallback takes the first event name, and here all of them are the same.
    QCOMPARE(many.eventName, QStringLiteral("b"));
}

// Supplies main and runs all the slots above without needing a display.
QTEST_GUILESS_MAIN(tst_GaWire)
#include "tst_gawire.moc"
