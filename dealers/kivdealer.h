#ifndef KIVDEALER_H
#define KIVDEALER_H

#include "kivinterface.h"

#include <QObject>
#include <QString>

#include <mutex>

class ExportObj;
class QThread;

// The base of the report dealers: a worker object on a thread of its own that turns reports
// into payloads and hands them to its transport object.
//
// Reports arrive on two paths: queued, through setData() posted by name to the worker thread,
// and synchronous, through setSyncData() on the caller's thread. Each path keeps its own
// record slot and failure counter. The two threads share only the transport object and the
// cross-end id, both guarded by the dealer's mutex.
class Kivdealer : public QObject
{
    Q_OBJECT
public:
    explicit Kivdealer(QObject *parent = nullptr);
    ~Kivdealer() override;

    Q_INVOKABLE void setData(KivBag data);
    Q_INVOKABLE void setTrackId(QString id);

    void setSyncData(KivBag data);

    // Moves the dealer to a new worker thread and starts it.
    void enableThread();
    // Ends the worker thread: 2000 ms to finish, else it is terminated. Posts still waiting
    // are dropped. The thread object is deleted once it has finished.
    void stopThread();

protected:
    virtual void send(bool sync) = 0;

    const KivBag &record(bool sync) const { return sync ? syncData : data; }
    int &failures(bool sync) { return sync ? syncFailures : asyncFailures; }

    // The transport object, requested once from the library when the dealer holds none.
    // Null when the library gives none. Callers hold transportLock.
    ExportObj *transportObject();

private:
    QThread *thread = nullptr;
    int asyncFailures = 0;
    int syncFailures = 0;
    KivBag data;
    KivBag syncData;
    ExportObj *transport = nullptr;

protected:
    // The cross-end id; read with transportLock held.
    QString trackId;
    // Guards the transport pointer, every call into the transport object, trackId and
    // whatever a concrete dealer shares between its two paths. A pthread mutex, which thread
    // checkers see, unlike QMutex's futex.
    std::mutex transportLock;
};

#endif // KIVDEALER_H
