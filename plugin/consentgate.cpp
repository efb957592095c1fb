// The user's consent: its state, its storage and the reports that wait for it.
#include "consentgate.h"

#include "consentmarker.h"
#include "kivdealer.h"
#include "pluginconfig.h"
#include "pluginlogging.h"
#include "settingsstore.h"

static_assert(KivConsentGate::mostWaiting == size_t(Kivdealer::waitingLimit),
              "as many reports wait for the user's answer as for a dealer");

namespace {

const QLatin1String grantedText("granted");
const QLatin1String deniedText("denied");
const QLatin1String unknownText("unknown");

QString textOf(KivConsent consent)
{
    switch (consent) {
    case KivConsent::Granted:
        return grantedText;
    case KivConsent::Denied:
        return deniedText;
    case KivConsent::Unknown:
        break;
    }
    return unknownText;
}

} // namespace

bool KivConsentGate::admits(const char *call, const Waiting &report, bool canWait)
{
    switch (state()) {
    case KivConsent::Granted:
        return true;
    case KivConsent::Denied:
        qCWarning(kivPlugin, "%s: report dropped unsent: consent denied", call);
        return false;
    case KivConsent::Unknown:
        break;
    }
    if (!canWait)
        return false;
    bool kept = false;
    {
        std::lock_guard<std::mutex> locker(waitingLock);
        kept = held.size() < mostWaiting;
        if (kept)
            held.push_back(report);
    }
    if (!kept)
        qCWarning(kivPlugin, "%s: report dropped unsent: too many wait for the user's consent",
                  call);
    return false;
}

void KivConsentGate::open(const QString &productName)
{
    product = productName;
    opened = true;
    if (chosenBeforeOpen) {
        chosenBeforeOpen = false;
        store(product);
    } else {
        set(load(product, KivPluginConfig::consentDefault()));
    }
}

std::vector<KivConsentGate::Waiting> KivConsentGate::choose(KivConsent consent)
{
    if (consent != KivConsent::Granted && consent != KivConsent::Denied)
        consent = KivConsent::Unknown;
    set(consent);
    if (consent == KivConsent::Granted)
        return release();
    if (consent == KivConsent::Denied) {
        const size_t dropped = release().size();
        if (dropped > 0)
            qCWarning(kivPlugin, "%zu reports that waited for the user's consent dropped unsent",
                      dropped);
    }
    return {};
}

bool KivConsentGate::keep()
{
    if (!opened) {
        // The product is not known yet: open() stores the choice.
        chosenBeforeOpen = true;
        return false;
    }
    return store(product);
}

size_t KivConsentGate::waiting() const
{
    std::lock_guard<std::mutex> locker(waitingLock);
    return held.size();
}

void KivConsentGate::set(KivConsent consent)
{
    // Counted after the state has changed, so that a worker that sees the new count sees the
    // new state too.
    current.store(int(consent), std::memory_order_release);
    if (consent != KivConsent::Granted)
        revoked.fetch_add(1, std::memory_order_acq_rel);
}

std::vector<KivConsentGate::Waiting> KivConsentGate::release()
{
    std::lock_guard<std::mutex> locker(waitingLock);
    std::vector<Waiting> all;
    all.swap(held);
    return all;
}

KivConsent KivConsentGate::load(const QString &productName, KivConsent fallback)
{
    const QString key = KivSettingsStore::consentKey(productName);
    if (!KivConsentMarker::present(productName)) {
        const QString stored = KivSettingsStore::value(key).toString();
        if (stored == deniedText)
            return KivConsent::Denied;
        if (stored == grantedText)
            return KivConsent::Granted;
        if (stored == unknownText)
            return KivConsent::Unknown;
        return fallback;
    }
    // Denied, whatever the store says. Tried into the store again without waiting for its lock:
    // once it holds the denial, the marker has done its part.
    if (KivSettingsStore::setValue(key, deniedText, 0))
        KivConsentMarker::remove(productName);
    return KivConsent::Denied;
}

bool KivConsentGate::store(const QString &productName) const
{
    const KivConsent consent = state();
    const bool stored =
        KivSettingsStore::setValue(KivSettingsStore::consentKey(productName), textOf(consent));
    if (consent != KivConsent::Denied) {
        // A denial kept beside the store would deny again at the next start.
        const bool cleared = KivConsentMarker::remove(productName);
        if (!stored || !cleared)
            qCWarning(kivPlugin, "the consent could not be stored: it is kept for this run only");
        return stored && cleared;
    }
    if (stored) {
        // The store holds the denial now: nothing else needs to.
        KivConsentMarker::remove(productName);
        return true;
    }
    if (KivConsentMarker::place(productName)) {
        qCWarning(kivPlugin,
                  "the settings store could not be written: the denial is kept in the "
                  "data folder instead");
        return true;
    }
    qCWarning(kivPlugin,
              "the denial could be stored neither in the settings store nor in the data folder: "
              "it is kept for this run only");
    return false;
}
