// What the sender makes of an answer: delivered, tried again or rejected, when it tries again,
// how long an entry may wait, and which redirects it follows.
#include "deliveryrules.h"

#include <QTest>

using namespace Ambervane;

// Each slot calls one rule with plain values and compares its result, so no server, file or wait
// is involved. The clock and the jitter share are passed in as arguments too, which makes every
// expected delay an exact number. The rules share conventions: -1 ms means no usable Retry-After,
// and an empty target means the redirect is not followed.
class tst_DeliveryRules : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs the slots by name: it runs the one ending in _data first, then the other once
    // for each row. Renaming one of a pair breaks that link.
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
    void redirectTarget_data();
    void redirectTarget();
};

void tst_DeliveryRules::outcome_data()
{
    QTest::addColumn<int>("curlCode");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("outcome");

    // The column holds int, and Qt Test checks the type of each value streamed into a row, so the
    // enumerators are converted here and the curl codes in each row.
    const int delivered = DeliveryRules::Delivered;
    const int retry = DeliveryRules::Retry;
    const int rejected = DeliveryRules::Rejected;
    // With CURLE_OK the HTTP status decides. The rows sit on the edges of the ranges: 200 to 299
    // is delivered, 500 to 599 is retried, and 199 and 600 just outside are rejected.
    QTest::newRow("200") << int(CURLE_OK) << 200 << delivered;
    QTest::newRow("204") << int(CURLE_OK) << 204 << delivered;
    QTest::newRow("299") << int(CURLE_OK) << 299 << delivered;
    // 408 and 429 are the 4xx answers expected to be retried; 400, 401, 404 and 413 below are
    // final.
    QTest::newRow("408") << int(CURLE_OK) << 408 << retry;
    QTest::newRow("429") << int(CURLE_OK) << 429 << retry;
    QTest::newRow("500") << int(CURLE_OK) << 500 << retry;
    QTest::newRow("503") << int(CURLE_OK) << 503 << retry;
    QTest::newRow("599") << int(CURLE_OK) << 599 << retry;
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
    // Status 0 stands for no HTTP answer, so the curl code decides. Failures to connect or to
    // finish the exchange may pass and are retried; a URL that curl cannot use stays unusable, so
    // its entry is rejected.
    QTest::newRow("refused") << int(CURLE_COULDNT_CONNECT) << 0 << retry;
    QTest::newRow("unknown host") << int(CURLE_COULDNT_RESOLVE_HOST) << 0 << retry;
    QTest::newRow("timeout") << int(CURLE_OPERATION_TIMEDOUT) << 0 << retry;
    QTest::newRow("empty reply") << int(CURLE_GOT_NOTHING) << 0 << retry;
    QTest::newRow("cut off") << int(CURLE_RECV_ERROR) << 0 << retry;
    QTest::newRow("tls") << int(CURLE_SSL_CONNECT_ERROR) << 0 << retry;
    QTest::newRow("scheme other than http") << int(CURLE_UNSUPPORTED_PROTOCOL) << 0 << rejected;
    QTest::newRow("malformed url") << int(CURLE_URL_MALFORMAT) << 0 << rejected;
}

void tst_DeliveryRules::outcome()
{
    QFETCH(int, curlCode);
    QFETCH(int, status);
    QFETCH(int, outcome);
    QCOMPARE(int(DeliveryRules::outcome(CURLcode(curlCode), status)), outcome);
}

