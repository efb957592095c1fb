// A host that loads the built plugin file with the transport it finds beside it (the stand-in),
// lets threads of its own report at full speed for a while, then unloads the plugin, round after
// round, and prints how long each unload took:
//
//   teardownhost PLUGIN ROUNDS THREADS REPORT_MS
//
// prints "round <n> teardown <microseconds>" for each round. The transport's settings (URLs,
// outbox) come from the environment the caller gives it.

#include "kivinterface.h"
#include "samplerecords.h"
#include "testenvironment.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPluginLoader>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

KivBag report(int thread, int n)
{
    return SampleRecords::event(QStringLiteral("Teardown"), QStringLiteral("t%1").arg(thread),
                                {QStringLiteral("r%1").arg(n)});
}

// Reports from a thread of the host's own until told to stop: reports, core functions and map
// reports in turn, as a busy host makes them.
void reportUntil(KivInterface *kiv, int thread, const std::atomic<bool> &stop)
{
    for (int n = 0; !stop.load(std::memory_order_relaxed); ++n) {
        switch (n % 4) {
        case 0:
        case 1:
            kiv->dataReport(report(thread, n), false);
            break;
        case 2:
            kiv->coreFuncFlag(report(thread, n), n % 8 == 2);
            break;
        default:
            kiv->reportSpecial(
                {{QLatin1String(KivMapReport::tid), QStringLiteral("UA-t*Reveda*G-t")},
                 {QLatin1String(KivMapReport::sendGa3), true},
                 {QLatin1String(KivMapReport::sendIt), true},
                 {QLatin1String(KivMapReport::action), QString::number(n)}});
            break;
        }
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 5)
        return 2;
    const QString pluginFile = args.at(1);
    const int rounds = args.at(2).toInt();
    const int threads = args.at(3).toInt();
    const int reportMs = args.at(4).toInt();
    PageCatcher browser;

    for (int round = 0; round < rounds; ++round) {
        QPluginLoader loader(pluginFile);
        auto *kiv = qobject_cast<KivInterface *>(loader.instance());
        if (!kiv) {
            std::fprintf(stderr, "%s\n", qPrintable(loader.errorString()));
            return 3;
        }
        kiv->init(QStringLiteral("UA-t"), QStringLiteral("G-t"), QStringLiteral("Teardown"),
                  QStringLiteral("1.0"), QUrl(QStringLiteral("https://example.org/i")),
                  QUrl(QStringLiteral("https://example.org/u")));

        std::atomic<bool> stop{false};
        std::vector<std::thread> reporters;
        for (int t = 0; t < threads; ++t)
            reporters.emplace_back(reportUntil, kiv, t, std::cref(stop));
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < reportMs)
            app.processEvents(QEventLoop::AllEvents, 10);
        stop.store(true);
        for (std::thread &reporter : reporters)
            reporter.join();

        clock.restart();
        loader.unload();
        const qint64 teardownUs = clock.nsecsElapsed() / 1000;
        std::printf("round %d teardown %lld\n", round, static_cast<long long>(teardownUs));
        std::fflush(stdout);
    }
    return 0;
}
