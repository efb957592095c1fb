#include "workermarks.h"

#include <QThread>

#include <chrono>

WorkerMarks::WorkerMarks(QObject *parent)
    : QObject(parent)
{ }

quint64 WorkerMarks::post()
{
    // Taken and posted under the lock, so that marks reach the queue in the order of their
    // numbers whichever threads post them.
    const std::lock_guard<std::mutex> locker(lock);
    const quint64 mark = postedMark.fetch_add(1, std::memory_order_relaxed) + 1;
    QMetaObject::invokeMethod(this, "reach", Qt::QueuedConnection, Q_ARG(quint64, mark));
    return mark;
}

bool WorkerMarks::waitFor(quint64 mark, QDeadlineTimer deadline)
{
    std::unique_lock<std::mutex> locker(lock);
    const auto until = std::chrono::steady_clock::now()
        + std::chrono::milliseconds(qMax<qint64>(deadline.remainingTime(), 0));
    return reachedChanged.wait_until(locker, until, [this, mark] { return reached() >= mark; });
}

void WorkerMarks::postQuit()
{
    QMetaObject::invokeMethod(this, "quitLoop", Qt::QueuedConnection);
}

void WorkerMarks::postRevocations(quint64 count)
{
    if (postedRevocations.load(std::memory_order_acquire) >= count)
        return;
    // Posted under the lock and counted as posted only then, so that a thread that finds the
    // count posted posts behind it.
    const std::lock_guard<std::mutex> locker(lock);
    if (postedRevocations.load(std::memory_order_relaxed) >= count)
        return;
    QMetaObject::invokeMethod(this, "passRevocations", Qt::QueuedConnection, Q_ARG(quint64, count));
    postedRevocations.store(count, std::memory_order_release);
}

void WorkerMarks::passRevocations(quint64 count)
{
    passed = count;
}

void WorkerMarks::reach(quint64 mark)
{
    {
        const std::lock_guard<std::mutex> locker(lock);
        reachedMark.store(mark, std::memory_order_release);
    }
    reachedChanged.notify_all();
}

void WorkerMarks::quitLoop()
{
    QThread::currentThread()->quit();
}
