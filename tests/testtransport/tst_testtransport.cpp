/*
 * Tests the recording transport itself, since other tests can rely on its records only if these
 * hold. Each test scripts TestTransport, drives objects from CreateExportObj() or the owning
 * ExportObjPtr, and compares the recorded calls, events and faults with what was done. Tests of
 * blocking and of concurrency send from Worker threads while the main thread watches. All of them
 * share the transport's one global state, so it is reset before and after every test.
 */
#include "exportobjptr.h"
#include "testtransport.h"

#include <QtTest>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace {

// Runs one job on its own thread. A plain run() override keeps std::future and other
// noexcept frames off the stack, so terminate() can unwind it.
class Worker : public QThread
{
public:
    // The jobs capture locals of the test by reference, so a test has to wait for its workers
    // before those locals go. A QThread must also have finished before it is destroyed.
    explicit Worker(std::function<void()> job)
        : m_job(std::move(job))
    { }

protected:
    void run() override { m_job(); }

private:
    std::function<void()> m_job;
};

// The argument goes first in each operation, so a test finds it in args.first() whichever one it
// sent. An unknown name ends the program, which is why no return follows.
int send(ExportObj *object, const QByteArray &operation, const char *arg = "x")
{
    if (operation == "sendGa3Event")
        return object->sendGa3Event(arg, "p", "v", "c", "a", "l", "d");
    if (operation == "sendReportJson")
        return object->sendReportJson(arg);
    if (operation == "sendGa4Hit")
        return object->sendGa4Hit(arg);
    qFatal("no such operation");
}

// The order matters to concurrentSenders(), which picks an entry by index modulo 3.
const QByteArrayList sends = {"sendGa3Event", "sendReportJson", "sendGa4Hit"};

// What destroyBookkeeping() does wrong with its object, one kind per row.
enum class Misuse {
    None,
    NeverDestroyed,
    DestroyedTwice,
    DestroyedNull,
    UnknownPointer,
    CallAfterDestroy
};

} // namespace

// QtTest needs the metatype to carry a Misuse in a data column and fetch it again.
Q_DECLARE_METATYPE(Misuse)

class tst_TestTransport : public QObject
{
    Q_OBJECT

private slots:
    void init() { TestTransport::reset(); }
    void cleanup()
    {
        // reset() does not forget live objects, so the count below still reveals one the test
        // failed to destroy. A test therefore has to hand back everything it creates, also when
        // that is not what it checks.
        TestTransport::reset();
        QCOMPARE(TestTransport::aliveCount(), 0);
    }

    // Each expected list is as long as the number of sends made, so it also says how often the
    // default is asked for after the queue has run out.
    void results_data()
    {
        QTest::addColumn<QByteArray>("operation");
        QTest::addColumn<QList<int>>("queued");
        QTest::addColumn<QList<int>>("queuedLater");
        QTest::addColumn<int>("defaultResult"); // -1000: left unset
        QTest::addColumn<QList<int>>("expected");

        QTest::newRow("ga3, queue then 0") << QByteArray("sendGa3Event") << QList<int>{3, 0, 7}
                                           << QList<int>{} << -1000 << QList<int>{3, 0, 7, 0, 0};
        // Queue 1, set default 9, then queue 2 and 3: the answers are 1, 2, 3, 9, 9. The second
        // list is appended to the first, and setting a default in between drops nothing.
        QTest::newRow("json, two queues then default")
            << QByteArray("sendReportJson") << QList<int>{1} << QList<int>{2, 3} << 9
            << QList<int>{1, 2, 3, 9, 9};
        QTest::newRow("ga4, default only")
            << QByteArray("sendGa4Hit") << QList<int>{} << QList<int>{} << -1 << QList<int>{-1, -1};
    }
    void results()
    {
        QFETCH(QByteArray, operation);
        QFETCH(QList<int>, queued);
        QFETCH(QList<int>, queuedLater);
        QFETCH(int, defaultResult);
        QFETCH(QList<int>, expected);

        const ExportObjPtr object = createExportObj();
        QVERIFY(object);
        TestTransport::queueResults(operation, queued);
        if (defaultResult != -1000)
            TestTransport::setDefaultResult(operation, defaultResult);
        // Comes after the default on purpose: queued answers go first whatever the order of the
        // script calls.
        TestTransport::queueResults(operation, queuedLater);

        QList<int> answered;
        for (int i = 0; i < expected.size(); ++i) {
            answered.append(send(object.get(), operation));
            // Scripts belong to one operation.
            for (const QByteArray &other : sends) {
                // The other two operations were never scripted, so they answer 0 however often
                // they are sent in between.
                if (other != operation)
                    QCOMPARE(send(object.get(), other), 0);
            }
        }
        QCOMPARE(answered, expected);
        // With five expected answers fifteen sends are recorded, and the filter has to return just
        // the five of this operation.
        QCOMPARE(TestTransport::calls(operation).size(), expected.size());
    }

