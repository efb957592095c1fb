#include "consentgate.h"
#include "exportobj.h"
#include "kivdealer.h"
#include "samplerecords.h"
#include "testtransport.h"

#include <QElapsedTimer>
#include <QPointer>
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

    QStringList seenCategories() const
    {
        QStringList categories;
        for (const Seen &report : seen())
            categories.append(report.category);
        return categories;
    }

    // Posted as the plugin posts: counted first.
    void admitAndPost(const QString &category)
    {
        QVERIFY(admit());
        QMetaObject::invokeMethod(this, "setData", Qt::AutoConnection,
                                  Q_ARG(KivBag, SampleRecords::event(category)));
    }

protected:
    void send(const KivBag &report, Path path) override
    {
        {
            QMutexLocker locker(&seenLock);
            seenList.append({path == Synchronous, report.category, QThread::currentThreadId()});
        }
        const std::lock_guard<TurnLock> locker(transportLock);
        if (ExportObj *transport = transportObject())
            transport->sendReportJson(report.category.toUtf8().constData());
    }

private:
    mutable QMutex seenLock;
    QList<Seen> seenList;
};

KivBag report(const QString &category)
{
    return SampleRecords::event(category);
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
    void stopDrainsWaitingPosts_data();
    void stopDrainsWaitingPosts();
    void stopDropsWhatIsLeftAtTheDrainDeadline();
    void stuckWorkerIsLeftToFinish();
    void waitingReportsAreBounded();
    void transportLifetime_data();
    void transportLifetime();
    void consentGateDecidesQueuedReports();
    void consentGateWithoutAWorker();
};

void tst_DealerBase::metaObject()
{
    const QMetaObject &meta = Kivdealer::staticMetaObject;
    QCOMPARE(meta.className(), "Kivdealer");
    // The plugin posts to both by name, across threads.
    for (const char *signature : {"setData(KivBag)", "setTrackId(QString)"}) {
        const int index = meta.indexOfMethod(signature);
        QVERIFY2(index >= meta.methodOffset(), signature);
        QCOMPARE(meta.method(index).methodType(), QMetaMethod::Method);
    }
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
    QVERIFY(dealer.stopThread());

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
    QVERIFY(dealer.stopThread());
}

void tst_DealerBase::stopBeforeEnable()
{
    RecordingDealer dealer;
    QElapsedTimer timer;
    timer.start();
    QVERIFY(dealer.stopThread());
    QVERIFY(dealer.stopThread());
    QVERIFY(timer.elapsed() < 1000);
    // Still usable on the constructing thread.
    dealer.setData(report("after"));
    QCOMPARE(dealer.seen().size(), 1);
}

void tst_DealerBase::stopDrainsWaitingPosts_data()
{
    QTest::addColumn<bool>("blockFirst");
    // The quit of an early stop used to reach a loop that had not started yet, which then
    // never ran.
    QTest::newRow("right after the start") << false;
    QTest::newRow("behind a send in the transport") << true;
}

void tst_DealerBase::stopDrainsWaitingPosts()
{
    QFETCH(bool, blockFirst);
    TestTransport::setBlocking("sendReportJson", blockFirst);
    RecordingDealer dealer;
    dealer.enableThread();
    post(&dealer, report("first"));
    if (blockFirst)
        QVERIFY(TestTransport::waitUntilBlocked(1, 5000));
    for (int i = 0; i < 20; ++i)
        post(&dealer, report(QString::number(i)));

    std::thread releaser([] {
        QThread::msleep(100);
        TestTransport::setBlocking("sendReportJson", false);
        TestTransport::releaseBlocked();
    });
    QVERIFY(dealer.stopThread());
    releaser.join();

    // Everything posted before the stop was carried out, in order.
    QCOMPARE(dealer.seen().size(), 21);
    QCOMPARE(dealer.seen().last().category, QString("19"));
    QCOMPARE(TestTransport::calls().size(), 21);
    QCOMPARE(dealer.droppedReports(), quint64(0));
    // A second stop finds nothing to stop.
    QElapsedTimer timer;
    timer.start();
    QVERIFY(dealer.stopThread());
    QVERIFY(timer.elapsed() < 1000);
}

void tst_DealerBase::stopDropsWhatIsLeftAtTheDrainDeadline()
{
    // 10 ms a call: far more waits than the drain deadline lets through.
    TestTransport::setResultHook([](const TestTransport::Call &) {
        QThread::msleep(10);
        return 0;
    });
    RecordingDealer dealer;
    dealer.enableThread();
    const int posted = 1000;
    for (int i = 0; i < posted; ++i)
        post(&dealer, report(QString::number(i)));

    QElapsedTimer timer;
    timer.start();
    QVERIFY(dealer.stopThread());
    const qint64 elapsed = timer.elapsed();
    QVERIFY2(elapsed < Kivdealer::stopTimeoutMs, qPrintable(QString::number(elapsed)));

    // Carried out up to the deadline, the rest dropped unsent and counted.
    const int sent = dealer.seen().size();
    QVERIFY2(sent > 0 && sent < posted, qPrintable(QString::number(sent)));
    QCOMPARE(TestTransport::calls().size(), sent);
    QCOMPARE(int(dealer.droppedReports()), posted - sent);
    TestTransport::setResultHook({});
}

