/*
 * Feeds hand-made outbox snapshots to kivhost's outbox code and compares the texts, times and URLs
 * it derives from them; the tests create no outbox file and start no server. outbox() sets the
 * counters, and withError(), withBackoff() and waitingFor() take a snapshot by value and return it
 * changed, so the calls can be nested. The progress rows set a snapshot from the start of a wait
 * against one from now and put three questions to the same OutboxProgress. Points in time inside a
 * snapshot are in microseconds, while waits and back-offs are given in milliseconds. Only
 * statusLines() depends on time really passing.
 */
#include "outboxcommand.h"
#include "outboxprogress.h"
#include "outboxreport.h"
#include "waitstatus.h"

#include "sendersettings.h"
#include "transportsettings.h"

#include <QtTest>

namespace {

using Snapshot = OutboxReport::Snapshot;

// One second in microseconds, the unit of every value here whose name ends in Us.
constexpr qint64 second = 1000 * 1000;
// The wall clock of "now" in these rows, and of the wait's start.
constexpr qint64 startUs = 1700000000 * second;

// stored, delivered and rejected are running totals, while entries is what waits at the moment.
// The outbox's own clock is set to 500 s, far from startUs, so a back-off measured against the
// wrong clock would give a wildly wrong time.
Snapshot outbox(qint64 stored, qint64 delivered, qint64 rejected, qint64 entries)
{
    Snapshot snapshot;
    snapshot.exists = true;
    snapshot.readable = true;
    snapshot.totals.stored = stored;
    snapshot.totals.delivered = delivered;
    snapshot.totals.rejected = rejected;
    snapshot.totals.entries = entries;
    snapshot.outboxNowUs = 500 * second;
    return snapshot;
}

// atUs is a wall-clock time like startUs: whether the error belongs to the present wait is decided
// by comparing the two.
Snapshot withError(Snapshot snapshot, const QByteArray &error, qint64 atUs)
{
    snapshot.totals.lastError = error;
    snapshot.totals.lastErrorUs = atUs;
    return snapshot;
}

// The next attempt is set on the outbox's clock, not the wall clock. With 1800 ms it is
// 500,000,000 + 1,800,000 = 501,800,000 microseconds.
Snapshot withBackoff(Snapshot snapshot, qint64 inMs)
{
    snapshot.totals.nextAttemptUs = snapshot.outboxNowUs + inMs * 1000;
    return snapshot;
}

// Adds one pending row with a single URL that holds all its entries. The totals are left alone, so
// where the counts matter the caller has to give outbox() the same number, as the rows about the
// API secret do with 2.
Snapshot waitingFor(Snapshot snapshot, const QByteArray &operation, const QByteArray &url,
                    qint64 entries)
{
    Ambervane::Outbox::Pending row;
    row.operation = operation;
    row.entries = entries;
    row.urls.append({url, entries});
    snapshot.pending.append(row);
    return snapshot;
}

// Goes through SenderSettings::from(), so the secret reaches the sender the way configured
// settings do. An empty secret means that none is configured.
Ambervane::SenderSettings senderWith(const QByteArray &ga4Url, const QByteArray &secret)
{
    Ambervane::TransportSettings settings;
    settings.ga4Url = ga4Url;
    settings.ga4ApiSecret = secret;
    return Ambervane::SenderSettings::from(settings, "kivhost");
}

} // namespace

// Lets a Snapshot travel through QVariant, which the test data columns use. The macro has to stand
// outside any namespace.
Q_DECLARE_METATYPE(OutboxReport::Snapshot)

// What kivhost makes of the outbox: the reasons it gives, its status lines, when a wait goes
// on, which entries --drop means, and the lines of `kivhost outbox`.
class tst_HostOutbox : public QObject
{
    Q_OBJECT
private slots:
    void reasonOfAnError_data();
    void reasonOfAnError();
    void progress_data();
    void progress();
    void statusLines();
    void storedUrls_data();
    void storedUrls();
    void report_data();
    void report();
};

