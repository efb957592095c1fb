// The user's consent: its state, its storage and the reports that wait for it.
#include "consentgate.h"

#include "consentmarker.h"
#include "pluginlogging.h"
#include "settingsstore.h"

namespace {

QString consentKey(const QString &productName)
{
    return productName + QLatin1String("_consent");
}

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

void KivConsentGate::set(KivConsent consent)
{
    current.store(int(consent), std::memory_order_relaxed);
}

KivConsent KivConsentGate::load(const QString &productName, KivConsent fallback)
{
    if (!KivConsentMarker::present(productName)) {
        const QString stored = KivSettingsStore::value(consentKey(productName)).toString();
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
    if (KivSettingsStore::setValue(consentKey(productName), deniedText, 0))
        KivConsentMarker::remove(productName);
    return KivConsent::Denied;
}

bool KivConsentGate::store(const QString &productName) const
{
    const KivConsent consent = state();
    const bool stored = KivSettingsStore::setValue(consentKey(productName), textOf(consent));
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

bool KivConsentGate::hold(const Waiting &report)
{
    std::lock_guard<std::mutex> locker(waitingLock);
    if (held.size() >= mostWaiting)
        return false;
    held.push_back(report);
    return true;
}

std::vector<KivConsentGate::Waiting> KivConsentGate::release()
{
    std::lock_guard<std::mutex> locker(waitingLock);
    std::vector<Waiting> all;
    all.swap(held);
    return all;
}

size_t KivConsentGate::waiting() const
{
    std::lock_guard<std::mutex> locker(waitingLock);
    return held.size();
}
