#ifndef SENDEROUTBOX_H
#define SENDEROUTBOX_H

#include "outbox.h"
#include "outboxclock.h"

#include <QByteArray>

#include <functional>
#include <memory>

namespace Ambervane {

struct SenderControl;

// The outbox as one sender uses it: its connection, its clock and the owner its leases carry;
// what a failure of it means (a full disk said once a minute, a damaged file set aside and a
// fresh one made) and when it is written again after one; and its upkeep (a file another
// process replaced, leases of processes that are gone, entries past their age).
class SenderOutbox
{
public:
    // forgetClaims: the file was replaced, so whatever was claimed from it is void.
    SenderOutbox(std::shared_ptr<SenderControl> control, std::function<void()> forgetClaims);
    SenderOutbox(const SenderOutbox &) = delete;
    SenderOutbox &operator=(const SenderOutbox &) = delete;

    bool open();
    Outbox &file() { return outbox; }
    const QByteArray &owner() const { return leaseOwner; }
    qint64 nowUs() const { return clock.nowUs(); }

    // After a failure the outbox is written again from then on.
    qint64 retryAtUs() const { return writableAtUs; }
    void retryLater(qint64 nowUs);

    // What a failed use of the outbox means, with what failed for the warning.
    void afterFailure(const char *what);
    // The damaged file set aside, a fresh one made of what could still be read, and opened.
    void repair();
    // Reopens a file another process has replaced and clears what gone processes and age left
    // behind; false when the file could not be opened again.
    bool maintain(qint64 nowUs);

private:
    std::shared_ptr<SenderControl> control;
    const std::function<void()> forgetClaims;
    Outbox outbox;
    OutboxClock clock;
    const QByteArray leaseOwner;
    qint64 writableAtUs = 0;
    qint64 fullSaidAtUs = -1;
};

} // namespace Ambervane

#endif // SENDEROUTBOX_H