// Each error begins with the operation that failed. The reason leaves that out, since it is meant
// for a person waiting and not for a log.
void tst_HostOutbox::reasonOfAnError_data()
{
    QTest::addColumn<QByteArray>("error");
    QTest::addColumn<QString>("reason");

    QTest::newRow("rejected") << QByteArray("sendReportJson: HTTP 400") << "server answered 400";
    QTest::newRow("server error") << QByteArray("sendGa3Event: HTTP 503") << "server answered 503";
    // The remark in brackets is kept, because the number alone would not explain why a redirect
    // counts as a failure.
    QTest::newRow("redirect") << QByteArray("sendGa4Hit: HTTP 302 (a redirect, not followed)")
                              << "server answered 302 (a redirect, not followed)";
    // A refused connection and an unknown host name are two different errors that share one
    // reason.
    QTest::newRow("refused") << QByteArray("sendGa3Event: Couldn't connect to server")
                             << "the server could not be reached";
    QTest::newRow("no such host") << QByteArray("sendGa3Event: Couldn't resolve host name")
                                  << "the server could not be reached";
    QTest::newRow("timeout") << QByteArray("sendReportJson: Timeout was reached")
                             << "no answer in time (the request timed out)";
    // Only the core of the message is kept; the name of the setting and the protocol are dropped.
    QTest::newRow("no secret at the send")
        << QByteArray("sendGa4Hit: no API secret (ga4_api_secret) for the Measurement Protocol")
        << "no API secret";
    // An error without a wording of its own is passed on as it is, with just the operation
    // removed.
    QTest::newRow("anything else")
        << QByteArray("sendReportJson: SSL connect error") << "SSL connect error";
}

void tst_HostOutbox::reasonOfAnError()
{
    QFETCH(QByteArray, error);
    QFETCH(QString, reason);
    QCOMPARE(OutboxProgress::reasonOf(error), reason);
}

