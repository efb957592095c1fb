#ifndef NETWORKCHECK_H
#define NETWORKCHECK_H

#include <QList>
#include <QNetworkInterface>
#include <QString>

// Whether a synchronous report may be delivered: a physical Ethernet or Wi-Fi adapter is up
// and the system does not say it is offline.
namespace KivNetwork {

// What the system reports of its connection to the internet: Qt 6's QNetworkInformation
// reachability (Online only for Reachability::Online; Disconnected, Local and Site are
// Offline), or Qt 5's QNetworkConfigurationManager::isOnline(), which is Online or Offline.
enum class Reachability {
    NoBackend, // no reachability backend could be loaded
    Unknown, // a backend, but it cannot tell
    Offline,
    Online,
};

// Online unless the system reports itself offline: without a backend, or with an unknown
// answer, the adapter test alone decides.
bool isOnline(Reachability reachability);

// What the check needs to know of one network adapter.
struct Adapter
{
    QNetworkInterface::InterfaceType type = QNetworkInterface::Unknown;
    QString humanReadableName;
    QNetworkInterface::InterfaceFlags flags;
};

// An Ethernet or Wi-Fi adapter, not named like a virtual or loopback one, that is up,
// running, can broadcast and multicast, and is no loopback.
bool isUsable(const Adapter &adapter);
bool anyUsable(const QList<Adapter> &adapters);

QList<Adapter> systemAdapters();
Reachability systemReachability();
// isOnline(systemReachability())
bool systemOnline();

// The two system queries behind the check. Tests replace them to choose the path a report
// takes; the plugin itself never changes them.
struct Queries
{
    QList<Adapter> (*adapters)() = systemAdapters;
    bool (*online)() = systemOnline;
};
Queries &queries();

} // namespace KivNetwork

// True when at least one usable adapter is up.
bool isnetfaceup();

#endif // NETWORKCHECK_H
