// Fills a collector store quickly for the dashboard's timing: the collector benchmarks' rows
// (CollectorCorpus::syntheticRows, one product over the last days), written through the SQLite
// engine's own write() in large batches, without syncing each one, in the index's order.
//
//   dashboardstore STORE EVENTS [DAYS [INSTALLATIONS]]

#include "collectorcorpus.h"
#include "sqliteeventstore.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <tuple>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    bool ok = arguments.size() >= 3 && arguments.size() <= 5;
    const int events = ok ? arguments.at(2).toInt(&ok) : 0;
    const int days = ok && arguments.size() > 3 ? arguments.at(3).toInt(&ok) : 90;
    const int installations = ok && arguments.size() > 4 ? arguments.at(4).toInt(&ok) : 20000;
    if (!ok || events < 0 || days < 1 || installations < 1) {
        std::fprintf(stderr, "usage: dashboardstore STORE EVENTS [DAYS [INSTALLATIONS]]\n");
        return 2;
    }

    SqliteEventStore::Options options;
    options.path = arguments.at(1);
    options.fullSync = false;
    QString error;
    const std::unique_ptr<SqliteEventStore> store = SqliteEventStore::open(options, &error);
    if (!store) {
        std::fprintf(stderr, "dashboardstore: %s\n", qPrintable(error));
        return 1;
    }
    QElapsedTimer timer;
    timer.start();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    constexpr int batch = 100000;
    HealthCounts counts;
    for (int written = 0, part = 0; written < events; written += batch, ++part) {
        const int size = std::min(batch, events - written);
        std::vector<EventRow> rows =
            CollectorCorpus::syntheticRows(size, days, installations, 1000 + unsigned(part), now);
        // In the order of the store's index, under keys that grow: each batch lands in a few
        // runs of pages instead of a million random places.
        std::sort(rows.begin(), rows.end(), [](const EventRow &a, const EventRow &b) {
            return std::tie(a.day, a.installation) < std::tie(b.day, b.installation);
        });
        for (int i = 0; i < size; ++i)
            rows[size_t(i)].key = QByteArray::number(written + i).rightJustified(10, '0');
        std::vector<bool> inserted;
        const StoreError failure = store->write(rows, counts, &inserted);
        if (failure.failed()) {
            std::fprintf(stderr, "dashboardstore: %s\n", qPrintable(failure.message));
            return 1;
        }
    }
    std::printf("dashboardstore: %d events of %s over %d days from %d installations in %.1f s\n",
                events, CollectorCorpus::product, days, installations,
                double(timer.elapsed()) / 1000.0);
    return 0;
}