void tst_DeliveryRules::backoff_data()
{
    QTest::addColumn<int>("failures");
    QTest::addColumn<double>("unit");
    QTest::addColumn<qint64>("delayMs");

    // The ceiling doubles from 1 s up to 15 min; the delay is the unit's share of it.
    QTest::newRow("first failure, top") << 1 << 0.999999 << qint64(999);
    // The ceiling is 1000 ms * 2^(failures - 1), so one failure with unit 0.5 gives 500 ms.
    // Fractions are cut, not rounded: 0.999999 of 1000 is 999.
    QTest::newRow("first failure, half") << 1 << 0.5 << qint64(500);
    QTest::newRow("first failure, none") << 1 << 0.0 << qint64(0);
    QTest::newRow("second failure, top") << 2 << 0.999999 << qint64(1999);
    QTest::newRow("third failure, half") << 3 << 0.5 << qint64(2000);
    // Ten failures give a ceiling of 512000 ms, the last one below the cap. The eleventh would
    // give 1024000, so 900000 applies and half of it is 450000.
    QTest::newRow("tenth failure, half") << 10 << 0.5 << qint64(256000);
    QTest::newRow("eleventh failure, capped") << 11 << 0.5 << qint64(450000);
    // Doubling 999 times would overflow any integer type, so the cap has to hold for very large
    // counts as well.
    QTest::newRow("a thousand failures, capped") << 1000 << 0.999999 << qint64(899999);
    QTest::newRow("unit one") << 1 << 1.0 << qint64(1000);
    // A unit above 1 counts as 1: two failures give the full 2000 ms, not 14000.
    QTest::newRow("unit out of range") << 2 << 7.0 << qint64(2000);
    // A count of 0 is treated like 1, with a ceiling of 1000 ms.
    QTest::newRow("no failure counted yet") << 0 << 0.5 << qint64(500);
}

void tst_DeliveryRules::backoff()
{
    QFETCH(int, failures);
    QFETCH(double, unit);
    QFETCH(qint64, delayMs);
    QCOMPARE(DeliveryRules::backoffMs(failures, unit), delayMs);
}

void tst_DeliveryRules::retryAfter_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<qint64>("ms");

    // -1 says there is no usable value, which differs from 0, a server that allows a retry at
    // once.
    QTest::newRow("absent") << QByteArray() << qint64(-1);
    QTest::newRow("seconds") << QByteArray("2") << qint64(2000);
    QTest::newRow("seconds, spaces") << QByteArray(" 120 ") << qint64(120000);
    QTest::newRow("zero") << QByteArray("0") << qint64(0);
    QTest::newRow("beyond the longest wait") << QByteArray("86400") << qint64(900000);
    // Too many digits for 64 bits must still end at the cap of 900000 ms; taken as unreadable, it
    // would give -1 and lose the server's wish for a long wait.
    QTest::newRow("beyond any number") << QByteArray("99999999999999999999999") << qint64(900000);
    QTest::newRow("negative") << QByteArray("-5") << qint64(-1);
    QTest::newRow("fraction") << QByteArray("1.5") << qint64(-1);
    QTest::newRow("garbage") << QByteArray("soon") << qint64(-1);
    // The clock of these rows stands at 2024-03-01 12:00:00 UTC.
    QTest::newRow("http date ahead")
        << QByteArray("Fri, 01 Mar 2024 12:00:30 GMT") << qint64(30000);
    // A date already passed gives 0, not a negative delay that could be mistaken for the -1 of a
    // missing value.
    QTest::newRow("http date passed") << QByteArray("Fri, 01 Mar 2024 11:00:00 GMT") << qint64(0);
    QTest::newRow("http date, other zone")
        << QByteArray("Fri, 01 Mar 2024 13:01:00 +0100") << qint64(60000);
}

void tst_DeliveryRules::retryAfter()
{
    QFETCH(QByteArray, value);
    QFETCH(qint64, ms);
    // A fixed time keeps the date rows independent of the day the test runs. 13:01:00 +0100 is
    // 12:01:00 UTC, one minute after it, hence 60000 ms.
    const QDateTime now(QDate(2024, 3, 1), QTime(12, 0), Qt::UTC);
    QCOMPARE(DeliveryRules::retryAfterMs(value, now), ms);
}

void tst_DeliveryRules::retryDelay_data()
{
    QTest::addColumn<int>("failures");
    QTest::addColumn<qint64>("retryAfterMs");
    QTest::addColumn<double>("unit");
    QTest::addColumn<qint64>("delayMs");

    // The -1 from retryAfterMs selects the backoff: three failures give a ceiling of 4000 ms, and
    // a quarter of it is 1000.
    QTest::newRow("no Retry-After: backoff") << 3 << qint64(-1) << 0.25 << qint64(1000);
    QTest::newRow("Retry-After honoured, no jitter") << 1 << qint64(2000) << 0.1 << qint64(2000);
    // A given Retry-After replaces the backoff, which would be 0.9 * 16000 = 14400 ms here, but is
    // held between 1000 and 900000 ms. A server answering 0 therefore cannot cause a retry without
    // pause.
    QTest::newRow("Retry-After below the first wait") << 5 << qint64(0) << 0.9 << qint64(1000);
    QTest::newRow("Retry-After above the longest") << 1 << qint64(3600000) << 0.9 << qint64(900000);
}