void tst_HostOutbox::progress_data()
{
    QTest::addColumn<Snapshot>("start");
    QTest::addColumn<Snapshot>("now");
    QTest::addColumn<QByteArray>("secret"); // of a Measurement Protocol URL configured
    QTest::addColumn<qint64>("waitedMs");
    QTest::addColumn<qint64>("leftMs");
    QTest::addColumn<QString>("status");
    QTest::addColumn<qint64>("chanceMs"); // nextChanceMs(leftMs)
    QTest::addColumn<QString>("failure");

    // Ten stored, seven delivered, one rejected, two waiting. The rows report differences from
    // here, except for the waiting entries, which are shown as they stand now.
    const Snapshot start = outbox(10, 7, 1, 2);
    const QByteArray refused = "sendGa3Event: Couldn't connect to server";
    const QByteArray mp = "http://127.0.0.1:9/mp/collect?measurement_id=G-1";

    // 13 - 10 gives 3 stored and 12 - 7 gives 5 delivered: the two entries that waited before the
    // start are counted as well. Nothing waits any more, so there is no further chance to wait for
    // (-1) and no failure text.
    QTest::newRow("all delivered")
        << start << outbox(13, 12, 1, 0) << QByteArray() << qint64(800) << qint64(9000)
        << "3 stored, 5 delivered, 0 rejected, 0 waiting" << qint64(-1) << QString();
    // 200 ms is still below the request timeout of 500 ms, so the status says nothing of a missing
    // answer. A chance of 0 means that an answer may come at any moment. The failure text, asked
    // for only when the wait is given up, names the time in any case and shows 200 ms as 1 s.
    QTest::newRow("in flight, an answer still possible")
        << start << outbox(13, 7, 1, 5) << QByteArray() << qint64(200) << qint64(9000)
        << "3 stored, 0 delivered, 0 rejected, 5 waiting" << qint64(0)
        << "5 entries still waiting: no answer within 1 s";
    // Past the request timeout the silence is reported, but the wait goes on. 3200 ms is shown as
    // 3 s, so seconds are not simply rounded up, although 200 ms is shown as 1 s.
    QTest::newRow("a server that never answers")
        << start << outbox(11, 7, 1, 3) << QByteArray() << qint64(3200) << qint64(6800)
        << "1 stored, 0 delivered, 0 rejected, 3 waiting; no answer within 3 s" << qint64(0)
        << "3 entries still waiting: no answer within 3 s";
    // The same outbox with no time left: the chance turns from 0 to -1, which ends the wait.
    QTest::newRow("timed out")
        << start << outbox(11, 7, 1, 3) << QByteArray() << qint64(10000) << qint64(0)
        << "1 stored, 0 delivered, 0 rejected, 3 waiting; no answer within 10 s" << qint64(-1)
        << "3 entries still waiting: no answer within 10 s";
    // The error came one second after the start, so it belongs to this wait and replaces the
    // remark about the missing answer. The next try in 1800 ms fits into the 8500 ms left and is
    // returned unrounded, while the text shows 2 s.
    QTest::newRow("server down, next try in the time left")
        << start << withBackoff(withError(outbox(11, 7, 1, 3), refused, startUs + second), 1800)
        << QByteArray() << qint64(1500) << qint64(8500)
        << "1 stored, 0 delivered, 0 rejected, 3 waiting; last error: sendGa3Event: Couldn't "
           "connect to server; next try in 2 s"
        << qint64(1800)
        << "3 entries still waiting: the server could not be reached (next try in 2 s)";
    // The next try in 9000 ms lies beyond the 8500 ms left, so waiting on is pointless and the
    // chance is -1. The text still tells when the try will come.
    QTest::newRow("server down, next try after the time left")
        << start << withBackoff(withError(outbox(11, 7, 1, 3), refused, startUs + second), 9000)
        << QByteArray() << qint64(1500) << qint64(8500)
        << "1 stored, 0 delivered, 0 rejected, 3 waiting; last error: sendGa3Event: Couldn't "
           "connect to server; next try in 9 s"
        << qint64(-1)
        << "3 entries still waiting: the server could not be reached (next try in 9 s)";
    // An error of a try before the wait began says nothing of this one.
    QTest::newRow("an old error")
        << start << withError(outbox(10, 7, 1, 2), refused, startUs - second) << QByteArray()
        << qint64(10000) << qint64(0)
        << "0 stored, 0 delivered, 0 rejected, 2 waiting; no answer within 10 s" << qint64(-1)
        << "2 entries still waiting: no answer within 10 s";
    // 3 - 1 gives 2 rejected. With nothing left waiting the status does not mention the error, but
    // the failure text uses it as the reason for the rejections.
    QTest::newRow("rejected") << start
                              << withError(outbox(13, 8, 3, 0), "sendReportJson: HTTP 400",
                                           startUs + 1)
                              << QByteArray() << qint64(300) << qint64(9700)
                              << "3 stored, 1 delivered, 2 rejected, 0 waiting" << qint64(-1)
                              << "2 entries rejected: server answered 400";
    // Rejected and waiting entries share one failure text and one reason. Here 2 - 1 gives a
    // single rejection, so the singular "entry" is checked too.
    QTest::newRow("one rejected, others waiting")
        << start
        << withBackoff(withError(outbox(13, 7, 2, 2), "sendGa3Event: HTTP 503", startUs + 1), 500)
        << QByteArray() << qint64(300) << qint64(9700)
        << "3 stored, 0 delivered, 1 rejected, 2 waiting; last error: sendGa3Event: HTTP 503; "
           "next try in 1 s"
        << qint64(500)
        << "1 entry rejected, 2 still waiting: server answered 503 (next try in 1 s)";
    // Measurement Protocol entries go only with the secret configured for their URL.
    QTest::newRow("no secret for what waits")
        << start << waitingFor(outbox(10, 7, 1, 2), "sendGa4Hit", mp, 2) << QByteArray()
        << qint64(100) << qint64(9900)
        << "0 stored, 0 delivered, 0 rejected, 2 waiting; no API secret for 2 entries" << qint64(-1)
        << "2 entries still waiting: no API secret";
    // The same entries with a secret configured behave like any others in flight: no remark in the
    // status, and a chance at once.
    QTest::newRow("a secret for what waits")
        << start << waitingFor(outbox(10, 7, 1, 2), "sendGa4Hit", mp, 2) << QByteArray("s3")
        << qint64(100) << qint64(9900) << "0 stored, 0 delivered, 0 rejected, 2 waiting"
        << qint64(0) << "2 entries still waiting: no answer within 1 s";
    // 4096 free bytes still count as full. The remark is added to both texts beside the usual
    // reason. The chance is -1 because no time is left in this row, not because of the disk.
    Snapshot full = outbox(10, 7, 1, 2);
    full.bytesFree = 4096;
    QTest::newRow("a full disk") << start << full << QByteArray() << qint64(100) << qint64(0)
                                 << "0 stored, 0 delivered, 0 rejected, 2 waiting; the disk is full"
                                 << qint64(-1)
                                 << "2 entries still waiting: no answer within 1 s; the disk is "
                                    "full";
    // Neither readable nor any counter is set. Status and failure must both give the problem
    // alone, without counts that were never read, and the wait must end although time is left.
    Snapshot unreadable;
    unreadable.exists = true;
    unreadable.problem = Ambervane::Outbox::Problem::Refused;
    QTest::newRow("unreadable")
        << start << unreadable << QByteArray() << qint64(100) << qint64(9900)
        << "the outbox cannot be read: not a private file of this user (a link, FIFO, folder, "
           "device or another user's file)"
        << qint64(-1)
        << "the outbox cannot be read: not a private file of this user (a link, FIFO, folder, "
           "device or another user's file)";
    // An outbox made during the wait counts from nothing.
    QTest::newRow("made meanwhile")
        << Snapshot() << outbox(3, 3, 0, 0) << QByteArray() << qint64(100) << qint64(9900)
        << "3 stored, 3 delivered, 0 rejected, 0 waiting" << qint64(-1) << QString();
}

