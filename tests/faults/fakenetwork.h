#ifndef FAKENETWORK_H
#define FAKENETWORK_H

#include "networkcheck.h"

#include <atomic>

// The system queries behind the plugin's network check, answered by the test: a usable
// Ethernet adapter and the online state exactly while `up` is set.
struct FakeNetwork
{
    static inline std::atomic<bool> up{true};

    explicit FakeNetwork(bool isUp = true)
    {
        up = isUp;
        KivNetwork::queries().adapters = [] {
            using I = QNetworkInterface;
            const I::InterfaceFlags flags =
                I::IsUp | I::IsRunning | I::CanBroadcast | I::CanMulticast;
            return QList<KivNetwork::Adapter>{
                {I::Ethernet, QStringLiteral("eth0"), up ? flags : I::InterfaceFlags()}};
        };
        KivNetwork::queries().online = [] {
            return up.load();
        };
    }
    ~FakeNetwork() { KivNetwork::queries() = KivNetwork::Queries(); }
    FakeNetwork(const FakeNetwork &) = delete;
    FakeNetwork &operator=(const FakeNetwork &) = delete;
};

#endif // FAKENETWORK_H
