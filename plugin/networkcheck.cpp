#include "networkcheck.h"

#include <QNetworkConfigurationManager>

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

bool systemOnline()
{
    // The bearer API is deprecated in Qt 5.15 but is still the one that knows the online state.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    const QNetworkConfigurationManager manager;
    return manager.isOnline();
    QT_WARNING_POP
}

Queries &queries()
{
    static Queries current;
    return current;
}

} // namespace KivNetwork

bool isnetfaceup()
{
    return KivNetwork::anyUsable(KivNetwork::queries().adapters());
}
