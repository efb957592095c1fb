#ifndef SENDERTIMING_H
#define SENDERTIMING_H

#include <QtGlobal>

// The periods of the sender's loop that more than one of its parts keeps to: when it looks for
// new lanes, maintains the outbox, tries the outbox again and holds entries without a secret.
namespace Ambervane::SenderTiming {

// How often a lane without entries is looked at again, and the outbox for new lanes: other
// processes store too. The stores of this process wake the thread; the rest of the time it
// sleeps, so an idle host pays about one wake-up in six seconds.
inline constexpr qint64 idleRescanUs = 6 * 1000 * 1000;
// How often leases of gone processes and entries past their age are cleared.
inline constexpr qint64 maintenanceUs = qint64(60) * 1000 * 1000;
// While a lane backs off from a server that is down, the look for new lanes waits for its
// next try, up to this long past the look's time: waiting entries cost no wake-ups beyond
// their tries, and entries another process left are still found within a minute or so.
inline constexpr qint64 lookCarriedUs = maintenanceUs;
// After the outbox could not be written, the next try.
inline constexpr qint64 outboxRetryUs = 1000 * 1000;
// Measurement Protocol entries wait this long while the sender has no API secret for them.
inline constexpr qint64 noSecretHoldUs = maintenanceUs;

} // namespace Ambervane::SenderTiming

#endif // SENDERTIMING_H
