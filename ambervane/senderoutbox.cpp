// The sender's outbox: opening it, its failures and repair, its upkeep.
#include "senderoutbox.h"

#include "ambervanelogging.h"
#include "outboxfile.h"
#include "sendercontrol.h"
#include "sendertiming.h"

#include <QFileInfo>

#include <random>

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace Ambervane {

namespace {

// How often a full disk is said while it stays full.
constexpr qint64 fullNoticeUs = SenderTiming::maintenanceUs;

// "pid-token", random per sender.
QByteArray newOwner()
{
    std::mt19937_64 random(std::random_device{}());
    return QByteArray::number(qlonglong(::getpid())) + '-'
        + QByteArray::number(qulonglong(random()), 16);
}

// A lease whose process is gone is released at once rather than when it ends.
bool ownerGone(const QByteArray &owner)
{
    bool ok = false;
    const pid_t pid = pid_t(owner.left(owner.indexOf('-')).toLongLong(&ok));
    if (!ok || pid <= 0 || pid == ::getpid())
        return false;
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

} // namespace

SenderOutbox::SenderOutbox(std::shared_ptr<SenderControl> shared,
                           std::function<void()> forgetClaims)
    : control(std::move(shared))
    , forgetClaims(std::move(forgetClaims))
    , leaseOwner(newOwner())
{ }

bool SenderOutbox::open()
{
    if (!outbox.open(control->path, Outbox::Purpose::Deliver))
        return false;
    clock = outbox.clock();
    return true;
}

void SenderOutbox::retryLater(qint64 nowUs)
{
    writableAtUs = nowUs + SenderTiming::outboxRetryUs;
}

void SenderOutbox::afterFailure(const char *what)
{
    switch (outbox.problem()) {
    case Outbox::Problem::Damaged:
        repair();
        return;
    case Outbox::Problem::Busy:
        return;
    case Outbox::Problem::Full: {
        const qint64 nowUs = clock.nowUs();
        if (fullSaidAtUs < 0 || nowUs - fullSaidAtUs >= fullNoticeUs) {
            fullSaidAtUs = nowUs;
            qCWarning(ambervaneDelivery,
                      "outbox: the disk is full; entries wait until there is room (%s: %s)", what,
                      outbox.problemText().constData());
        }
        return;
    }
    default:
        break;
    }
    qCWarning(ambervaneDelivery, "outbox: %s failed: %s", what, outbox.problemText().constData());
    // SQLite does not say every damage as such: a failing claim has the file checked.
    if (!outbox.quickCheck() && outbox.problem() == Outbox::Problem::Damaged)
        repair();
}

void SenderOutbox::repair()
{
    const QByteArray reason = outbox.problemText();
    int salvaged = 0;
    const QString aside = Outbox::replaceDamaged(control->path, outbox.identity(), &salvaged);
    if (!aside.isEmpty())
        qCWarning(ambervaneDelivery,
                  "outbox: the file is damaged (%s); set aside as %s, a fresh one made with the "
                  "%d entries that could still be read",
                  reason.constData(), qPrintable(QFileInfo(aside).fileName()), salvaged);
    outbox.close();
    // Whatever was claimed belongs to the old file.
    forgetClaims();
    if (!open())
        retryLater(clock.nowUs());
}

bool SenderOutbox::maintain(qint64 nowUs)
{
    // Another process may have set a damaged file aside and made a fresh one.
    if (OutboxFile::identity(control->path) != outbox.identity()) {
        outbox.close();
        if (!open()) {
            retryLater(nowUs);
            return false;
        }
    }
    if (!outbox.releaseLeasesOf(ownerGone, nowUs) || !outbox.expire(nowUs))
        afterFailure("maintenance");
    return true;
}

} // namespace Ambervane
