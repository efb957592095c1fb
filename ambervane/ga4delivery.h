#ifndef GA4DELIVERY_H
#define GA4DELIVERY_H

#include "ga4event.h"
#include "journal.h"
#include "outboxentry.h"

#include <QByteArray>
#include <QJsonArray>
#include <QString>
#include <QVector>

namespace Ambervane {

// How Measurement Protocol events wait in the outbox and leave it: each entry holds one event
// as a request of its own, under the URL without its API secret; the sender puts the entries
// of one URL (one measurement id) and one client into requests of up to Ga4Batch::maxEvents.
class Ga4Delivery
{
public:
    // The answer of a validation server: what the journal records of it.
    struct Answer
    {
        QString url; // as shown: without the API secret
        long status = 0;
        int events = 0;
        QByteArray body;
    };

    // The request the sender makes next of claimed entries.
    struct Request
    {
        QVector<int> picked; // indexes of the entries it carries, in their order
        QVector<int> damaged; // entries that hold no event and can never be sent
        QByteArray body; // empty when nothing was picked
    };

    // The body of an entry: Ga4Batch::body() of the event alone.
    static QByteArray storedBody(const Ga4Event &event);
    // The event of an entry, its measurement id taken from the URL; false for a body that does
    // not hold exactly one event of a client.
    static bool storedEvent(const QByteArray &url, const QByteArray &body, Ga4Event *event);

    // The entries of the first one's URL that hold an event of the client of the first such
    // entry, in the order given, up to Ga4Batch::maxEvents and as many as fit a body of
    // Ga4Batch::maxBodyBytes. Entries of other URLs or clients, and those past the limits, are
    // left for later requests; those of the URL that hold no event are listed as damaged.
    // A batch fixed earlier (whole) is taken as it is: every entry that holds an event.
    static Request next(const QVector<OutboxEntry> &entries, bool fixed = false);

    // The Idempotency-Key of a request of these entries: the entry's own id for one, else a
    // name-based UUID of all the ids, so the same entries always go under the same key.
    static QByteArray requestKey(const QVector<QByteArray> &ids);

    // The "validationMessages" list of a validation server's answer; false when the answer is
    // no JSON object with such a list.
    static bool validationMessages(const QByteArray &answer, QJsonArray *messages);
    // The journal fields of an answer: "url", "status", "events" and "validationMessages" (the
    // list as compact JSON text), or "error" for an answer without a list.
    static Journal::Fields validationRecord(const Answer &answer);
    // Appends the record of an answer to the journal and says in ambervane.delivery how many
    // messages it had (never the messages: they quote the events). A Result code.
    static int journalAnswer(const QString &journalPath, const Answer &answer);
};

} // namespace Ambervane

#endif // GA4DELIVERY_H
