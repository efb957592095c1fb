/*
 * Implements the two export functions with objects that write down what is done to them, plus the
 * controls that script their answers. Everything meets in one State: a call on an object goes
 * through send() or reserved(), is recorded under the mutex with a number from a shared counter,
 * and for a send then takes its answer from a hook or a Script. Blocking happens after the mutex
 * is released, so other threads can go on recording, reading and releasing meanwhile.
 */
#include "testtransport.h"

#include "exportobj.h"
#include "kivnames.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QThread>

#include <atomic>
#include <ctime>
#include <initializer_list>

namespace {

using TestTransport::Call;
using TestTransport::Event;

// Answers for one operation: the queue is used up from the front, then the default repeats.
struct Script
{
    QList<int> queued;
    int defaultResult = 0;
};

// The mutex guards every plain field; the two atomics are also read and changed without it.
struct State
{
    QMutex mutex;
    quint64 sequence = 0;
    QList<Call> calls;
    QList<Event> events;
    QStringList faults;
    QHash<QByteArray, Script> scripts;
    std::function<int(const Call &)> hook;
    int failNext = 0;
    bool failAll = false;
    int requests = 0;
    int created = 0;
    int destroyed = 0;
    int badDestroys = 0;
    QSet<const void *> live;
    // Keeps destroyed addresses too, which lets DestroyExportObj() tell a second destroy from a
    // pointer it never handed out. That works only because objects are not freed and so no address
    // comes back.
    QSet<const void *> everCreated;
    bool blockAll = false;
    QSet<QByteArray> blockingOperations;
    // Polled without the lock by blocked senders, which must not wait on anything.
    std::atomic<quint64> releaseGeneration{0};
    // Changed only by BlockedGuard, once on entering the wait and once on leaving it.
    std::atomic<int> blocked{0};
};

State &state()
{
    // Never destroyed: a dealer's thread may still be sending while the process exits.
    static State *const s = new State;
    return *s;
}

// A copy of one field of the state, taken under its lock.
template<typename T>
T locked(T State::*field)
{
    // The return value is copied before the lock is let go, so the caller gets a snapshot that
    // later records do not change.
    State &s = state();
    QMutexLocker lock(&s.mutex);
    return s.*field;
}

bool isSend(const QByteArray &operation)
{
    return operation == KivNames::ga3Event || operation == KivNames::reportJson
        || operation == KivNames::ga4Hit;
}

// Stops a script that could never take effect: reserved() does not look at scripts, and a misspelt
// name would sit under a key no send asks for.
void requireSend(const QByteArray &operation)
{
    if (!isSend(operation))
        qFatal("TestTransport: no send operation is called \"%s\"", operation.constData());
}

// Prints the address without following it, so it also serves null and pointers that are no
// ExportObj.
QString describe(const void *object)
{
    return QString::asprintf("%p", object);
}

// nanosleep() is a cancellation point that unwinds like an exception, so QThread::terminate()
// of a blocked sender ends the thread cleanly. A condition variable's wait is noexcept, and the
// forced unwind out of it would abort the process.
void sleepOneMillisecond()
{
    const timespec interval{0, 1000 * 1000};
    nanosleep(&interval, nullptr);
}

// Also runs when a blocked thread is cancelled.
class BlockedGuard
{
public:
    BlockedGuard() { ++state().blocked; }
    ~BlockedGuard() { --state().blocked; }
    Q_DISABLE_COPY(BlockedGuard)
};

// Under the lock.
Call record(State &s, const void *object, const char *operation,
            std::initializer_list<const char *> args)
{
    Call call;
    call.operation = operation;
    // QByteArray copies the characters, so the record stays valid after the caller frees its
    // buffer.
    for (const char *arg : args)
        call.args.append(arg ? QByteArray(arg) : QByteArray());
    call.thread = QThread::currentThreadId();
    // Raised before use, so the first record gets 1 and 0 is left for a Call or Event nobody
    // numbered.
    call.sequence = ++s.sequence;
    call.object = object;
    s.calls.append(call);
    // The call is already in the list here, so one on a destroyed object shows up both in calls()
    // and in faults().
    if (!s.live.contains(object))
        s.faults.append(QStringLiteral("%1 on destroyed object %2")
                            .arg(QString::fromLatin1(operation), describe(object)));
    return call;
}

// Works in three steps: record and decide under the lock, wait without it, then run the hook. The
// scripted answer is taken before the wait, so queued answers go out in the order the calls were
// recorded, and a reset() during the wait does not change an answer already taken.
int send(const ExportObj *object, const char *operation, std::initializer_list<const char *> args)
{
    State &s = state();
    Call call;
    std::function<int(const Call &)> hook;
    int result = 0;
    bool block = false;
    quint64 generation = 0;
    {
        QMutexLocker lock(&s.mutex);
        call = record(s, object, operation, args);
        hook = s.hook;
        if (!hook) {
            // An operation nobody scripted gets an empty Script here, which answers 0.
            Script &script = s.scripts[call.operation];
            result = script.queued.isEmpty() ? script.defaultResult : script.queued.takeFirst();
        }
        block = s.blockAll || s.blockingOperations.contains(call.operation);
        // Read in the same locked section as the blocking flags. A release that comes after this
        // point but before the wait begins has already changed the number, so the loop below ends
        // at once instead of missing it.
        generation = s.releaseGeneration.load();
    }
    if (block) {
        BlockedGuard guard;
        while (s.releaseGeneration.load() == generation)
            sleepOneMillisecond();
    }
    // Works on copies of the hook and the call made under the lock. QMutex is not recursive, so
    // running the hook with it held would deadlock as soon as the hook called back into
    // TestTransport.
    if (hook)
        result = hook(call);
    return result;
}

// Records like send() but skips blocking, scripts and the hook.
int reserved(const ExportObj *object, const char *operation)
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    record(s, object, operation, {});
    return 0;
}

