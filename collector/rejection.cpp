/*
 * Maps reject reasons to their key and HTTP status through one table. key() and status() find
 * their row with info(), and all() walks the same rows, so a reason added to the enum needs a row
 * here too.
 */
#include "rejection.h"

#include <iterator>

namespace {

// The key points to a string literal, so it stays valid for the whole run.
struct ReasonInfo
{
    RejectReason reason;
    const char *key;
    int status;
};

// One row per reason: its key and its status.
constexpr ReasonInfo reasons[] = {
    {RejectReason::NotJson, "not_json", 400},
    {RejectReason::InvalidUtf8, "invalid_utf8", 400},
    {RejectReason::NotObject, "not_object", 400},
    {RejectReason::MissingField, "missing_field", 400},
    {RejectReason::WrongType, "wrong_type", 400},
    {RejectReason::BadValue, "bad_value", 400},
    {RejectReason::TooManyLabels, "too_many_labels", 400},
    {RejectReason::MissingKey, "missing_key", 400},
    {RejectReason::BadHeader, "bad_header", 400},
    {RejectReason::MadeAtFuture, "made_at_future", 400},
    {RejectReason::MadeAtExpired, "made_at_expired", 400},
    {RejectReason::ProductNotCollected, "product_not_collected", 404},
    {RejectReason::ContentType, "content_type", 415},
    {RejectReason::TooLarge, "too_large", 413},
    {RejectReason::Timeout, "timeout", 408},
    {RejectReason::Incomplete, "incomplete", 400},
    {RejectReason::RateLimited, "rate_limited", 429},
    {RejectReason::StoreUnavailable, "store_unavailable", 503},
    {RejectReason::Overloaded, "overloaded", 503},
};

// Searches by value, so lookups do not depend on the row order. A reason without a row gets the
// first one: "not_json" and 400.
const ReasonInfo &info(RejectReason reason)
{
    for (const ReasonInfo &row : reasons) {
        if (row.reason == reason)
            return row;
    }
    return reasons[0];
}

} // namespace

QByteArray Rejection::key(RejectReason reason)
{
    return QByteArray(info(reason).key);
}

int Rejection::status(RejectReason reason)
{
    return info(reason).status;
}

// Gives the table's order, which is the declaration order only while the rows are kept in it.
QVector<RejectReason> Rejection::all()
{
    QVector<RejectReason> result;
    result.reserve(int(std::size(reasons)));
    for (const ReasonInfo &row : reasons)
        result.append(row.reason);
    return result;
}
