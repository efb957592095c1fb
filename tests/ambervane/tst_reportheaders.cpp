// The time a report was made, as its header carries it to the own backend.
#include "reportheaders.h"

#include <QTest>

using namespace Ambervane;

class tst_ReportHeaders : public QObject
{
    Q_OBJECT

private slots:
    void madeAtValue_data();
    void madeAtValue();
};

void tst_ReportHeaders::madeAtValue_data()
{
    QTest::addColumn<qint64>("madeAtUs");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("the worked report")
        << qint64(1700000000123456) << QByteArray("2023-11-14T22:13:20.123Z");
    QTest::newRow("the epoch") << qint64(0) << QByteArray("1970-01-01T00:00:00.000Z");
    QTest::newRow("a leap day, last millisecond")
        << qint64(1709251199999000) << QByteArray("2024-02-29T23:59:59.999Z");
}

void tst_ReportHeaders::madeAtValue()
{
    QFETCH(qint64, madeAtUs);
    QFETCH(QByteArray, text);
    QCOMPARE(Ambervane::ReportHeaders::madeAtValue(madeAtUs), text);
}

QTEST_GUILESS_MAIN(tst_ReportHeaders)
#include "tst_reportheaders.moc"