void tst_DealerBase::stuckWorkerIsLeftToFinish()
{
    TestTransport::setBlocking("sendReportJson", true);
    auto *dealer = new RecordingDealer;
    dealer->enableThread();
    const QPointer<QThread> worker = dealer->QObject::thread();
    post(dealer, report("stuck"));
    QVERIFY(TestTransport::waitUntilBlocked(1, 5000));
    post(dealer, report("behind"));

    QElapsedTimer timer;
    timer.start();
    // Never terminated: the worker is left inside its call, and the dealer is its own now.
    QVERIFY(!dealer->stopThread());
    const qint64 elapsed = timer.elapsed();
    QVERIFY2(elapsed >= Kivdealer::waitTimeoutMs - 100 && elapsed < Kivdealer::stopTimeoutMs,
             qPrintable(QString::number(elapsed)));
    QCOMPARE(TestTransport::blockedCount(), 1);
    QCOMPARE(TestTransport::destroyedCount(), 0);

    // Once the call returns, what waited behind it is dropped unsent, and the dealer, its
    // transport object and its thread object are released, each once.
    TestTransport::setBlocking("sendReportJson", false);
    TestTransport::releaseBlocked();
    QTRY_COMPARE(TestTransport::destroyedCount(), 1);
    QTRY_VERIFY(worker.isNull());
    QCOMPARE(TestTransport::calls().size(), 1);
    QVERIFY(TestTransport::balanced());
    QVERIFY(TestTransport::faults().isEmpty());
}

void tst_DealerBase::waitingReportsAreBounded()
{
    TestTransport::setBlocking("sendReportJson", true);
    RecordingDealer dealer;
    dealer.enableThread();
    const int extra = 5;
    int admitted = 0;
    for (int i = 0; i < Kivdealer::waitingLimit + extra; ++i) {
        if (!dealer.admit())
            continue;
        ++admitted;
        post(&dealer, report(QString::number(i)));
        // The first one is held inside the transport, and still counts as waiting.
        if (i == 0)
            QVERIFY(TestTransport::waitUntilBlocked(1, 5000));
    }
    QCOMPARE(admitted, Kivdealer::waitingLimit);
    QCOMPARE(dealer.droppedReports(), quint64(extra));

    TestTransport::setBlocking("sendReportJson", false);
    TestTransport::releaseBlocked();
    QTRY_COMPARE(dealer.seen().size(), Kivdealer::waitingLimit);
    // Room again once they have gone.
    QVERIFY(dealer.admit());
    post(&dealer, report("later"));
    QTRY_COMPARE(dealer.seen().size(), Kivdealer::waitingLimit + 1);
    QVERIFY(dealer.stopThread());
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
        QVERIFY(dealer.stopThread());
        QCOMPARE(TestTransport::calls().size(), 1);
    }
    QCOMPARE(TestTransport::createRequests(), expectedRequests);
    QCOMPARE(TestTransport::createdCount(), 1);
    QCOMPARE(TestTransport::destroyedCount(), 1);
    QVERIFY(TestTransport::balanced());
}

void tst_DealerBase::consentGateDecidesQueuedReports()
{
    const auto gate = std::make_shared<KivConsentGate>();
    TestTransport::setBlocking("sendReportJson", true);
    RecordingDealer dealer;
    dealer.setConsentGate(gate);
    dealer.enableThread();
    dealer.admitAndPost("inside");
    QVERIFY(TestTransport::waitUntilBlocked(1, 5000));
    for (int i = 0; i < 5; ++i)
        dealer.admitAndPost(QString::number(i));
    // Revoked and granted again before their turn: they were posted before the revocation.
    // The report posted after it goes.
    gate->choose(KivConsent::Denied);
    gate->choose(KivConsent::Granted);
    dealer.admitAndPost("after");
    TestTransport::setBlocking("sendReportJson", false);
    TestTransport::releaseBlocked();
    QVERIFY(dealer.waitForMark(dealer.markQueue(), QDeadlineTimer(5000)));
    QCOMPARE(dealer.seenCategories(), (QStringList{"inside", "after"}));
    QCOMPARE(dealer.droppedReports(), quint64(5));

    // Neither denied nor not asked yet lets a report go.
    for (const KivConsent consent : {KivConsent::Denied, KivConsent::Unknown}) {
        gate->choose(consent);
        dealer.admitAndPost("not granted");
    }
    QVERIFY(dealer.waitForMark(dealer.markQueue(), QDeadlineTimer(5000)));
    QCOMPARE(dealer.seenCategories().size(), 2);
    QCOMPARE(dealer.droppedReports(), quint64(7));
    QVERIFY(dealer.stopThread());
}

void tst_DealerBase::consentGateWithoutAWorker()
{
    // Its reports are carried out as they are posted: none was waiting at a revocation.
    const auto gate = std::make_shared<KivConsentGate>();
    RecordingDealer dealer;
    dealer.setConsentGate(gate);
    gate->choose(KivConsent::Denied);
    dealer.admitAndPost("denied");
    gate->choose(KivConsent::Granted);
    dealer.admitAndPost("granted again");
    QCOMPARE(dealer.seenCategories(), QStringList{"granted again"});
    QCOMPARE(dealer.droppedReports(), quint64(1));
}

QTEST_GUILESS_MAIN(tst_DealerBase)
#include "tst_dealerbase.moc"
