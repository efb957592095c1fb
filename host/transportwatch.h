#ifndef TRANSPORTWATCH_H
#define TRANSPORTWATCH_H

#include "journalreader.h"
#include "outboxprogress.h"
#include "outboxreport.h"
#include "sendersettings.h"
#include "transportsettings.h"

class KivControl;
class QTextStream;

// What the transport has done since a kivhost run began: the lines it added to its journal and
// what its outbox stored and delivered. Nothing here predicts what the plugin makes of an
// action: kivhost lets the plugin hand its reports over (KivControl::flush) and reads what
// arrived. Every wait runs the event loop, so that the plugin's own timers fire meanwhile,
// says what it waits for at least once a second (WaitStatus, on err) and ends after timeoutMs
// at the latest.
class TransportWatch
{
public:
    // What reached the transport since the last look.
    struct Arrival
    {
        QList<QByteArray> lines; // journal lines
        qint64 stored = 0; // entries the outbox stored
        bool handedOver = true; // the plugin handed every report over within the timeout
    };

    // Without KivControl (an older plugin), a hand-over counts as done once the journal and
    // the outbox have been this long without a change.
    static constexpr int quietMs = 500;
    // How long one KivControl::flush call may block before the status and the event loop get
    // their turn.
    static constexpr int flushSliceMs = 100;

    TransportWatch(const Ambervane::TransportSettings &settings, int timeoutMs, QTextStream &err);

    // Before the transport exists, so that no line of this run is missed.
    void skipExistingLines();
    // Empty when the transport journals nowhere.
    QString journalPath() const { return journal.filePath(); }
    QString outboxPath() const { return settings.outboxPath; }

    // The journal lines added since the last read.
    QList<QByteArray> newLines();
    // After an action: until the plugin has handed every report made so far to the transport,
    // then what the journal and the outbox received since the last look.
    Arrival awaitHandOver(KivControl *control);
    // Until the outbox holds nothing more that can be delivered within the timeout (the
    // transport's sender tries meanwhile). What became of the entries.
    OutboxProgress awaitDelivery();
    // Since the run began.
    OutboxProgress outboxProgress() const;
    // How long the last awaitDelivery() waited.
    qint64 deliveryWaitMs() const { return lastDeliveryWaitMs; }

private:
    qint64 storedNow() const;
    void pause(int ms);

    const Ambervane::TransportSettings settings;
    const Ambervane::SenderSettings sender;
    const int timeoutMs;
    QTextStream &err;
    JournalReader journal;
    const OutboxReport::Snapshot atStart;
    const qint64 startedUs;
    qint64 storedSeen = 0; // the outbox's count of stored entries at the last look
    qint64 lastDeliveryWaitMs = 0;
};

#endif // TRANSPORTWATCH_H
