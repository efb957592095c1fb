#ifndef HANDEDSTORE_H
#define HANDEDSTORE_H

#include "outbox.h"
#include "outboxentry.h"
#include "outboxlimits.h"

#include <QByteArray>
#include <QVector>

namespace Ambervane {

// A store a send hands to the sender's thread, which commits it in the transaction of its own
// next settlements and claims: one connection of the process writes, and the stores of both
// dealers and the deliveries share their commits. Its state is guarded by the sender's lock.
struct HandedStore
{
    enum class State {
        Waiting, // not taken yet; the send may withdraw it
        Taken, // in the thread's transaction
        Done, // committed, failed or declined
    };

    QVector<OutboxEntry> entries;
    OutboxLimits limits;
    State state = State::Waiting;
    bool declined = false; // the thread did not take it: the send stores it itself
    bool stored = false;
    Outbox::Problem problem = Outbox::Problem::None;
    QByteArray problemText;
};

} // namespace Ambervane

#endif // HANDEDSTORE_H