    void refusedCreates_data()
    {
        QTest::addColumn<int>("refused");
        QTest::newRow("none") << 0;
        QTest::newRow("one") << 1;
        QTest::newRow("three") << 3;
    }
    // With three refusals there are 4 requests, 1 object created and 4 events, the refusals first
    // and the creation last. The row with none checks that a count of 0 refuses nothing.
    void refusedCreates()
    {
        QFETCH(int, refused);
        TestTransport::failNextCreates(refused);
        for (int i = 0; i < refused; ++i)
            QCOMPARE(CreateExportObj(), nullptr);
        ExportObj *object = CreateExportObj();
        QVERIFY(object);
        QCOMPARE(TestTransport::createRequests(), refused + 1);
        QCOMPARE(TestTransport::createdCount(), 1);
        QCOMPARE(TestTransport::aliveCount(), 1);

        const QList<TestTransport::Event> events = TestTransport::events();
        QCOMPARE(events.size(), refused + 1);
        for (int i = 0; i < refused; ++i) {
            QCOMPARE(events.at(i).kind, TestTransport::Event::CreateRefused);
            QCOMPARE(events.at(i).object, nullptr);
        }
        QCOMPARE(events.last().kind, TestTransport::Event::Created);
        QCOMPARE(events.last().object, object);

        DestroyExportObj(object);
        QCOMPARE(TestTransport::destroyedCount(), 1);
        QVERIFY(TestTransport::balanced());
        QVERIFY(TestTransport::faults().isEmpty());
    }

    void failAllCreates()
    {
        // The count is set before the switch, so the five refusals below would use it up if
        // failAllCreates() did not leave it alone.
        TestTransport::failNextCreates(2);
        TestTransport::failAllCreates(true);
        for (int i = 0; i < 5; ++i)
            QCOMPARE(CreateExportObj(), nullptr);
        TestTransport::failAllCreates(false);
        // The counted refusals wait for their turn.
        QCOMPARE(CreateExportObj(), nullptr);
        QCOMPARE(CreateExportObj(), nullptr);
        const ExportObjPtr object = createExportObj();
        QVERIFY(object);
        // Five refused by the switch, two by the count and one granted make 8.
        QCOMPARE(TestTransport::createRequests(), 8);
        QCOMPARE(TestTransport::createdCount(), 1);
    }

    // Every misuse except leaving the object alive follows one correct destroy, so the destroyed
    // column stays 1: a faulty destroy is not counted there.
    void destroyBookkeeping_data()
    {
        QTest::addColumn<Misuse>("misuse");
        QTest::addColumn<bool>("balanced");
        QTest::addColumn<int>("destroyed");
        QTest::addColumn<QString>("fault");

        QTest::newRow("correct") << Misuse::None << true << 1 << QString();
        // Leaves no fault: an object still alive is not misuse yet and shows only in balanced()
        // and aliveCount().
        QTest::newRow("never destroyed") << Misuse::NeverDestroyed << false << 0 << QString();
        QTest::newRow("destroyed twice") << Misuse::DestroyedTwice << false << 1 << "twice";
        QTest::newRow("null") << Misuse::DestroyedNull << false << 1 << "nullptr";
        QTest::newRow("unknown pointer")
            << Misuse::UnknownPointer << false << 1 << "never returned";
        // Stays balanced, because only a faulty destroy or a live object upsets the balance; the
        // late call is reported as a fault alone.
        QTest::newRow("call after destroy")
            << Misuse::CallAfterDestroy << true << 1 << "destroyed object";
    }
    void destroyBookkeeping()
    {
        QFETCH(Misuse, misuse);
        QFETCH(bool, balanced);
        QFETCH(int, destroyed);
        QFETCH(QString, fault);

        ExportObj *object = CreateExportObj();
        // Its address serves as a pointer CreateExportObj() never returned. The transport only
        // compares and prints it, so it need not point at an ExportObj.
        int notAnObject = 0;
        if (misuse != Misuse::NeverDestroyed)
            DestroyExportObj(object);
        if (misuse == Misuse::DestroyedTwice)
            DestroyExportObj(object);
        if (misuse == Misuse::DestroyedNull)
            DestroyExportObj(nullptr);
        if (misuse == Misuse::UnknownPointer)
            DestroyExportObj(reinterpret_cast<ExportObj *>(&notAnObject));
        // Works because a destroyed object is kept in memory, and the unscripted send still
        // answers 0.
        if (misuse == Misuse::CallAfterDestroy)
            QCOMPARE(object->sendGa4Hit("late"), 0);

        QCOMPARE(TestTransport::balanced(), balanced);
        QCOMPARE(TestTransport::destroyedCount(), destroyed);
        QCOMPARE(TestTransport::aliveCount(), 1 - destroyed);
        const QStringList faults = TestTransport::faults();
        if (fault.isEmpty()) {
            QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
        } else {
            QCOMPARE(faults.size(), 1);
            QVERIFY2(faults.first().contains(fault), qPrintable(faults.first()));
        }
        if (misuse == Misuse::CallAfterDestroy)
            QCOMPARE(TestTransport::calls().last().object, object);
        // Handed back only after the checks, so that cleanup() finds nothing alive.
        if (misuse == Misuse::NeverDestroyed)
            DestroyExportObj(object);
    }

