/*
 * Checks a report's headers, reads its body and completes the row to store. take() looks at the
 * key, client id and made-at time first, then lets ReportDocument fill a fresh row, and only then
 * can test the allow-list, since the product is in the body. The personal-field rules come last. A
 * refused header leaves row as it was; a later refusal may leave it partly filled.
 */
#include "reportintake.h"

#include "plainword.h"
#include "reportdocument.h"
#include "useragentinfo.h"
#include "utctime.h"

namespace {

bool reject(Rejection *why, RejectReason reason, const QByteArray &message)
{
    why->reason = reason;
    why->message = message;
    return false;
}

// Printable ASCII without spaces.
bool isToken(const QByteArray &text, int maxLength)
{
    if (text.isEmpty() || text.size() > maxLength)
        return false;
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and fail the first test; elsewhere
        // they fail the second.
        if (c < 0x21 || c > 0x7e)
            return false;
    }
    return true;
}

} // namespace

ReportIntake::ReportIntake(const IntakePolicy &policy)
    : rules(policy)
    , hash(policy.secret)
{ }

// With retainDays 30 on day 1000 this gives 970, and a report made on day 970 is still taken.
qint64 ReportIntake::firstKeptDay(qint64 nowMs) const
{
    return UtcTime::dayOf(nowMs) - rules.retainDays;
}

bool ReportIntake::take(const IncomingReport &report, EventRow *row, Rejection *why) const
{
    if (report.idempotencyKey.isEmpty())
        return reject(why, RejectReason::MissingKey, "missing Idempotency-Key header");
    if (!isToken(report.idempotencyKey, maxKeyLength)) {
        return reject(why, RejectReason::BadHeader,
                      "Idempotency-Key must be 1 to " + QByteArray::number(maxKeyLength)
                          + " printable characters without spaces");
    }
    // The client id may be absent; only one that is present has to be well formed.
    if (!report.clientId.isEmpty() && !PlainWord::is(report.clientId, maxClientIdLength)) {
        return reject(why, RejectReason::BadHeader,
                      "Ambervane-Client-Id must be 1 to " + QByteArray::number(maxClientIdLength)
                          + " letters, digits, '-', '.' or '_'");
    }
    std::optional<qint64> madeAt;
    if (!report.madeAt.isEmpty()) {
        madeAt = UtcTime::parseRfc3339(report.madeAt);
        if (!madeAt) {
            return reject(why, RejectReason::BadHeader,
                          "Ambervane-Made-At is not an RFC 3339 time with a zone, such as "
                          "2023-11-14T22:13:20.123Z");
        }
        // Measured from the time of receipt; exactly maxAheadMs ahead still passes.
        if (*madeAt > report.receivedAtMs + maxAheadMs)
            return reject(why, RejectReason::MadeAtFuture,
                          "Ambervane-Made-At is more than a day ahead of the collector's clock");
        if (UtcTime::dayOf(*madeAt) < firstKeptDay(report.receivedAtMs)) {
            return reject(why, RejectReason::MadeAtExpired,
                          "Ambervane-Made-At is older than the retention of "
                              + QByteArray::number(rules.retainDays) + " days");
        }
    }

    *row = EventRow();
    if (!ReportDocument::read(report.body, row, why))
        return false;
    // An empty allow-list lets every product in.
    if (!rules.products.isEmpty() && !rules.products.contains(row->product))
        return reject(why, RejectReason::ProductNotCollected, "this product is not collected here");

    row->key = report.idempotencyKey;
    row->madeAtMs = madeAt;
    row->receivedAtMs = report.receivedAtMs;
    // A report made at 23:50 and received at 00:10 counts for the day it was made; without a
    // made-at time the day of receipt is used.
    row->day = UtcTime::dayOf(madeAt.value_or(report.receivedAtMs));
    row->installation = report.clientId;
    const UserAgentInfo agent = UserAgentInfo::parse(report.userAgent);
    row->os = agent.os;
    row->qtVersion = agent.qtVersion;

    // Has to be worked out before the e-mail and phone are cleared below.
    row->hasAccount = !row->email.isEmpty() || !row->phone.isEmpty();
    // An empty id becomes null so that it is not hashed; otherwise all reports with an empty id
    // would share one hash.
    if (row->crossEndId.isEmpty())
        row->crossEndId = QString();
    if (!rules.keepPersonal) {
        row->email = QString();
        row->phone = QString();
        if (!row->crossEndId.isNull())
            row->crossEndId = hash.of(row->crossEndId);
    }
    return true;
}
