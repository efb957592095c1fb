// How the stand-in encodes the values of the requests it makes: percent-encoding and the GA3
// form.
#include "hitencoding.h"

#include <QTest>

using namespace Ambervane;

// Qt Test runs each slot once per row that the slot with the same name plus _data adds; the _data
// slots are not run as tests of their own. A new case therefore needs only a new row.
class tst_HitEncoding : public QObject
{
    Q_OBJECT

private slots:
    void percentEncode_data();
    void percentEncode();
    void ga3Body_data();
    void ga3Body();
};

void tst_HitEncoding::percentEncode_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("encoded");

    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("unreserved kept") << QByteArray("AZaz09-._~") << QByteArray("AZaz09-._~");
    QTest::newRow("space") << QByteArray("open file") << QByteArray("open%20file");
    QTest::newRow("separators") << QByteArray("a&b=c+d/e?f#g%h")
                                << QByteArray("a%26b%3Dc%2Bd%2Fe%3Ff%23g%25h");
    QTest::newRow("other reserved")
        << QByteArray("!*'();:@$,[]") << QByteArray("%21%2A%27%28%29%3B%3A%40%24%2C%5B%5D");
    // The length is given beside the literal, so these are three bytes. Codes below 0x10 keep
    // their leading zero: the newline, 0x0A, becomes %0A and not %A.
    QTest::newRow("controls") << QByteArray("\n\t\r", 3) << QByteArray("%0A%09%0D");
    // Each byte is escaped on its own, not each character: three characters are seven bytes here
    // and come out as seven escapes, 21 characters long.
    QTest::newRow("utf-8 bytes, upper-case hex")
        << QByteArray("\xc3\xa9\xe2\x82\xac\xc3\xbf") << QByteArray("%C3%A9%E2%82%AC%C3%BF");
    QTest::newRow("quotes and backslash") << QByteArray("\"x\\y\"") << QByteArray("%22x%5Cy%22");
}

void tst_HitEncoding::percentEncode()
{
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, encoded);
    QCOMPARE(HitEncoding::percentEncode(value), encoded);
}

void tst_HitEncoding::ga3Body_data()
{
    QTest::addColumn<QByteArray>("clientId");
    QTest::addColumn<QByteArrayList>("event");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("plain")
        << QByteArray("0b7f3d2e-1c4a-4f3e-9d2b-5a6c7e8f9a0b")
        << QByteArrayList{"UA-1234-5", "Kiv", "1.1.0", "menu", "open", "file", "&cd1=x"}
        << QByteArray("v=1&t=event&tid=UA-1234-5&cid=0b7f3d2e-1c4a-4f3e-9d2b-5a6c7e8f9a0b"
                      "&an=Kiv&av=1.1.0&ec=menu&ea=open&el=file&cd1=x");
    // The last item is already a piece of query text, so its & and = stay as separators while the
    // values between them are encoded: the space in "a b" becomes %20 and the closing % becomes
    // %25.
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
    // An empty value still writes its name and the equals sign, but an empty last item adds
    // nothing, so the body ends at "&el=".
    QTest::newRow("empty values kept as empty parameters")
        << QByteArray("c") << QByteArrayList{"", "", "", "", "", "", ""}
        << QByteArray("v=1&t=event&tid=&cid=c&an=&av=&ec=&ea=&el=");
}

void tst_HitEncoding::ga3Body()
{
    QFETCH(QByteArray, clientId);
    QFETCH(QByteArrayList, event);
    QFETCH(QByteArray, body);
    // QCOMPARE leaves the function on a mismatch, so a row with fewer than seven items never
    // reaches event[6].
    QCOMPARE(event.size(), 7);

    // The fields are filled by position, so the order of the items in a row has to follow the
    // order in which Ga3Event declares them.
    const HitEncoding::Ga3Event ga3{event[0], event[1], event[2], event[3],
                                    event[4], event[5], event[6]};
    QCOMPARE(HitEncoding::ga3Body(clientId, ga3), body);
}

QTEST_GUILESS_MAIN(tst_HitEncoding)
#include "tst_hitencoding.moc"
