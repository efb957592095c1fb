#ifndef CONSENTGATE_H
#define CONSENTGATE_H

#include "kivcontrol.h"
#include "kivinterface.h"

#include <QString>

#include <atomic>
#include <mutex>
#include <vector>

// The user's consent, in one place: what it is now, how often it was revoked, where it is kept
// across runs (the settings store, or for a denial the store cannot take the marker beside
// it), and the reports that wait while it is Unknown. The plugin and its dealers ask the one
// gate the plugin owns and shares with them; nothing keeps a copy of the consent in step.
//
// A revocation is every choice but Granted. While consent is not granted no queued report
// goes; a report that was waiting in a dealer's queue when consent was revoked never goes,
// even when consent is granted again before its turn.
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

    KivConsentGate() = default;
    KivConsentGate(const KivConsentGate &) = delete;
    KivConsentGate &operator=(const KivConsentGate &) = delete;

    // What the consent is now, and how many revocations there have been. Any thread.
    KivConsent state() const { return KivConsent(current.load(std::memory_order_acquire)); }
    bool granted() const { return state() == KivConsent::Granted; }
    quint64 revocations() const { return revoked.load(std::memory_order_acquire); }
    // Whether a dealer's worker may carry out a report now, having passed the given number of
    // revocations in its queue: consent is granted and none came after the report was posted.
    bool lets(quint64 passedRevocations) const
    {
        return granted() && passedRevocations >= revocations();
    }

    // Whether a report may go on to the dealers now, from any thread. While Unknown it is kept
    // for the user's answer when canWait (there are dealers to give it to) and room is left;
    // every report that does not go is said on the plugin's logging category, under call.
    bool admits(const char *call, const Waiting &report, bool canWait);

    // The owning thread of the plugin from here on.
    //
    // The product init() names: a choice made before is stored for it, else the consent stored
    // for it is read, or, with none stored, the application's default (KivPluginConfig).
    void open(const QString &productName);
    // The user's choice, in force at once (a value that is no KivConsent counts as Unknown).
    // Granted hands over what waits, for the caller to deliver; Denied drops it.
    std::vector<Waiting> choose(KivConsent consent);
    // Keeps the consent in force for the next start: true when that will read it. Before
    // open() false: open() stores it for the product it names.
    bool keep();

    // What waits, any thread.
    size_t waiting() const;

private:
    // The consent stored for the product, or fallback when none is; a denial kept beside the
    // store is tried into the store again.
    static KivConsent load(const QString &productName, KivConsent fallback);
    bool store(const QString &productName) const;
    void set(KivConsent consent);
    std::vector<Waiting> release();

    std::atomic<int> current{int(KivConsent::Granted)};
    std::atomic<quint64> revoked{0};

    // Owning thread only: the product open() named, and a choice made before it.
    QString product;
    bool opened = false;
    bool chosenBeforeOpen = false;

    mutable std::mutex waitingLock;
    std::vector<Waiting> held; // guarded by waitingLock
};

#endif // CONSENTGATE_H
