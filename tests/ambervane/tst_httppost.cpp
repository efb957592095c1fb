// What a request posted at once answers the dealer, from libcurl's code and the HTTP status.
#include "httppost.h"
#include "resultcode.h"

#include <QTest>

using namespace Ambervane;

class tst_HttpPost : public QObject
{
    Q_OBJECT

private slots:
    void resultCode_data();
    void resultCode();
};

// The enum values travel as plain ints, a type the test table and its failure messages handle
// without any registration.
void tst_HttpPost::resultCode_data()
{
    QTest::addColumn<int>("curlCode");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("result");

    QTest::newRow("200") << int(CURLE_OK) << 200 << int(Ok);
    QTest::newRow("204") << int(CURLE_OK) << 204 << int(Ok);
    QTest::newRow("299") << int(CURLE_OK) << 299 << int(Ok);
    // 199 and 300 stand just outside the accepted range, as 200 and 299 stand at its two ends.
    QTest::newRow("199") << int(CURLE_OK) << 199 << int(HttpError);
    QTest::newRow("300") << int(CURLE_OK) << 300 << int(HttpError);
    QTest::newRow("404") << int(CURLE_OK) << 404 << int(HttpError);
    QTest::newRow("500") << int(CURLE_OK) << 500 << int(HttpError);
    // Rows where the transfer itself failed carry status 0, since no response gave one; the result
    // then comes from libcurl's code alone.
    QTest::newRow("refused") << int(CURLE_COULDNT_CONNECT) << 0 << int(ConnectFailed);
    QTest::newRow("unknown host") << int(CURLE_COULDNT_RESOLVE_HOST) << 0 << int(ConnectFailed);
    QTest::newRow("unknown proxy") << int(CURLE_COULDNT_RESOLVE_PROXY) << 0 << int(ConnectFailed);
    QTest::newRow("timeout") << int(CURLE_OPERATION_TIMEDOUT) << 0 << int(TimedOut);
    QTest::newRow("empty reply") << int(CURLE_GOT_NOTHING) << 0 << int(TransferFailed);
    QTest::newRow("receive error") << int(CURLE_RECV_ERROR) << 0 << int(TransferFailed);
    QTest::newRow("tls") << int(CURLE_SSL_CONNECT_ERROR) << 0 << int(TransferFailed);
    // libcurl's code is judged before the status: a 200 that had arrived before the timeout does
    // not turn the result into Ok.
    QTest::newRow("timeout with a status") << int(CURLE_OPERATION_TIMEDOUT) << 200 << int(TimedOut);
}

void tst_HttpPost::resultCode()
{
    QFETCH(int, curlCode);
    QFETCH(int, status);
    QFETCH(int, result);
    // Both sides are compared as int, to match the type of the column.
    QCOMPARE(int(HttpPost::resultCode(CURLcode(curlCode), status)), result);
}

QTEST_GUILESS_MAIN(tst_HttpPost)
#include "tst_httppost.moc"