// The names given to send() must equal the KivNames constants isSend() compares with; otherwise a
// script would be stored under one key and looked up under another.
class RecordingExportObj final : public ExportObj
{
public:
    int reserved0() override { return reserved(this, "reserved0"); }
    int reserved1() override { return reserved(this, "reserved1"); }
    int reserved2() override { return reserved(this, "reserved2"); }
    int reserved3() override { return reserved(this, "reserved3"); }
    int reserved4() override { return reserved(this, "reserved4"); }
    int reserved5() override { return reserved(this, "reserved5"); }
    int reserved6() override { return reserved(this, "reserved6"); }
    int reserved7() override { return reserved(this, "reserved7"); }
    int reserved8() override { return reserved(this, "reserved8"); }
    int reserved9() override { return reserved(this, "reserved9"); }

    int sendGa3Event(const char *trackingId, const char *productName, const char *productVersion,
                     const char *category, const char *action, const char *label,
                     const char *dimension) override
    {
        return send(this, "sendGa3Event",
                    {trackingId, productName, productVersion, category, action, label, dimension});
    }
    int sendReportJson(const char *json) override { return send(this, "sendReportJson", {json}); }
    int sendGa4Hit(const char *query) override { return send(this, "sendGa4Hit", {query}); }
};

// Must be called with the lock held, as it advances the counter that calls share.
Event newEvent(State &s, Event::Kind kind, const void *object)
{
    Event event;
    event.kind = kind;
    event.object = object;
    event.thread = QThread::currentThreadId();
    event.sequence = ++s.sequence;
    return event;
}

} // namespace

// A refusal counts as a request and leaves an event, but changes neither the created count nor the
// live set.
ExportObj *CreateExportObj()
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    ++s.requests;
    if (s.failAll || s.failNext > 0) {
        if (!s.failAll)
            --s.failNext;
        s.events.append(newEvent(s, Event::CreateRefused, nullptr));
        return nullptr;
    }
    ExportObj *object = new RecordingExportObj;
    s.live.insert(object);
    s.everCreated.insert(object);
    ++s.created;
    s.events.append(newEvent(s, Event::Created, object));
    return object;
}

