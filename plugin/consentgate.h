#ifndef CONSENTGATE_H
#define CONSENTGATE_H

#include "kivcontrol.h"
#include "kivinterface.h"

#include <QString>

#include <atomic>
#include <mutex>
#include <vector>

// The user's consent, in one place: what it is now (read by the report calls on any thread),
// where it is kept across runs (the settings store, or for a denial the store cannot take the
// marker beside it), and the reports that wait while it is Unknown.
class KivConsentGate
{
public:
    // A report waiting for the user's answer, and the dealers it goes to.
    struct Waiting
    {
        KivBag record;
        bool toGoogle = true;
        bool toOwn = true;
    };

    // How many reports wait while Unknown: as many as a dealer's queue holds.
    static constexpr size_t mostWaiting = 10000;

    KivConsent state() const { return KivConsent(current.load(std::memory_order_relaxed)); }
    bool granted() const { return state() == KivConsent::Granted; }
    void set(KivConsent consent);

    // The consent stored for the product, or fallback when none is; a denial kept beside the
    // store is tried into the store again.
    static KivConsent load(const QString &productName, KivConsent fallback);
    // Keeps the consent in force for the product: true when the next start will read it.
    bool store(const QString &productName) const;

    // While Unknown: keeps the report; false (dropped) when as many wait already.
    bool hold(const Waiting &report);
    // What waits, handed over; nothing waits afterwards.
    std::vector<Waiting> release();
    size_t waiting() const;

private:
    std::atomic<int> current{int(KivConsent::Granted)};
    mutable std::mutex waitingLock;
    std::vector<Waiting> held; // guarded by waitingLock
};

#endif // CONSENTGATE_H
