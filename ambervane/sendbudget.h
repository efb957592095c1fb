#ifndef SENDBUDGET_H
#define SENDBUDGET_H

// What one send may cost the thread that calls it, when the outbox cannot take the request at
// once and it is posted directly: the outbox's busy wait and the direct post's timeouts
// together. Three attempts of a report in a row (the own dealer's rule) stay under the 2000 ms
// the plugin gives a worker at its teardown, and a synchronous report on a host's thread under
// two seconds for all its sends: after a direct post failed, the next ones to the same URL fail
// at once for a while instead of waiting again.
namespace Ambervane::SendBudget {

// The most one send waits, all told.
inline constexpr int attemptMs = 600;
// Of it, the outbox's busy wait for another connection's write lock.
inline constexpr int storeWaitMs = 100;
// The rest, for a request posted at once: connecting, and the whole request.
inline constexpr int directConnectMs = 300;
inline constexpr int directTotalMs = attemptMs - storeWaitMs;
// After a direct post found no server or no answer in time, posts to the same URL answer the
// same at once for this long; after a store gave up on a busy outbox, sends post directly for
// this long.
inline constexpr int quietAfterFailureMs = 1000;

static_assert(3 * attemptMs < 2000, "three attempts of a report fit the plugin's teardown");
static_assert(directConnectMs <= directTotalMs, "connecting is part of the whole request");

} // namespace Ambervane::SendBudget

#endif // SENDBUDGET_H
