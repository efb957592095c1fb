#ifndef TRANSPORTWATCH_H
#define TRANSPORTWATCH_H

#include "journalreader.h"
#include "outboxreport.h"

class KivControl;

// What the transport has done since a kivhost run began: the lines it added to its journal and
// what its outbox stored and delivered. Every wait runs the event loop, so that the plugin's
// own timers fire meanwhile, and ends after timeoutMs at the latest.
class TransportWatch
{
public:
    explicit TransportWatch(int timeoutMs);

    // Before the transport exists, so that no line of this run is missed.
    void skipExistingLines();
    // Empty when the transport journals nowhere.
    QString journalPath() const { return journal.filePath(); }
    QString outboxPath() const { return outbox; }

    // The journal lines added since the last read.
    QList<QByteArray> newLines();
    // The journal lines added since the last read, once they record that many sends.
    QList<QByteArray> awaitSends(int expected);
    // Records the outbox has stored since the run began.
    qint64 storedSinceStart() const;
    // Until the outbox has stored that many since the start, or the transport has returned
    // every send made so far and it has not: the count then.
    qint64 awaitStored(qint64 count, KivControl *control);
    // Until the outbox holds nothing that is due, or its file cannot be read.
    void awaitDelivery();

    OutboxReport::Snapshot outboxNow() const;
    const OutboxReport::Snapshot &outboxAtStart() const { return atStart; }
    qint64 startUs() const { return startedUs; }

private:
    void pause();

    const int timeoutMs;
    JournalReader journal;
    const QString outbox;
    const OutboxReport::Snapshot atStart;
    const qint64 startedUs;
};

#endif // TRANSPORTWATCH_H