void tst_DeliveryRules::retryDelay()
{
    QFETCH(int, failures);
    QFETCH(qint64, retryAfterMs);
    QFETCH(double, unit);
    QFETCH(qint64, delayMs);
    QCOMPARE(DeliveryRules::retryDelayMs(failures, retryAfterMs, unit), delayMs);
}

void tst_DeliveryRules::maxAge_data()
{
    QTest::addColumn<QByteArray>("operation");
    QTest::addColumn<qint64>("hours");

    QTest::newRow("GA3 event") << QByteArray("sendGa3Event") << qint64(72);
    QTest::newRow("GA4 hit") << QByteArray("sendGa4Hit") << qint64(72);
    QTest::newRow("report") << QByteArray("sendReportJson") << qint64(30 * 24);
    // An operation without a rule of its own gets the longer limit, so its entries are not dropped
    // early.
    QTest::newRow("unknown") << QByteArray("somethingLater") << qint64(30 * 24);
}

void tst_DeliveryRules::maxAge()
{
    QFETCH(QByteArray, operation);
    QFETCH(qint64, hours);
    // The product must be 64 bits wide, which the qint64 hours ensures: 720 hours are 2592000000
    // ms, more than a 32-bit int holds.
    QCOMPARE(DeliveryRules::maxAgeMs(operation), hours * 3600 * 1000);
}

void tst_DeliveryRules::redirectTarget_data()
{
    QTest::addColumn<QByteArray>("from");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<QByteArray>("target"); // empty: not followed

    const QByteArray from = "http://127.0.0.1:8470/report";
    QTest::newRow("307, same server, absolute")
        << from << 307 << QByteArray("http://127.0.0.1:8470/v2/report")
        << QByteArray("http://127.0.0.1:8470/v2/report");
    // A relative location is resolved against the address posted to: scheme, host and port stay,
    // path and query are replaced.
    QTest::newRow("308, same server, relative")
        << from << 308 << QByteArray("/v2/report?x=1")
        << QByteArray("http://127.0.0.1:8470/v2/report?x=1");
    // Scheme, host and port must all match the original address. This row and the next two change
    // one of them each.
    QTest::newRow("307, another host")
        << from << 307 << QByteArray("http://127.0.0.2:8470/report") << QByteArray();
    QTest::newRow("307, another port")
        << from << 307 << QByteArray("http://127.0.0.1:8471/report") << QByteArray();
    QTest::newRow("308, another scheme")
        << from << 308 << QByteArray("https://127.0.0.1:8470/report") << QByteArray();
    QTest::newRow("307, with a password")
        << from << 307 << QByteArray("http://user:pw@127.0.0.1:8470/report") << QByteArray();
    // Clients may turn a POST into a GET on 301 or 302, which would lose the body; 307 and 308
    // keep the method.
    QTest::newRow("302, same server: the method may change")
        << from << 302 << QByteArray("/v2/report") << QByteArray();
    QTest::newRow("301") << from << 301 << QByteArray("/v2/report") << QByteArray();
    QTest::newRow("307 without a location") << from << 307 << QByteArray() << QByteArray();
    QTest::newRow("200") << from << 200 << QByteArray("/v2/report") << QByteArray();
}

void tst_DeliveryRules::redirectTarget()
{
    QFETCH(QByteArray, from);
    QFETCH(int, status);
    QFETCH(QByteArray, location);
    QFETCH(QByteArray, target);
    QCOMPARE(DeliveryRules::redirectTarget(from, status, location), target);
}

QTEST_GUILESS_MAIN(tst_DeliveryRules)
#include "tst_deliveryrules.moc"
