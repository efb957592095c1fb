// A host whose transport never returns from a call: it deletes the plugin, prints how long
// that took ("teardown <ms>") and leaves main() with the worker still inside the call.

#include "kivplugin.h"
#include "testtransport.h"

#include <QElapsedTimer>
#include <QGuiApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    TestTransport::setBlocking(QByteArray(), true);
    auto *plugin = new KivPlugin;
    plugin->init(QStringLiteral("UA-x"), QStringLiteral("G-x"), QStringLiteral("Stuck"),
                 QStringLiteral("1.0"), QUrl(), QUrl());
    KivBag report;
    report.category = QStringLiteral("Stuck");
    plugin->dataReport(report, false);
    if (!TestTransport::waitUntilBlocked(2, 10000))
        return 3;

    QElapsedTimer teardown;
    teardown.start();
    delete plugin;
    std::printf("teardown %lld\n", static_cast<long long>(teardown.elapsed()));
    std::fflush(stdout);
    return 0;
}
