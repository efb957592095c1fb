// When the outbox must make room for an entry.
#include "outboxlimits.h"

#include <QTest>

using namespace Ambervane;

class tst_OutboxLimits : public QObject
{
    Q_OBJECT

private slots:
    void needsRoom_data();
    void needsRoom();
};

void tst_OutboxLimits::needsRoom_data()
{
    QTest::addColumn<qint64>("maxEntries");
    QTest::addColumn<qint64>("maxBytes");
    QTest::addColumn<qint64>("entries");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<qint64>("incoming");
    QTest::addColumn<bool>("needed");

    const qint64 mib = 1024 * 1024;
    QTest::newRow("empty") << qint64(10000) << 16 * mib << qint64(0) << qint64(0) << mib << false;
    QTest::newRow("one place left")
        << qint64(10000) << 16 * mib << qint64(9999) << qint64(100) << qint64(10) << false;
    QTest::newRow("full by count")
        << qint64(10000) << 16 * mib << qint64(10000) << qint64(100) << qint64(10) << true;
    QTest::newRow("bytes just fit")
        << qint64(10000) << 16 * mib << qint64(5) << 15 * mib << mib << false;
    QTest::newRow("one byte too many")
        << qint64(10000) << 16 * mib << qint64(5) << 15 * mib + 1 << mib << true;
    QTest::newRow("nothing left to evict")
        << qint64(1) << mib << qint64(0) << qint64(0) << mib << false;
    QTest::newRow("entry too big for the rest")
        << qint64(3) << mib << qint64(1) << qint64(10) << mib << true;
}

void tst_OutboxLimits::needsRoom()
{
    QFETCH(qint64, maxEntries);
    QFETCH(qint64, maxBytes);
    QFETCH(qint64, entries);
    QFETCH(qint64, bytes);
    QFETCH(qint64, incoming);
    QFETCH(bool, needed);
    OutboxLimits limits;
    limits.maxEntries = maxEntries;
    limits.maxBytes = maxBytes;
    QCOMPARE(limits.needsRoom(entries, bytes, incoming), needed);
}

QTEST_GUILESS_MAIN(tst_OutboxLimits)
#include "tst_outboxlimits.moc"
