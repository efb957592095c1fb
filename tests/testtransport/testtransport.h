#ifndef TESTTRANSPORT_H
#define TESTTRANSPORT_H

// The test build of libAmbervane.so: every ExportObj it hands out records each call, and the
// answers, refused creations and blocked sends are scripted from here.
//
// Every function is thread-safe and may be called from any thread while sends run on others.
// Operations are named as in exportobj.h: "sendGa3Event", "sendReportJson", "sendGa4Hit"
// ("reserved0" ... "reserved9" are recorded too, always answer 0 and cannot be scripted).
// Naming any other operation in a script is a mistake in the test and stops it with qFatal().
//
// Objects are never freed: a destroyed one stays callable, so a call after DestroyExportObj()
// is recorded and reported in faults() instead of crashing, and an object's address is never
// reused by a later one.

#include <QByteArray>
#include <QList>
#include <QStringList>
#include <QtGlobal>

#include <functional>

namespace TestTransport {

struct Call
{
    QByteArray operation;
    // Copies of the arguments, in order. A null pointer is a null QByteArray (isNull()), an
    // empty string an empty, non-null one.
    QList<QByteArray> args;
    Qt::HANDLE thread = nullptr; // QThread::currentThreadId() of the caller
    quint64 sequence = 0; // one counter for every call and event of every object
    const void *object = nullptr; // the ExportObj * that was called
};

struct Event
{
    enum Kind {
        Created,
        CreateRefused, // CreateExportObj() answered null as scripted; object is null
        Destroyed, // every DestroyExportObj(), also the faulty ones
    };
    Kind kind = Created;
    const void *object = nullptr;
    Qt::HANDLE thread = nullptr;
    quint64 sequence = 0;
};

// Forgets every record, script and counter and releases every blocked send. Objects still
// alive stay alive and callable, and stay counted in aliveCount().
void reset();

QList<Call> calls();
QList<Call> calls(const QByteArray &operation);
QList<Event> events();
// Misuse seen since reset(): a call on a destroyed object, DestroyExportObj() of null, of an
// object twice, or of a pointer that CreateExportObj() never returned.
QStringList faults();

int createRequests(); // every CreateExportObj() since reset(), the refused ones too
int createdCount(); // objects handed out since reset()
int destroyedCount(); // live objects handed back since reset()
int aliveCount(); // objects alive now, whenever they were created
// No object is alive and no faulty DestroyExportObj() happened since reset().
bool balanced();

// Answers for the next calls of an operation, appended to those still queued; once they are
// used up the operation answers its default, 0 unless set otherwise.
void queueResults(const QByteArray &operation, const QList<int> &results);
void setDefaultResult(const QByteArray &operation, int result);
// While set, the hook answers every send instead of the queue and the default, which are then
// left untouched. It runs on the sending thread with no lock held, after any blocking, so it
// may sleep and may call the functions here. An empty function removes it.
void setResultHook(std::function<int(const Call &)> hook);

// The next n CreateExportObj() calls answer null.
void failNextCreates(int n);
// While on, every CreateExportObj() answers null; failNextCreates() is not used up meanwhile.
void failAllCreates(bool on);

// Sends of the operation (an empty one means every send) wait, once recorded, until
// releaseBlocked() or reset(). Turning off the empty operation turns off every operation.
// Turning blocking off does not release the sends already waiting.
void setBlocking(const QByteArray &operation, bool on);
// Waits until at least count sends are blocked at once; false if timeoutMs passed first. The
// calling thread's events keep being processed meanwhile, as in QTRY_VERIFY.
bool waitUntilBlocked(int count, int timeoutMs);
// Lets every send blocked now go on; sends that arrive later block again.
void releaseBlocked();
// Sends blocked now. A blocked thread ended with QThread::terminate() no longer counts.
int blockedCount();

} // namespace TestTransport

#endif // TESTTRANSPORT_H