void tst_HostOutbox::progress()
{
    QFETCH(Snapshot, start);
    QFETCH(Snapshot, now);
    QFETCH(QByteArray, secret);
    QFETCH(qint64, waitedMs);
    QFETCH(qint64, leftMs);
    QFETCH(QString, status);
    QFETCH(qint64, chanceMs);
    QFETCH(QString, failure);

    // The configured URL has no query, while the entries wait under the same URL with
    // ?measurement_id=G-1 added. The secret has to be found for them all the same.
    const Ambervane::SenderSettings sender = senderWith("http://127.0.0.1:9/mp/collect", secret);
    const OutboxProgress progress = OutboxProgress::between(start, startUs, now, sender);
    // The request timeout: before it, a wait without an answer is no news.
    QCOMPARE(progress.status(waitedMs, 500), status);
    // Zero or more is the time until something may change, and -1 says that waiting longer cannot
    // help.
    QCOMPARE(progress.nextChanceMs(leftMs), chanceMs);
    QCOMPARE(progress.failure(waitedMs), failure);
}

void tst_HostOutbox::statusLines()
{
    // Half a second in, then every second; a late line does not push the others back.
    QCOMPARE(WaitStatus::dueAtMs(0), qint64(500));
    QCOMPARE(WaitStatus::dueAtMs(1), qint64(1500));
    QCOMPARE(WaitStatus::dueAtMs(4), qint64(4500));

    QString text;
    QTextStream err(&text);
    WaitStatus status(err, "for the test");
    int made = 0;
    // Counts its own calls, which shows that the text is made only when a line is really due and
    // not on every tick.
    const auto line = [&made] {
        ++made;
        return QStringLiteral("2 waiting");
    };
    status.tick(line);
    QCOMPARE(made, 0);
    QCOMPARE(text, QString());
    // Past the first line's due time of 500 ms and well before the second at 1500 ms.
    QTest::qWait(600);
    QVERIFY(status.due());
    // The first call prints the line and moves the due time on to 1500 ms, so the second call,
    // right after it, does nothing.
    status.tick(line);
    status.tick(line);
    QCOMPARE(made, 1);
    // Some 600 ms have passed and are shown as 1 s.
    QCOMPARE(text, "waiting 1 s for the test: 2 waiting\n");
    QVERIFY(!status.due());
}

