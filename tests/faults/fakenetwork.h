#ifndef FAKENETWORK_H
#define FAKENETWORK_H

#include "networkcheck.h"

#include <QList>

#include <atomic>

// The system queries behind the plugin's network check, answered by the test for as long as
// the guard lives, and the system's own again once it is gone: one usable Ethernet adapter
// while the adapter is up and the online state the test sets, or a list of adapters of the
// test's. Counts the queries made.
class FakeNetwork
{
public:
    // The adapter and the online state both up, or both down.
    explicit FakeNetwork(bool isUp = true)
        : FakeNetwork(isUp, isUp)
    { }

    FakeNetwork(bool isAdapterUp, bool isOnline)
    {
        adapterUp = isAdapterUp;
        online = isOnline;
        install([] {
            using I = QNetworkInterface;
            const I::InterfaceFlags flags =
                I::IsUp | I::IsRunning | I::CanBroadcast | I::CanMulticast;
            return QList<KivNetwork::Adapter>{
                {I::Ethernet, QStringLiteral("eth0"), adapterUp ? flags : I::InterfaceFlags()}};
        });
    }

    // The adapters query answers the list, the online query isOnline.
    explicit FakeNetwork(const QList<KivNetwork::Adapter> &list, bool isOnline = true)
    {
        listed = list;
        online = isOnline;
        install([] { return listed; });
    }

    ~FakeNetwork() { KivNetwork::queries() = KivNetwork::Queries(); }
    FakeNetwork(const FakeNetwork &) = delete;
    FakeNetwork &operator=(const FakeNetwork &) = delete;

    // The adapter and the online state, from any thread.
    void setUp(bool isUp)
    {
        adapterUp = isUp;
        online = isUp;
    }
    bool isUp() const { return adapterUp && online; }

    static int adapterQueries() { return adapterCount; }
    static int onlineQueries() { return onlineCount; }

private:
    using AdapterQuery = QList<KivNetwork::Adapter> (*)();

    void install(AdapterQuery adapters)
    {
        answer = adapters;
        adapterCount = 0;
        onlineCount = 0;
        KivNetwork::queries().adapters = [] {
            ++adapterCount;
            return answer.load()();
        };
        KivNetwork::queries().online = [] {
            ++onlineCount;
            return online.load();
        };
    }

    static inline std::atomic<bool> adapterUp{true};
    static inline std::atomic<bool> online{true};
    static inline std::atomic<int> adapterCount{0};
    static inline std::atomic<int> onlineCount{0};
    static inline std::atomic<AdapterQuery> answer{nullptr};
    // Set before the guard's queries are in place, read only while they are.
    static inline QList<KivNetwork::Adapter> listed;
};

#endif // FAKENETWORK_H
