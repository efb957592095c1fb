#ifndef BENCHRUNNER_H
#define BENCHRUNNER_H

// The main() of every benchmark executable. The user folders are already isolated before
// main (tests/support/testenvironment.cpp), so nothing here or in a benchmark touches the
// user's settings.

#include <functional>

namespace Bench {

enum class Application { Core, Gui };

// Takes the benchmark arguments and --rounds, creates the application, registers the stand-in
// browser and KivBag, calls registerAll(), runs the benchmarks, calls afterRun() and then the
// cleanups, the application still there.
int runBenchmarks(int argc, char **argv, Application application,
                  const std::function<void()> &registerAll,
                  const std::function<void()> &afterRun = {});

// Runs after the benchmarks, before the application goes, last registered first.
void beforeExit(std::function<void()> cleanup);

// The one fixture of its type, made and filled (fill()) at its first use, for the benchmarks
// that share it, and gone before the application goes.
template<typename Fixture>
Fixture &filledOnce()
{
    static Fixture *const fixture = [] {
        auto *made = new Fixture;
        made->fill();
        beforeExit([made] { delete made; });
        return made;
    }();
    return *fixture;
}

} // namespace Bench

#endif // BENCHRUNNER_H
