#ifndef WORKERMARKS_H
#define WORKERMARKS_H

#include <QDeadlineTimer>
#include <QObject>

#include <atomic>
#include <condition_variable>
#include <mutex>

// Marks in a worker thread's queue of posted calls. A mark posted now is reached once the
// worker has carried out every call posted to its thread before it, so "reached" tells what
// was posted before a moment: a flush waits for a mark, a revocation of consent drops the
// reports ahead of its mark, and the end of the worker is queued the same way.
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

    Q_INVOKABLE void reach(quint64 mark);
    Q_INVOKABLE void quitLoop();

private:
    std::atomic<quint64> postedMark{0};
    std::atomic<quint64> reachedMark{0};
    std::mutex lock;
    std::condition_variable reachedChanged;
};

#endif // WORKERMARKS_H
