/*
 * Checks KivBag as a value and as a Qt meta-type. A default record is tested for empty fields, the
 * type's registration for a stable id, and a full record is posted to an object living on a second
 * thread. The posting test ties the rest together: the record is queued by type name, copied into
 * the event, taken on the worker thread and then compared field by field with what was sent.
 */
#include "kivinterface.h"
#include "kivqtcompat.h"
#include "samplerecords.h"

#include <QtTest>

namespace {

// Compares member by member, so a field added to KivBag has to be added here too, or its loss on
// the way between threads goes unnoticed.
bool sameFields(const KivBag &a, const KivBag &b)
{
    return a.ga3Tid == b.ga3Tid && a.ga4Tid == b.ga4Tid && a.productName == b.productName
        && a.productVersion == b.productVersion && a.eventType == b.eventType && a.pid == b.pid
        && a.account == b.account && a.isLogin == b.isLogin && a.isVip == b.isVip
        && a.category == b.category && a.action == b.action && a.labels == b.labels
        && a.dimension == b.dimension && a.keyPoint == b.keyPoint && a.funcStep == b.funcStep
        && a.coreFuncName == b.coreFuncName;
}

// Receives records on a thread of its own.
class Receiver : public QObject
{
    Q_OBJECT
public:
    // Q_INVOKABLE lets invokeMethod() find this by the name "take"; the parameter's type name must
    // match the one given to Q_ARG.
    Q_INVOKABLE void take(KivBag record)
    {
        QMutexLocker locker(&lock);
        // Both lists grow under one lock, so once count() returns 1 the thread entry is there as
        // well.
        received.append(record);
        threads.append(QThread::currentThread());
    }

    int count()
    {
        QMutexLocker locker(&lock);
        return received.size();
    }

    QMutex lock;
    QList<KivBag> received;
    QList<QThread *> threads;
};

} // namespace

class tst_KivBag : public QObject
{
    Q_OBJECT
private slots:
    void defaults();
    void registration();
    void postedAcrossThreads_data();
    void postedAcrossThreads();
};

void tst_KivBag::defaults()
{
    const KivBag r;
    for (const QString *text :
         {&r.ga3Tid, &r.ga4Tid, &r.productName, &r.productVersion, &r.eventType, &r.pid, &r.account,
          &r.category, &r.action, &r.dimension, &r.keyPoint, &r.coreFuncName})
        QVERIFY(text->isEmpty());
    QVERIFY(r.labels.isEmpty());
    QCOMPARE(r.isLogin, false);
    QCOMPARE(r.isVip, false);
    QCOMPARE(r.funcStep, 0);
}

void tst_KivBag::registration()
{
    const int id = qRegisterMetaType<KivBag>("KivBag");
    QCOMPARE(KivQtCompat::metaTypeId("KivBag"), id);
    QCOMPARE(qRegisterMetaType<KivBag>("KivBag"), id);
    // Not declared movable: Qt copies it with its copy constructor.
    QVERIFY(!KivQtCompat::metaTypeRelocatable(id));
}

void tst_KivBag::postedAcrossThreads_data()
{
    QTest::addColumn<int>("funcStep");
    QTest::newRow("negative step") << -7;
    QTest::newRow("zero step") << 0;
    QTest::newRow("largest step") << std::numeric_limits<int>::max();
}

void tst_KivBag::postedAcrossThreads()
{
    QFETCH(int, funcStep);
    // A queued call looks the argument's type up by name. Registering again here yields the same
    // id and lets this test run alone.
    qRegisterMetaType<KivBag>("KivBag");
    QThread worker;
    Receiver receiver;
    // AutoConnection compares the receiver's thread with the caller's. Without this move, take()
    // would run directly on the test's thread and nothing would be queued.
    receiver.moveToThread(&worker);
    worker.start();

    KivBag record = SampleRecords::full();
    record.funcStep = funcStep;
    QVERIFY(
        QMetaObject::invokeMethod(&receiver, "take", Qt::AutoConnection, Q_ARG(KivBag, record)));
    // The event carries its own copy: changing the record now changes nothing that arrives,
    // not even in the labels the two copies shared.
    const KivBag expected = record;
    record.labels.clear();
    record.category = "changed after posting";

    QTRY_COMPARE(receiver.count(), 1);
    // Once the worker has ended, the lists can be read without the lock.
    worker.quit();
    worker.wait();
    QVERIFY(sameFields(receiver.received.at(0), expected));
    QCOMPARE(receiver.received.at(0).labels, SampleRecords::full().labels);
    QCOMPARE(receiver.threads.at(0), &worker);
}

QTEST_GUILESS_MAIN(tst_KivBag)
#include "tst_kivbag.moc"
