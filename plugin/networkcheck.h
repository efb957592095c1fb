#ifndef NETWORKCHECK_H
#define NETWORKCHECK_H

#include "kivqtcompat.h"

#include <QList>
#include <QNetworkInterface>
#include <QString>

#if KIV_QT_NETWORK_INFORMATION
#    include <QNetworkInformation>
#endif

// Whether a synchronous report may be delivered: a physical Ethernet or Wi-Fi adapter is up
// and the system does not say it is offline.
namespace KivNetwork {

// What the system's reachability backend answers: Qt 6's QNetworkInformation, or Qt 5's
// bearer management (QNetworkConfigurationManager::isOnline()), which is Online or Offline.
enum class Reachability {
    NoBackend, // no backend with reachability could be loaded
    Unknown, // a backend, but it cannot tell
    Offline,
    Online,
};

// The check's decision from the backend's answer and the adapter test's: a usable adapter is
// required, and a backend answer of Offline says no. Without a backend, or with an Unknown
// answer, the adapter test alone decides.
bool decide(Reachability backend, bool adapterUp);

#if KIV_QT_NETWORK_INFORMATION
// Online only for Reachability::Online: Disconnected, Local and Site are Offline.
Reachability fromNetworkInformation(QNetworkInformation::Reachability reachability);
#endif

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

// The check's first use is slow (Qt loads its reachability backend, about 10 ms): prepare()
// makes it now, off the calling thread where Qt allows it (Qt 5: its bearer management moves
// itself to a thread of its own), else on the object's thread as soon as its event loop runs
// (Qt 6: the backend must live on that thread to hear of changes). It changes nothing of what
// the check decides. Once a process; awaitPrepared() waits for it at most msecs.
void prepare(QObject *owner);
void awaitPrepared(int msecs);
// The backend's answer. Qt 6 loads a backend at the first call, for the rest of the process,
// unless the host has loaded one.
Reachability systemReachability();
// The backend's share of decide(): false only when it answers Offline.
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
