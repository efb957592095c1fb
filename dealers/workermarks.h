#ifndef WORKERMARKS_H
#define WORKERMARKS_H

#include <QDeadlineTimer>
#include <QObject>

#include <atomic>
#include <condition_variable>
#include <mutex>

// Marks in a worker thread's queue of posted calls. A mark posted now is reached once the
// worker has carried out every call posted to its thread before it, so "reached" tells what
// was posted before a moment: a flush waits for a mark, the end of the worker is queued the
// same way, and the count of revocations of consent the worker has passed tells the reports
// posted before the last revocation (dropped) from those posted after it.
//
// Lives on the worker thread. Its calls cross threads as named invokable methods, whose
// arguments Qt hands over itself.
class WorkerMarks : public QObject
{
    Q_OBJECT
public:
    explicit WorkerMarks(QObject *parent = nullptr);

    // Posts a mark behind everything posted to the worker so far and answers it. Any thread.
    quint64 post();
    // The last mark the worker has reached; 0 before the first.
    quint64 reached() const { return reachedMark.load(std::memory_order_acquire); }
    // Waits until the mark is reached; false when the deadline came first. A deadline that
    // never expires counts as one that has.
    bool waitFor(quint64 mark, QDeadlineTimer deadline);
    // Ends the worker's event loop once everything posted before has been carried out.
    void postQuit();

    // Puts the count of revocations in the queue, unless a count as high is there already:
    // whatever is posted next comes after it. Any thread.
    void postRevocations(quint64 count);
    // The count the worker has passed; 0 before the first. The worker's thread only.
    quint64 passedRevocations() const { return passed; }

    Q_INVOKABLE void reach(quint64 mark);
    Q_INVOKABLE void quitLoop();
    Q_INVOKABLE void passRevocations(quint64 count);

private:
    std::atomic<quint64> postedMark{0};
    std::atomic<quint64> reachedMark{0};
    std::atomic<quint64> postedRevocations{0};
    quint64 passed = 0;
    std::mutex lock;
    std::condition_variable reachedChanged;
};

#endif // WORKERMARKS_H
