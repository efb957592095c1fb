#include "networkcheck.h"

#if !KIV_QT_NETWORK_INFORMATION
#    include <QNetworkConfigurationManager>
#endif

#include <QMetaObject>
#include <QObject>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace KivNetwork {

bool isUsable(const Adapter &adapter)
{
    if (adapter.type != QNetworkInterface::Ethernet && adapter.type != QNetworkInterface::Wifi)
        return false;
    for (const char *word : {"virtual", "loopback", "VMware"}) {
        if (adapter.humanReadableName.indexOf(QLatin1String(word), 0, Qt::CaseInsensitive) >= 0)
            return false;
    }
    const QNetworkInterface::InterfaceFlags required = QNetworkInterface::IsUp
        | QNetworkInterface::IsRunning | QNetworkInterface::CanBroadcast
        | QNetworkInterface::CanMulticast;
    return (adapter.flags & required) == required
        && !adapter.flags.testFlag(QNetworkInterface::IsLoopBack);
}

bool anyUsable(const QList<Adapter> &adapters)
{
    return std::any_of(adapters.cbegin(), adapters.cend(), isUsable);
}

QList<Adapter> systemAdapters()
{
    QList<Adapter> adapters;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    adapters.reserve(interfaces.size());
    for (const QNetworkInterface &adapter : interfaces)
        adapters.append({adapter.type(), adapter.humanReadableName(), adapter.flags()});
    return adapters;
}

bool decide(Reachability backend, bool adapterUp)
{
    return adapterUp && backend != Reachability::Offline;
}

#if KIV_QT_NETWORK_INFORMATION
Reachability fromNetworkInformation(QNetworkInformation::Reachability reachability)
{
    switch (reachability) {
    case QNetworkInformation::Reachability::Online:
        return Reachability::Online;
    case QNetworkInformation::Reachability::Unknown:
        return Reachability::Unknown;
    case QNetworkInformation::Reachability::Disconnected:
    case QNetworkInformation::Reachability::Local:
    case QNetworkInformation::Reachability::Site:
        break;
    }
    return Reachability::Offline;
}

Reachability systemReachability()
{
    // Qt keeps the backend it loads for the rest of the process: one attempt is enough. One
    // the host loaded itself is used as it is, never replaced.
    static const bool loaded = QNetworkInformation::instance()
        || QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability);
    const QNetworkInformation *information = QNetworkInformation::instance();
    if (!loaded || !information)
        return Reachability::NoBackend;
    return fromNetworkInformation(information->reachability());
}
#else
Reachability systemReachability()
{
    // The bearer API is deprecated in Qt 5.15 but is still the one that knows the online state.
    // Every check asks a new manager.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    const QNetworkConfigurationManager manager;
    return manager.isOnline() ? Reachability::Online : Reachability::Offline;
    QT_WARNING_POP
}
#endif

bool systemOnline()
{
    return decide(systemReachability(), true);
}

Queries &queries()
{
    static Queries current;
    return current;
}

namespace {

// Made once a process; never destroyed, so a preparation still running at the exit finds it.
struct Preparation
{
    std::once_flag once;
    std::shared_future<void> done;
};

Preparation &preparation()
{
    static auto *made = new Preparation;
    return *made;
}

// The system's own queries, whatever a test put in their place.
void warmUp()
{
    (void)systemAdapters();
    (void)systemOnline();
}

} // namespace

void prepare(QObject *owner)
{
    Preparation &state = preparation();
    std::call_once(state.once, [&state, owner] {
#if KIV_QT_NETWORK_INFORMATION
        // On the owner's thread, at its next turn of the event loop.
        QMetaObject::invokeMethod(
            owner, [] { warmUp(); }, Qt::QueuedConnection);
        std::promise<void> ready;
        ready.set_value();
        state.done = ready.get_future().share();
#else
        Q_UNUSED(owner)
        std::packaged_task<void()> task(warmUp);
        state.done = task.get_future().share();
        try {
            // Detached: awaitPrepared() bounds the wait, and the library stays loaded.
            std::thread(std::move(task)).detach();
        } catch (...) {
            std::promise<void> ready;
            ready.set_value();
            state.done = ready.get_future().share();
        }
#endif
    });
}

void awaitPrepared(int msecs)
{
    const std::shared_future<void> done = preparation().done;
    if (done.valid())
        done.wait_for(std::chrono::milliseconds(msecs));
}

} // namespace KivNetwork

bool isnetfaceup()
{
    return KivNetwork::anyUsable(KivNetwork::queries().adapters());
}
