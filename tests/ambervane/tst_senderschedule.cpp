// When the sender's thread wakes next: at once for a claim that is due, at a lane's retry or the
// end of its wait, at the next look for new lanes otherwise, with a retry within a minute after
// the look taking the look along.
#include "senderlane.h"
#include "senderschedule.h"
#include "sendertiming.h"

#include <QTest>

#include <memory>
#include <vector>

using namespace Ambervane;

namespace {

// What the rule reads of a lane.
struct LaneTimes
{
    int requestsOut = 0; // of mostRequests
    bool claimed = false; // entries claimed and not yet in flight
    qint64 retryAtUs = 0;
    qint64 scanAtUs = 0;
};

constexpr int mostRequests = 2;
constexpr qint64 periodUs = SenderTiming::idleRescanUs;
constexpr qint64 carriedUs = SenderTiming::lookCarriedUs;
constexpr qint64 nowUs = qint64(1000) * 1000 * 1000;
// A look for new lanes has just been made.
constexpr qint64 lookUs = nowUs + periodUs;

LaneTimes idleLane()
{
    LaneTimes lane;
    lane.scanAtUs = lookUs; // looked at again with every lane
    return lane;
}

LaneTimes onHold(qint64 retryAtUs, LaneTimes lane = idleLane())
{
    lane.retryAtUs = retryAtUs;
    return lane;
}

LaneTimes withRequestsOut(int requestsOut, LaneTimes lane)
{
    lane.requestsOut = requestsOut;
    return lane;
}

} // namespace

Q_DECLARE_METATYPE(std::vector<LaneTimes>)

class tst_SenderSchedule : public QObject
{
    Q_OBJECT

private slots:
    void wakeUp_data();
    void wakeUp();
};