    void hookDecides()
    {
        const ExportObjPtr object = createExportObj();
        // Waits behind the hook: the two sends below must not use up this 5.
        TestTransport::queueResults("sendGa4Hit", {5});
        QList<TestTransport::Call> seen;
        int recordedWhenCalled = -1;
        // Both sends are made on this thread, so the hook runs here too and may change the
        // captured locals without a lock.
        TestTransport::setResultHook([&](const TestTransport::Call &call) {
            seen.append(call);
            // No lock is held while the hook runs.
            recordedWhenCalled = TestTransport::calls().size();
            return call.args.first() == "fail" ? 42 : 0;
        });

        QCOMPARE(object->sendGa4Hit("fail"), 42);
        QCOMPARE(object->sendReportJson("{}"), 0);
        QCOMPARE(seen.size(), 2);
        QCOMPARE(seen.at(0).operation, QByteArray("sendGa4Hit"));
        QCOMPARE(seen.at(0).args, QByteArrayList{"fail"});
        QCOMPARE(seen.at(0).object, object.get());
        QCOMPARE(seen.at(0).thread, QThread::currentThreadId());
        QCOMPARE(seen.at(1).operation, QByteArray("sendReportJson"));
        // Each call is recorded before the hook sees it, so during the second one the list already
        // holds both.
        QCOMPARE(recordedWhenCalled, 2);

        // The queue was left for when the hook is gone.
        TestTransport::setResultHook({});
        // The first answer is the queued 5, the next the default 0.
        QCOMPARE(object->sendGa4Hit("fail"), 5);
        QCOMPARE(object->sendGa4Hit("fail"), 0);
    }

