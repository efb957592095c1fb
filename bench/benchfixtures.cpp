/*
 * Builds the shared plugin and sinks at first use, queues their deletion with beforeExit(), and
 * starts the run on a host thread marked before anything is registered.
 */
#include "benchfixtures.h"

#include "benchrecords.h"
#include "benchrunner.h"
#include "benchtransport.h"
#include "kivplugin.h"

namespace Bench {

KivPlugin *sharedPlugin()
{
    static KivPlugin *plugin = nullptr;
    if (!plugin) {
        plugin = newPlugin();
        beforeExit([] {
            delete plugin;
            plugin = nullptr;
        });
    }
    return plugin;
}

SinkPair *sharedSinks()
{
    static SinkPair *sinks = nullptr;
    if (!sinks) {
        sinks = new SinkPair;
        beforeExit([] {
            delete sinks;
            sinks = nullptr;
        });
    }
    return sinks;
}

int run(int argc, char **argv, const std::function<void()> &registerAll)
{
    // The hold goes off before the cleanups: deleting the sinks waits for their threads, which may
    // still stand in waitWhileHeld().
    return runBenchmarks(
        argc, argv, Application::Core,
        [&] {
            BenchTransport::markHostThread();
            registerAll();
        },
        [] { BenchTransport::setHold(false); });
}

} // namespace Bench
