#ifndef OUTBOXPROGRESS_H
#define OUTBOXPROGRESS_H

#include "outboxreport.h"

#include <QByteArray>
#include <QString>

namespace Ambervane {
struct SenderSettings;
}

// What became of the outbox's entries since kivhost began to wait for them, and how kivhost
// says it: the status line of a wait, whether waiting longer can deliver anything, and why
// entries were rejected or still wait. Nothing here shows a URL or a payload.
class OutboxProgress
{
public:
    // The counts of now against those of start; an error counts when a try made it at or
    // after startWallUs. sender: whose API secret a Measurement Protocol entry could go with.
    static OutboxProgress between(const OutboxReport::Snapshot &start, qint64 startWallUs,
                                  const OutboxReport::Snapshot &now,
                                  const Ambervane::SenderSettings &sender);

    // Why a try failed, in a few words, from the outbox's last error ("sendGa3Event: HTTP
    // 400"): "server answered 400", "the server could not be reached", "no API secret", ...
    static QString reasonOf(const QByteArray &lastError);

    // "3 stored, 1 delivered, 0 rejected, 2 waiting".
    QString counts() const;
    // A wait's status: the counts, then what is known of the entries that wait: the last
    // error and when the next try is due, or that no answer came, once patienceMs (the
    // request timeout) have passed without one.
    QString status(qint64 waitedMs, qint64 patienceMs) const;
    // How long until a try can deliver something: 0 when one is due now (or in flight), the
    // backoff when every lane waits for one; -1 when waiting longer than leftMs cannot help:
    // nothing waits, the outbox cannot be read, the next try comes later, or only entries no
    // API secret of this run may go with wait.
    qint64 nextChanceMs(qint64 leftMs) const;
    // Why entries were rejected or still wait after waitedMs: no secret, the last error's
    // reason, or "no answer within N s".
    QString reason(qint64 waitedMs) const;
    // One line for stderr, "2 entries still wait: the server could not be reached", or empty
    // when nothing was rejected and nothing waits.
    QString failure(qint64 waitedMs) const;

    bool readable = false;
    QString problem; // why the outbox cannot be read, when it cannot
    bool diskFull = false;
    qint64 stored = 0; // since the start
    qint64 delivered = 0;
    qint64 rejected = 0;
    qint64 waiting = 0; // now
    qint64 withoutSecret = 0; // of those waiting: Measurement Protocol entries with no secret
    QByteArray lastError; // of a try since the start; empty: none
    qint64 nextTryInMs = 0; // > 0: every lane waits for its backoff, the earliest this long
};

#endif // OUTBOXPROGRESS_H