    // The empty name means every send. The last row blocks one operation and sends another, which
    // must go through.
    void blocking_data()
    {
        QTest::addColumn<QByteArray>("blocking");
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<bool>("blocks");

        QTest::newRow("every send") << QByteArray() << QByteArray("sendGa3Event") << true;
        QTest::newRow("that send") << QByteArray("sendGa4Hit") << QByteArray("sendGa4Hit") << true;
        QTest::newRow("another send")
            << QByteArray("sendGa4Hit") << QByteArray("sendReportJson") << false;
    }
    void blocking()
    {
        QFETCH(QByteArray, blocking);
        QFETCH(QByteArray, sent);
        QFETCH(bool, blocks);

        const ExportObjPtr object = createExportObj();
        TestTransport::setBlocking(blocking, true);
        // One answer for each worker. Which worker gets 4 and which 6 depends on who records
        // first, so the results are compared as a set further down.
        TestTransport::queueResults(sent, {4, 6});
        // -1 is not among the queued answers, so it would show a worker that never got one.
        int results[2] = {-1, -1};
        Qt::HANDLE threads[2] = {};
        std::vector<std::unique_ptr<Worker>> workers;
        for (int i = 0; i < 2; ++i) {
            // The index is captured by value because the loop goes on changing it while the thread
            // starts; the arrays are captured by reference, and each worker writes only its own
            // element.
            workers.emplace_back(new Worker([&, i] {
                threads[i] = QThread::currentThreadId();
                results[i] = send(object.get(), sent);
            }));
            workers.back()->start();
        }

        if (blocks) {
            // Without this wait the checks below could run before the workers have sent anything.
            QVERIFY(TestTransport::waitUntilBlocked(2, 10000));
            QCOMPARE(TestTransport::blockedCount(), 2);
            for (const auto &worker : workers)
                QVERIFY(!worker->isFinished());
            // Recorded before blocking, on the senders' threads.
            const QList<TestTransport::Call> calls = TestTransport::calls(sent);
            QCOMPARE(calls.size(), 2);
            for (const TestTransport::Call &call : calls)
                QVERIFY(call.thread != QThread::currentThreadId());
            TestTransport::releaseBlocked();
        }
        // The results and thread ids are read only after both workers have ended, so no write can
        // still be under way.
        for (const auto &worker : workers)
            QVERIFY(worker->wait(10000));
        QCOMPARE(TestTransport::blockedCount(), 0);
        QCOMPARE(QSet<int>({results[0], results[1]}), QSet<int>({4, 6}));
        for (const TestTransport::Call &call : TestTransport::calls(sent))
            QVERIFY(call.thread == threads[0] || call.thread == threads[1]);

        if (blocks) {
            // A release is not a switch: the next send blocks again, until reset().
            Worker late([&] { send(object.get(), sent); });
            // Both queued answers are gone by now, so this send would get 0; only its blocking
            // matters.
            late.start();
            QVERIFY(TestTransport::waitUntilBlocked(1, 10000));
            // Releases the waiting sender and also turns blocking off, so no later send would
            // wait.
            TestTransport::reset();
            QVERIFY(late.wait(10000));
            QCOMPARE(TestTransport::blockedCount(), 0);
        }
    }

    // Ends a thread in the middle of a blocked send and checks that the transport stays usable:
    // the count goes back, the record remains and the lock is free.
    void terminateBlocked()
    {
        const ExportObjPtr object = createExportObj();
        TestTransport::setBlocking("sendReportJson", true);
        // Turns true only if the send comes back normally, which a terminated one must not do.
        std::atomic<bool> returned{false};
        Worker worker([&] {
            object->sendReportJson("{\"a\":1}");
            returned = true;
        });
        worker.start();
        // Once counted as blocked, the worker has released the lock and is in its sleep loop,
        // where the cancellation can take it.
        QVERIFY(TestTransport::waitUntilBlocked(1, 10000));

        worker.terminate();
        QVERIFY(worker.wait(10000));
        QVERIFY(!returned);
        // The guard's destructor ran while the stack was unwound; without it the count would stay
        // at 1.
        QCOMPARE(TestTransport::blockedCount(), 0);
        // The call was recorded before it blocked, so ending the thread does not remove it.
        QCOMPARE(TestTransport::calls("sendReportJson").size(), 1);

        // Nothing was left locked.
        TestTransport::setBlocking("sendReportJson", false);
        // Blocking has to be off first, or this send would wait on the main thread with nobody
        // left to release it.
        QCOMPARE(object->sendReportJson("{}"), 0);
        QCOMPARE(TestTransport::calls().size(), 2);
    }

