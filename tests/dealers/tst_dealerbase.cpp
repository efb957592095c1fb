#include "exportobj.h"
#include "kivdealer.h"
#include "testtransport.h"

#include <QElapsedTimer>
#include <QtTest>

#include <thread>

namespace {

// Records what each send saw, and makes one transport call so that sends can be blocked.
class RecordingDealer : public Kivdealer
{
public:
    struct Seen
    {
        bool sync;
        QString category;
        Qt::HANDLE thread;
    };

    QList<Seen> seen() const
    {
        QMutexLocker locker(&seenLock);
        return seenList;
    }

protected:
    void send(bool sync) override
    {
        {
            QMutexLocker locker(&seenLock);
            seenList.append({sync, record(sync).category, QThread::currentThreadId()});
        }
        const std::lock_guard<std::mutex> locker(transportLock);
        if (ExportObj *transport = transportObject())
            transport->sendReportJson(record(sync).category.toUtf8().constData());
    }

private:
    mutable QMutex seenLock;
    QList<Seen> seenList;
};

KivBag report(const QString &category)
{
    KivBag r;
    r.category = category;
    return r;
}

void post(Kivdealer *dealer, const KivBag &record)
{
    QMetaObject::invokeMethod(dealer, "setData", Qt::AutoConnection, Q_ARG(KivBag, record));
}

} // namespace

class tst_DealerBase : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { qRegisterMetaType<KivBag>("KivBag"); }
    void init() { TestTransport::reset(); }

    void metaObject();
    void queuedRunsOnWorkerInOrder();
    void syncRunsOnCallerAndKeepsItsSlot();
    void stopBeforeEnable();
    void stopDropsWaitingPosts();
    void stopTerminatesBlockedSend();
    void transportLifetime_data();
    void transportLifetime();
};

void tst_DealerBase::metaObject()
{
    const QMetaObject &meta = Kivdealer::staticMetaObject;
    QCOMPARE(meta.className(), "Kivdealer");
    QCOMPARE(meta.methodCount() - meta.methodOffset(), 2);
    QCOMPARE(meta.method(meta.methodOffset()).methodSignature(), QByteArray("setData(KivBag)"));
    QCOMPARE(meta.method(meta.methodOffset() + 1).methodSignature(),
             QByteArray("setTrackId(QString)"));
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i)
        QCOMPARE(meta.method(i).methodType(), QMetaMethod::Method);
}

void tst_DealerBase::queuedRunsOnWorkerInOrder()
{
    RecordingDealer dealer;
    dealer.enableThread();
    QElapsedTimer posting;
    posting.start();
    for (int i = 0; i < 50; ++i)
        post(&dealer, report(QString::number(i)));
    QTRY_COMPARE(dealer.seen().size(), 50);
    dealer.stopThread();

    const QList<RecordingDealer::Seen> seen = dealer.seen();
    for (int i = 0; i < 50; ++i) {
        QCOMPARE(seen.at(i).category, QString::number(i));
        QVERIFY(!seen.at(i).sync);
        QVERIFY(seen.at(i).thread != QThread::currentThreadId());
        QCOMPARE(seen.at(i).thread, seen.at(0).thread);
    }
}

void tst_DealerBase::syncRunsOnCallerAndKeepsItsSlot()
{
    // The queued send is held inside the transport while the synchronous one runs: neither
    // report overwrites the other.
    TestTransport::setBlocking("sendReportJson", true);
    RecordingDealer dealer;
    dealer.enableThread();
    post(&dealer, report("queued"));
    QVERIFY(TestTransport::waitUntilBlocked(1, 5000));

    TestTransport::setBlocking("sendReportJson", false);
    // Blocks on the dealer's lock until the queued send is let go from another thread.
    std::thread releaser([] {
        QThread::msleep(50);
        TestTransport::releaseBlocked();
    });
    dealer.setSyncData(report("sync"));
    releaser.join();

    // setSyncData has returned, so its send has finished on this thread.
    const QList<RecordingDealer::Seen> seen = dealer.seen();
    QCOMPARE(seen.size(), 2);
    QCOMPARE(seen.at(1).category, QString("sync"));
    QVERIFY(seen.at(1).sync);
    QCOMPARE(seen.at(1).thread, QThread::currentThreadId());
    QCOMPARE(seen.at(0).category, QString("queued"));
    QVERIFY(!seen.at(0).sync);

    const QList<TestTransport::Call> calls = TestTransport::calls();
    QCOMPARE(calls.size(), 2);
    QCOMPARE(calls.at(0).args.value(0), QByteArray("queued"));
    QCOMPARE(calls.at(1).args.value(0), QByteArray("sync"));
    dealer.stopThread();
}

