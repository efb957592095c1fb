/*
 * Takes a benchmark executable from its arguments to its teardown, where the deletions that
 * fixtures queued through beforeExit() run while the application still exists.
 */
#include "benchrunner.h"

#include "benchpairs.h"
#include "kivinterface.h"
#include "testenvironment.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaType>

#include <memory>
#include <vector>

namespace {

std::vector<std::function<void()>> cleanups;

} // namespace

namespace Bench {

int runBenchmarks(int argc, char **argv, Application application,
                  const std::function<void()> &registerAll, const std::function<void()> &afterRun)
{
    benchmark::Initialize(&argc, argv);
    // Each step removes the arguments it knows, so whatever remains is unknown and ends the run
    // with 1.
    takeRoundsArgument(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    const std::unique_ptr<QCoreApplication> app(application == Application::Gui
                                                    ? new QGuiApplication(argc, argv)
                                                    : new QCoreApplication(argc, argv));
    PageCatcher browser;
    qRegisterMetaType<KivBag>("KivBag");
    registerAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (afterRun)
        afterRun();
    // A fixture made later may use an earlier one, so it goes first. A cleanup must not call
    // beforeExit(), as growing the list could invalidate the iterator.
    for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it)
        (*it)();
    cleanups.clear();
    return 0;
}

void beforeExit(std::function<void()> cleanup)
{
    cleanups.push_back(std::move(cleanup));
}

} // namespace Bench