    // A row holds seven arguments for sendGa3Event and one for the other two operations, in the
    // order they are passed.
    void argumentsAreCopied_data()
    {
        QTest::addColumn<QByteArray>("operation");
        QTest::addColumn<QByteArrayList>("args");

        QTest::newRow("ga3") << QByteArray("sendGa3Event")
                             << QByteArrayList{"UA-1", "Prod", "1.0", "cat", "act", "lab", "dim"};
        // The label is null and the dimension empty, side by side, so mixing up the two shows.
        QTest::newRow("ga3 with null and empty")
            << QByteArray("sendGa3Event")
            << QByteArrayList{"UA-1", "Prod", "1.0", "cat", "act", QByteArray(), ""};
        // Ten characters but 13 bytes, as é takes two bytes and € three; the buffers are sized by
        // QByteArray::size(), which counts bytes.
        QTest::newRow("json utf-8") << QByteArray("sendReportJson")
                                    << QByteArrayList{QString::fromUtf8("{\"n\":\"é€\"}").toUtf8()};
        QTest::newRow("ga4 empty") << QByteArray("sendGa4Hit") << QByteArrayList{""};
        QTest::newRow("ga4 null") << QByteArray("sendGa4Hit") << QByteArrayList{QByteArray()};
    }
    void argumentsAreCopied()
    {
        QFETCH(QByteArray, operation);
        QFETCH(QByteArrayList, args);

        // Caller-owned buffers, overwritten and freed as soon as the call returns.
        std::vector<std::unique_ptr<char[]>> buffers;
        std::vector<const char *> pointers;
        for (const QByteArray &arg : args) {
            if (arg.isNull()) {
                // An empty unique_ptr, whose get() passes a null pointer to the send.
                buffers.emplace_back();
            } else {
                // One byte more than the text, for the terminating zero qstrcpy() writes; an empty
                // argument gets a buffer of one byte.
                buffers.emplace_back(new char[arg.size() + 1]);
                qstrcpy(buffers.back().get(), arg.constData());
            }
            // Stays valid when the vector grows, since only the unique_ptr moves and not the array
            // it owns.
            pointers.push_back(buffers.back().get());
        }

        const ExportObjPtr object = createExportObj();
        if (operation == "sendGa3Event") {
            object->sendGa3Event(pointers[0], pointers[1], pointers[2], pointers[3],
                                       pointers[4], pointers[5], pointers[6]);
        } else if (operation == "sendReportJson") {
            object->sendReportJson(pointers[0]);
        } else {
            object->sendGa4Hit(pointers[0]);
        }
        for (int i = 0; i < args.size(); ++i) {
            // Freed memory often still holds its old text, so a record that kept the pointer might
            // pass by luck. Overwriting first makes it differ.
            if (buffers[i])
                memset(buffers[i].get(), 'X', args.at(i).size());
        }
        buffers.clear();

        const QList<TestTransport::Call> calls = TestTransport::calls(operation);
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls.first().args, args);
        // QByteArray compares null and empty as equal, so the comparison above cannot tell them
        // apart and nullness is checked separately.
        for (int i = 0; i < args.size(); ++i)
            QCOMPARE(calls.first().args.at(i).isNull(), args.at(i).isNull());
    }

    // Interleaves two objects and two threads, then checks that the single counter puts calls and
    // events into one order.
    void orderAcrossObjects()
    {
        using Event = TestTransport::Event;
        ExportObj *a = CreateExportObj();
        a->sendGa4Hit("1");
        ExportObj *b = CreateExportObj();
        Qt::HANDLE workerThread = nullptr;
        Worker worker([&] {
            workerThread = QThread::currentThreadId();
            b->sendReportJson("2");
        });
        worker.start();
        // The worker is done before the main thread goes on, so its send has a fixed place in the
        // expected order.
        QVERIFY(worker.wait(10000));
        int (ExportObj::*const reserved[])() = {&ExportObj::reserved0, &ExportObj::reserved1,
                                                &ExportObj::reserved2, &ExportObj::reserved3,
                                                &ExportObj::reserved4, &ExportObj::reserved5,
                                                &ExportObj::reserved6, &ExportObj::reserved7,
                                                &ExportObj::reserved8, &ExportObj::reserved9};
        // Calls through pointers to the base class members, which still reach the recording
        // overrides because the members are virtual.
        for (auto operation : reserved)
            QCOMPARE((a->*operation)(), 0);
        DestroyExportObj(a);
        // Object a is gone by now but b is not, so this send must not be reported as a fault.
        b->sendGa4Hit("3");
        DestroyExportObj(b);

        const QList<TestTransport::Call> calls = TestTransport::calls();
        const QList<Event> events = TestTransport::events();
        // One send on a, one on b from the worker, ten reserved calls and the last send on b make
        // 13. Two creations and two destroys make the 4 events.
        QCOMPARE(calls.size(), 13);
        QCOMPARE(events.size(), 4);
        QCOMPARE(calls.at(0).object, a);
        QCOMPARE(calls.at(1).object, b);
        QCOMPARE(calls.at(1).thread, workerThread);
        // The reserved calls follow the first two sends, so they have indexes 2 to 11 and the last
        // send has 12.
        for (int i = 0; i < 10; ++i) {
            QCOMPARE(calls.at(2 + i).operation, "reserved" + QByteArray::number(i));
            QCOMPARE(calls.at(2 + i).object, a);
            QVERIFY(calls.at(2 + i).args.isEmpty());
        }
        QCOMPARE(calls.at(12).object, b);

        // create a, send, create b, send, reserved x10, destroy a, send, destroy b
        const QList<quint64> order = {
            events.at(0).sequence, calls.at(0).sequence,  events.at(1).sequence,
            calls.at(1).sequence,  calls.at(2).sequence,  calls.at(11).sequence,
            events.at(2).sequence, calls.at(12).sequence, events.at(3).sequence};
        for (int i = 1; i < order.size(); ++i)
            QVERIFY2(order.at(i - 1) < order.at(i), qPrintable(QString::number(i)));
        QCOMPARE(events.at(2).kind, Event::Destroyed);
        QCOMPARE(events.at(2).object, a);
        QVERIFY(TestTransport::balanced());
        QVERIFY(TestTransport::faults().isEmpty());
    }

    // Four threads send 500 numbered calls each while the main thread reads the records. The
    // numbers run from t * 500 to t * 500 + 499, so each argument tells which thread sent it and
    // when.
    void concurrentSenders()
    {
        const int threadCount = 4;
        const int perThread = 500;
        const ExportObjPtr shared = createExportObj();
        // Runs on several sending threads at once, so it captures nothing and works from the call
        // alone: an odd number answers 1, an even one 0.
        TestTransport::setResultHook(
            [](const TestTransport::Call &call) { return call.args.first().toInt() % 2; });
        std::vector<std::unique_ptr<Worker>> workers;
        // Workers count mismatches instead of using QCOMPARE, which would only return from the
        // lambda and not from the test.
        std::atomic<int> failures{0};
        std::atomic<int> started{0};
        for (int t = 0; t < threadCount; ++t) {
            workers.emplace_back(new Worker([&, t] {
                // All alive at once, so no two share a thread id.
                ++started;
                // Holds each worker until all four have started. If one could end before another
                // began, the system might give both the same thread id and the grouping by thread
                // below would merge them.
                while (started < threadCount)
                    QThread::yieldCurrentThread();
                const ExportObjPtr own = createExportObj();
                for (int i = 0; i < perThread; ++i) {
                    // Half the sends go to an object all threads share and half to the thread's
                    // own, so both kinds of use overlap.
                    ExportObj *target = i % 2 ? own.get() : shared.get();
                    const QByteArray n = QByteArray::number(t * perThread + i);
                    // The parity sent back must match this very number; an answer meant for
                    // another thread's call could differ.
                    if (send(target, sends.at(i % 3), n.constData()) != (t * perThread + i) % 2)
                        ++failures;
                }
            }));
            workers.back()->start();
        }
        // Readers run while the sends do.
        const auto running = [&] {
            return std::any_of(workers.cbegin(), workers.cend(),
                               [](const std::unique_ptr<Worker> &w) { return !w->isFinished(); });
        };
        // Copies the lists while senders append to them; a copy taken without the lock would race
        // with the append.
        while (running()) {
            TestTransport::calls();
            TestTransport::events();
        }
        for (const auto &worker : workers)
            QVERIFY(worker->wait(30000));

        QCOMPARE(failures.load(), 0);
        const QList<TestTransport::Call> calls = TestTransport::calls();
        QCOMPARE(calls.size(), threadCount * perThread);
        QSet<quint64> sequences;
        QHash<Qt::HANDLE, QList<int>> perThreadArgs;
        for (int i = 0; i < calls.size(); ++i) {
            sequences.insert(calls.at(i).sequence);
            // The number is given and the call appended under one lock, so the list order and the
            // sequence order must agree.
            if (i > 0)
                QVERIFY(calls.at(i - 1).sequence < calls.at(i).sequence);
            perThreadArgs[calls.at(i).thread].append(calls.at(i).args.first().toInt());
        }
        QCOMPARE(sequences.size(), calls.size());
        QCOMPARE(perThreadArgs.size(), threadCount);
        for (const QList<int> &args : qAsConst(perThreadArgs)) {
            QCOMPARE(args.size(), perThread);
            // Each thread sends its own numbers in rising order, so its recorded arguments must be
            // sorted however the threads interleave.
            QVERIFY(std::is_sorted(args.cbegin(), args.cend()));
        }
        // The shared object and one for each of the four workers make 5. The workers' own pointers
        // ended with their jobs, which leaves only the shared one alive.
        QCOMPARE(TestTransport::createdCount(), threadCount + 1);
        QCOMPARE(TestTransport::aliveCount(), 1);
    }
};

// Provides a QCoreApplication without a GUI, which waitUntilBlocked() needs to process events.
QTEST_GUILESS_MAIN(tst_TestTransport)
#include "tst_testtransport.moc"