void tst_SenderSchedule::wakeUp_data()
{
    QTest::addColumn<qint64>("lookAtUs");
    QTest::addColumn<std::vector<LaneTimes>>("lanes");
    // When the outbox may be written again for waiting outcomes; -1: none wait.
    QTest::addColumn<qint64>("settlementsAtUs");
    QTest::addColumn<qint64>("wakeAtUs");
    QTest::addColumn<long>("waitMs");

    const long periodMs = long(periodUs / 1000);
    LaneTimes due;
    due.claimed = true;
    const LaneTimes full = withRequestsOut(mostRequests, due);
    LaneTimes lingering = idleLane();
    lingering.scanAtUs = nowUs + 25 * 1000;
    LaneTimes looked = idleLane();
    looked.scanAtUs = 0; // a store named it
    const LaneTimes claimedOnHold = onHold(nowUs + 2000 * 1000, due);

    QTest::newRow("no lanes: the next look")
        << lookUs << std::vector<LaneTimes>{} << qint64(-1) << lookUs << periodMs;
    QTest::newRow("idle lanes: the next look")
        << lookUs << std::vector<LaneTimes>{idleLane(), idleLane()} << qint64(-1) << lookUs
        << periodMs;
    QTest::newRow("look overdue: at once")
        << nowUs - 1000 << std::vector<LaneTimes>{idleLane()} << qint64(-1) << nowUs - 1000 << 0L;
    QTest::newRow("look put off: a period at most")
        << nowUs + 3 * periodUs << std::vector<LaneTimes>{} << qint64(-1) << lookUs << periodMs;

    QTest::newRow("retry before the look")
        << lookUs << std::vector<LaneTimes>{onHold(nowUs + 1000 * 1000)} << qint64(-1)
        << nowUs + 1000 * 1000 << 1000L;
    QTest::newRow("retry soon after the look carries it")
        << lookUs << std::vector<LaneTimes>{onHold(lookUs + periodUs / 2)} << qint64(-1)
        << lookUs + periodUs / 2 << long((lookUs + periodUs / 2 - nowUs) / 1000);
    QTest::newRow("retry a period after the look carries it")
        << lookUs << std::vector<LaneTimes>{onHold(lookUs + periodUs)} << qint64(-1)
        << lookUs + periodUs << 2 * periodMs;
    QTest::newRow("retry a minute after the look carries it")
        << lookUs << std::vector<LaneTimes>{onHold(lookUs + carriedUs)} << qint64(-1)
        << lookUs + carriedUs << long((lookUs + carriedUs - nowUs) / 1000);
    QTest::newRow("retry further away: the look")
        << lookUs << std::vector<LaneTimes>{onHold(lookUs + carriedUs + 1)} << qint64(-1) << lookUs
        << periodMs;
    QTest::newRow("look carried a minute already: at once")
        << nowUs - carriedUs << std::vector<LaneTimes>{onHold(nowUs + 1000)} << qint64(-1)
        << nowUs - carriedUs << 0L;
    QTest::newRow("the earliest retry")
        << lookUs
        << std::vector<LaneTimes>{onHold(nowUs + 3000 * 1000), onHold(nowUs + 2000 * 1000)}
        << qint64(-1) << nowUs + 2000 * 1000 << 2000L;
    QTest::newRow("retry rounded up to the millisecond")
        << lookUs << std::vector<LaneTimes>{onHold(nowUs + 1500)} << qint64(-1) << nowUs + 1500
        << 2L;

    QTest::newRow("claim due: now")
        << lookUs << std::vector<LaneTimes>{idleLane(), due} << qint64(-1) << nowUs << 0L;
    QTest::newRow("claim on hold: its retry") << lookUs << std::vector<LaneTimes>{claimedOnHold}
                                              << qint64(-1) << nowUs + 2000 * 1000 << 2000L;
    QTest::newRow("full lane waits for its answers")
        << lookUs << std::vector<LaneTimes>{full} << qint64(-1) << lookUs << periodMs;
    QTest::newRow("full lane on hold waits for its answers")
        << lookUs << std::vector<LaneTimes>{onHold(nowUs + 1000, full)} << qint64(-1) << lookUs
        << periodMs;
    QTest::newRow("a lane with room for one more request")
        << lookUs << std::vector<LaneTimes>{withRequestsOut(mostRequests - 1, due)} << qint64(-1)
        << nowUs << 0L;

    QTest::newRow("lingering lane: the end of its wait")
        << lookUs << std::vector<LaneTimes>{lingering} << qint64(-1) << nowUs + 25 * 1000 << 25L;
    QTest::newRow("lane named by a store: now")
        << lookUs << std::vector<LaneTimes>{looked} << qint64(-1) << nowUs << 0L;

    QTest::newRow("outcomes waiting: now")
        << lookUs << std::vector<LaneTimes>{full} << qint64(0) << nowUs << 0L;
    QTest::newRow("outcomes after a failed write: the retry")
        << lookUs << std::vector<LaneTimes>{full} << nowUs + 1000 * 1000 << nowUs + 1000 * 1000
        << 1000L;
}

void tst_SenderSchedule::wakeUp()
{
    QFETCH(qint64, lookAtUs);
    QFETCH(std::vector<LaneTimes>, lanes);
    QFETCH(qint64, settlementsAtUs);
    QFETCH(qint64, wakeAtUs);
    QFETCH(long, waitMs);

    SenderSchedule schedule(nowUs, lookAtUs);
    for (const LaneTimes &times : lanes) {
        SenderLane lane({QByteArray("app"), QByteArray("operation"), QByteArray("https://a.test/")},
                        false, mostRequests);
        lane.unsettledRequests = times.requestsOut;
        if (times.claimed)
            lane.batch.emplace_back();
        lane.retryAtUs = times.retryAtUs;
        lane.scanAtUs = times.scanAtUs;
        schedule.add(lane);
    }
    if (settlementsAtUs >= 0)
        schedule.addSettlements(settlementsAtUs);
    QCOMPARE(schedule.atUs(), wakeAtUs);
    QCOMPARE(schedule.waitMs(), waitMs);
}

QTEST_APPLESS_MAIN(tst_SenderSchedule)
#include "tst_senderschedule.moc"