void tst_DealerBase::stopBeforeEnable()
{
    RecordingDealer dealer;
    QElapsedTimer timer;
    timer.start();
    dealer.stopThread();
    dealer.stopThread();
    QVERIFY(timer.elapsed() < 1000);
    // Still usable on the constructing thread.
    dealer.setData(report("after"));
    QCOMPARE(dealer.seen().size(), 1);
}

void tst_DealerBase::stopDropsWaitingPosts()
{
    TestTransport::setBlocking("sendReportJson", true);
    RecordingDealer dealer;
    dealer.enableThread();
    post(&dealer, report("first"));
    QVERIFY(TestTransport::waitUntilBlocked(1, 5000));
    post(&dealer, report("waiting"));

    std::thread releaser([] {
        QThread::msleep(100);
        TestTransport::releaseBlocked();
    });
    dealer.stopThread();
    releaser.join();

    // The worker finished the send it was in; the post behind it never ran.
    QCOMPARE(dealer.seen().size(), 1);
    QCOMPARE(TestTransport::calls().size(), 1);
    // A second stop finds nothing to stop.
    QElapsedTimer timer;
    timer.start();
    dealer.stopThread();
    QVERIFY(timer.elapsed() < 1000);
}

void tst_DealerBase::stopTerminatesBlockedSend()
{
    TestTransport::setBlocking("sendReportJson", true);
    auto *dealer = new RecordingDealer;
    dealer->enableThread();
    post(dealer, report("stuck"));
    QVERIFY(TestTransport::waitUntilBlocked(1, 5000));

    QElapsedTimer timer;
    timer.start();
    dealer->stopThread();
    const qint64 elapsed = timer.elapsed();
    QVERIFY2(elapsed >= 1900 && elapsed < 10000, qPrintable(QString::number(elapsed)));
    QCOMPARE(TestTransport::blockedCount(), 0);

    // The process lives on, and the dealer can still be released.
    delete dealer;
    QCOMPARE(TestTransport::destroyedCount(), 1);
    QVERIFY(TestTransport::faults().isEmpty());
}

void tst_DealerBase::transportLifetime_data()
{
    QTest::addColumn<int>("refusedCreates");
    QTest::addColumn<bool>("sync");
    QTest::addColumn<int>("expectedRequests");
    QTest::newRow("object at construction") << 0 << false << 1;
    QTest::newRow("null at construction, queued") << 1 << false << 2;
    QTest::newRow("null at construction, sync") << 1 << true << 2;
    QTest::newRow("null twice") << 2 << false << 3;
}

void tst_DealerBase::transportLifetime()
{
    QFETCH(int, refusedCreates);
    QFETCH(bool, sync);
    QFETCH(int, expectedRequests);
    TestTransport::failNextCreates(refusedCreates);
    {
        RecordingDealer dealer;
        dealer.enableThread();
        // The construction used up the first refusal; each send before the delivered one
        // asks once more and is dropped.
        const int dropped = qMax(0, refusedCreates - 1);
        for (int i = 0; i < dropped; ++i) {
            if (sync)
                dealer.setSyncData(report("r"));
            else
                post(&dealer, report("r"));
        }
        QTRY_COMPARE(dealer.seen().size(), dropped);
        dealer.setSyncData(report("delivered"));
        dealer.stopThread();
        QCOMPARE(TestTransport::calls().size(), 1);
    }
    QCOMPARE(TestTransport::createRequests(), expectedRequests);
    QCOMPARE(TestTransport::createdCount(), 1);
    QCOMPARE(TestTransport::destroyedCount(), 1);
    QVERIFY(TestTransport::balanced());
}

QTEST_GUILESS_MAIN(tst_DealerBase)
#include "tst_dealerbase.moc"
