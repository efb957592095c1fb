// The idle host: the plugin set up, its reports delivered or left waiting, then an idle event
// loop until stdin closes.
#include "idlehost.h"

#include "benchpairs.h"
#include "benchrecords.h"
#include "kivplugin.h"
#include "loopbackprocess.h"
#include "testenvironment.h"
#include "transportplace.h"

#include <QEventLoop>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <memory>

#include <unistd.h>

namespace {

constexpr int reports = 20;
// After the set-up, before "ready": what the set-up started has settled.
constexpr int settleMs = 2000;

// Runs a nested event loop instead of sleeping, so timers, sockets and queued calls of this thread
// are still served meanwhile.
void runEventsFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

QString IdleHost::nameOf(Case which)
{
    switch (which) {
    case Case::Fresh:
        return QStringLiteral("fresh");
    case Case::Delivered:
        return QStringLiteral("delivered");
    case Case::ServerDown:
        return QStringLiteral("down");
    }
    return {};
}

int IdleHost::run(const QString &which, int argc, char **argv)
{
    // The names are compared through nameOf(), so the parent and this child cannot disagree on
    // them; an unknown one ends here, before any Qt application exists.
    Case chosen = Case::Fresh;
    if (which == nameOf(Case::Delivered))
        chosen = Case::Delivered;
    else if (which == nameOf(Case::ServerDown))
        chosen = Case::ServerDown;
    else if (which != nameOf(Case::Fresh))
        return 2;

    QGuiApplication app(argc, argv);
    PageCatcher browser;
    qRegisterMetaType<KivBag>("KivBag");
    // A live server, or a port nothing listens on: every try is refused at once.
    std::unique_ptr<LoopbackProcess> server;
    if (chosen != Case::ServerDown)
        server = std::make_unique<LoopbackProcess>();
    const int port = server ? server->port() : LoopbackServer::freePort();
    const TransportPlace place(TransportPlace::Urls::Deployment, port);
    // Declared after the server and the place, so it is destroyed before either of them.
    std::unique_ptr<KivPlugin> plugin(Bench::newPlugin());

    if (chosen != Case::Fresh) {
        const KivBag record = Bench::typicalRecord();
        for (int i = 0; i < reports; ++i)
            plugin->dataReport(record, false);
        // Delivered needs both counts to reach 20, the own reports and the Measurement Protocol
        // events, as the two arrive separately. ServerDown waits for 2 * 20 = 40 stored entries
        // instead.
        const bool done = chosen == Case::Delivered
            ? Bench::waitUntil(
                [&] {
                    return server->counts().requests(LoopbackCounts::Report) >= reports
                        && server->counts().events() >= reports;
                },
                20000, std::chrono::milliseconds(1))
            : Bench::waitUntil([&] { return place.stored() >= 2 * reports; }, 20000,
                               std::chrono::milliseconds(5));
        // Leaves without printing "ready", so a parent reading stdout sees it close rather than
        // measuring a host in the wrong state.
        if (!done)
            return 1;
    }
    runEventsFor(settleMs);
    std::printf("ready %s\n", qPrintable(place.outboxPath()));
    // Stdout is fully buffered when it is a pipe, and the line would otherwise stay in the buffer
    // while the event loop runs.
    std::fflush(stdout);

    // The notifier also fires at end of file, where read() returns 0 and the host quits. Bytes
    // that do arrive are taken one at a time and ignored.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char byte;
        if (::read(STDIN_FILENO, &byte, 1) <= 0)
            app.quit();
    });
    app.exec();
    return 0;
}
