/*
 * Posts each record to two sinks on threads of their own and counts it as handled once both are
 * through.
 */
#include "benchsinkpair.h"

#include <QMetaObject>
#include <QThread>

#include <algorithm>

namespace {

void postTo(QObject *sink, const KivBag &report)
{
    // The sink lives on another thread, so the automatic connection queues the call with its own
    // copy of the report.
    QMetaObject::invokeMethod(sink, "setData", Qt::AutoConnection, Q_ARG(KivBag, report));
}

QThread *startedThreadFor(QObject *object)
{
    auto *thread = new QThread;
    object->moveToThread(thread);
    thread->start(QThread::InheritPriority);
    return thread;
}

void stopThread(QThread *thread)
{
    thread->quit();
    // Has to return before the delete, since destroying a running QThread aborts the program.
    thread->wait();
    delete thread;
}

} // namespace

namespace Bench {

SinkPair::SinkPair()
    : google(new Sink(Sink::Google))
    , json(new Sink(Sink::Json))
{
    googleThread = startedThreadFor(google);
    jsonThread = startedThreadFor(json);
}

SinkPair::~SinkPair()
{
    stop();
}

void SinkPair::post(const KivBag &record)
{
    const KivBag copy = record;
    postTo(google, copy);
    postTo(json, copy);
}

quint64 SinkPair::handled() const
{
    // Not callable after stop(), which nulls both pointers.
    return std::min(google->handled.load(std::memory_order_acquire),
                    json->handled.load(std::memory_order_acquire));
}

void SinkPair::stop()
{
    // The thread pointer tells whether there is anything left to end, so the destructor may call
    // this again.
    if (jsonThread) {
        stopThread(jsonThread);
        jsonThread = nullptr;
        delete json;
        json = nullptr;
    }
    if (googleThread) {
        stopThread(googleThread);
        googleThread = nullptr;
        delete google;
        google = nullptr;
    }
}

} // namespace Bench