// The given URL may be written in either form, as shown or as stored, but the result is the stored
// form, since that is what identifies the entries.
void tst_HostOutbox::storedUrls_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QByteArrayList>("stored");

    const QByteArray mp = "https://www.google-analytics.com/mp/collect?measurement_id=G-1";
    const QByteArray own = "https://user:pw@collector.example/hit";
    // As `kivhost outbox` shows it: without the password.
    QTest::newRow("as shown") << "https://user@collector.example/hit" << QByteArrayList{own};
    QTest::newRow("as stored") << QString::fromLatin1(own) << QByteArrayList{own};
    QTest::newRow("Measurement Protocol") << QString::fromLatin1(mp) << QByteArrayList{mp};
    // An unknown URL gives an empty list and not the given text back.
    QTest::newRow("none") << "https://collector.example/other" << QByteArrayList{};
    // Never the empty URL, which would drop everything.
    QTest::newRow("empty") << QString() << QByteArrayList{};
}

void tst_HostOutbox::storedUrls()
{
    QFETCH(QString, given);
    QFETCH(QByteArrayList, stored);

    // The totals are all zero because only the pending rows matter for this lookup.
    Snapshot snapshot =
        waitingFor(outbox(0, 0, 0, 0), "sendGa4Hit",
                   "https://www.google-analytics.com/mp/collect?measurement_id=G-1", 2);
    snapshot = waitingFor(snapshot, "sendReportJson", "https://user:pw@collector.example/hit", 1);
    // The same URL waits under two operations. The rows expect it once, so repeated URLs have to
    // be merged.
    snapshot = waitingFor(snapshot, "sendGa3Event", "https://user:pw@collector.example/hit", 4);
    QCOMPARE(OutboxCommand::storedUrls(snapshot.pending, given), stored);
}

void tst_HostOutbox::report_data()
{
    QTest::addColumn<Snapshot>("snapshot");
    QTest::addColumn<QStringList>("lines"); // each must be in the report

    // Each counter has a value of its own, so two that were swapped in the report would be
    // noticed. The line breaks at both ends of the expected text pin down whole lines and their
    // order.
    Snapshot counted = outbox(30, 20, 2, 1);
    counted.totals.expired = 3;
    counted.totals.evicted = 4;
    counted.totals.orphaned = 5;
    counted.totals.dropped = 6;
    QTest::newRow("counts") << counted
                            << QStringList{"\ndelivered: 20\nrejected: 2\nexpired: 3\nevicted: "
                                           "4\norphaned: 5\ndropped: 6\n",
                                           "\nlast delivery error: none\n"};
    // 65 seconds before the report's "now" must read as 1 min 5 s, and a single damage as "1
    // time".
    Snapshot aside = outbox(1, 0, 0, 1);
    aside.totals.damaged = 1;
    aside.totals.damagedAside = "outbox.sqlite.corrupt-20240101";
    aside.totals.damagedUs = startUs - 65 * second;
    QTest::newRow("damaged, set aside")
        << aside
        << QStringList{"\ndamaged: set aside 1 time, last as outbox.sqlite.corrupt-20240101 (1 min "
                       "5 s ago)\n"};
    // With the disk full the report names the bytes left and says what follows from it, on an
    // indented line of its own.
    Snapshot full = outbox(1, 0, 0, 1);
    full.bytesFree = 10;
    QTest::newRow("a full disk")
        << full << QStringList{"\n  the disk is full: 10 bytes free; nothing more can be stored\n"};
    // The general reason comes from the problem, and the detail in problemText follows it in
    // brackets.
    Snapshot refused;
    refused.exists = true;
    refused.problem = Ambervane::Outbox::Problem::Unreadable;
    refused.problemText = "unable to open database file (14)";
    QTest::newRow("unreadable")
        << refused
        << QStringList{
               "\n  cannot be read: cannot be opened (unable to open database file (14))\n"};
}

void tst_HostOutbox::report()
{
    QFETCH(Snapshot, snapshot);
    QFETCH(QStringList, lines);

    // startUs serves as the present moment here, so the ages in the report are counted back from
    // it and do not depend on the real clock.
    const QString text = OutboxReport::text("/o/outbox.sqlite", snapshot, startUs);
    QVERIFY2(text.startsWith("outbox: /o/outbox.sqlite\n"), qPrintable(text));
    for (const QString &line : lines)
        QVERIFY2(text.contains(line), qPrintable(text));
}

QTEST_MAIN(tst_HostOutbox)
#include "tst_hostoutbox.moc"