// Only takes the object out of the live set and never deletes it. Destroying one object twice
// gives destroyed 1, badDestroys 1, two Destroyed events and one fault.
void DestroyExportObj(ExportObj *object)
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    s.events.append(newEvent(s, Event::Destroyed, object));
    if (s.live.remove(object)) {
        ++s.destroyed;
        return;
    }
    ++s.badDestroys;
    if (!object)
        s.faults.append(QStringLiteral("DestroyExportObj(nullptr)"));
    else if (s.everCreated.contains(object))
        s.faults.append(QStringLiteral("object %1 destroyed twice").arg(describe(object)));
    else
        s.faults.append(QStringLiteral("object %1 was never returned by CreateExportObj()")
                            .arg(describe(object)));
}

namespace TestTransport {

// Leaves alone the live set and everCreated, as old objects may still be used and destroyed, and
// the sequence, which keeps rising. The blocked count stays as well: each waiting sender lowers it
// on leaving, so zeroing it here would take it below 0.
void reset()
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    s.calls.clear();
    s.events.clear();
    s.faults.clear();
    s.scripts.clear();
    s.hook = nullptr;
    s.failNext = 0;
    s.failAll = false;
    s.requests = 0;
    s.created = 0;
    s.destroyed = 0;
    s.badDestroys = 0;
    s.blockAll = false;
    s.blockingOperations.clear();
    // Changes the number the waiting senders compare with, which ends their loops.
    ++s.releaseGeneration;
}

QList<Call> calls()
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    return s.calls;
}

QList<Call> calls(const QByteArray &operation)
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    QList<Call> matching;
    for (const Call &call : qAsConst(s.calls)) {
        if (call.operation == operation)
            matching.append(call);
    }
    return matching;
}

QList<Event> events()
{
    return locked(&State::events);
}

QStringList faults()
{
    return locked(&State::faults);
}

int createRequests()
{
    return locked(&State::requests);
}

int createdCount()
{
    return locked(&State::created);
}

int destroyedCount()
{
    return locked(&State::destroyed);
}

int aliveCount()
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    return s.live.size();
}

bool balanced()
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    // The live set reaches back before the last reset(), while badDestroys starts again with it.
    return s.live.isEmpty() && s.badDestroys == 0;
}

void queueResults(const QByteArray &operation, const QList<int> &results)
{
    requireSend(operation);
    State &s = state();
    QMutexLocker lock(&s.mutex);
    s.scripts[operation].queued.append(results);
}

void setDefaultResult(const QByteArray &operation, int result)
{
    requireSend(operation);
    State &s = state();
    QMutexLocker lock(&s.mutex);
    s.scripts[operation].defaultResult = result;
}

void setResultHook(std::function<int(const Call &)> hook)
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    s.hook = std::move(hook);
}

void failNextCreates(int n)
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    // Replaces what is left of an earlier count rather than adding to it; a negative n means none.
    s.failNext = qMax(n, 0);
}

void failAllCreates(bool on)
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    s.failAll = on;
}

void setBlocking(const QByteArray &operation, bool on)
{
    if (!operation.isEmpty())
        requireSend(operation);
    State &s = state();
    QMutexLocker lock(&s.mutex);
    if (operation.isEmpty()) {
        s.blockAll = on;
        if (!on)
            s.blockingOperations.clear();
    } else if (on) {
        // Kept apart from blockAll, so removing one operation has no effect on its sends while
        // every send is blocked.
        s.blockingOperations.insert(operation);
    } else {
        s.blockingOperations.remove(operation);
    }
}

bool waitUntilBlocked(int count, int timeoutMs)
{
    // The count is looked at before the deadline, so a timeout of 0 still answers true when enough
    // senders are waiting already.
    const QDeadlineTimer deadline(timeoutMs);
    forever {
        if (state().blocked.load() >= count)
            return true;
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents();
        sleepOneMillisecond();
    }
}

void releaseBlocked()
{
    ++state().releaseGeneration;
}

int blockedCount()
{
    return state().blocked.load();
}

} // namespace TestTransport
