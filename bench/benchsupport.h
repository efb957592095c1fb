#ifndef BENCHSUPPORT_H
#define BENCHSUPPORT_H

// What every benchmark executable shares: isolated user folders, a stand-in browser, the
// records, the dealers' payload building alone, the floors' worker threads, and the pairing
// of every subject with its floor.

#include "benchpairs.h"
#include "kivinterface.h"
#include "kivtessarinedealer.h"
#include "reportrecords.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

class KivPlugin;

namespace Bench {

// The values init() receives in every benchmark.
KivRecords::Defaults defaults();
const QUrl &installUrl();
const QUrl &updateUrl();

// A report as a host hands it over: no ids, name, version or event type, so that completion
// has work to do. Four labels and short strings.
KivBag typicalRecord();
// 32 labels, a dimension of about 1 KB, and every optional GA4 suffix.
KivBag heavyRecord();
// The map of eight keys reportSpecial() receives, meant for both dealers.
QVariantMap specialMap();

// A plugin after init(), owned by the caller.
KivPlugin *newPlugin();

// The dealers' payload building alone, as a floor does it where the plugin would deliver: the
// GA dealer's seven GA3 strings and GA4 query as UTF-8, the own dealer's document.
namespace Payload {
void google(const KivBag &report);
QByteArray json(const KivBag &report, KivTessarineDealer::DocumentBuilder &documents);
// What the own dealer has after init() in a run that is the first of the day, before any
// cross-end id arrives.
KivTessarineDealer::ReportState defaultState();
} // namespace Payload

// The object the own dealer serialises for a report in that state, without "entry", built
// with one QJsonObject::insert per key.
QJsonObject reportObject(const KivBag &report);

// A worker object that stands in for a dealer: the same invokable, doing only that dealer's
// payload building (no lock, no transport, no retry). It waits while BenchTransport's hold is
// on.
class Sink : public QObject
{
    Q_OBJECT
public:
    enum Kind { Google, Json };
    explicit Sink(Kind kind);

    Q_INVOKABLE void setData(KivBag report);

    // On a line of its own, away from what the posting thread touches.
    alignas(64) std::atomic<quint64> handled{0};

private:
    Kind kind;
    KivTessarineDealer::DocumentBuilder documents;
};

// Two sinks, each on a running thread of its own, as the plugin's two dealers are.
class SinkPair
{
public:
    SinkPair();
    ~SinkPair();
    SinkPair(const SinkPair &) = delete;
    SinkPair &operator=(const SinkPair &) = delete;

    // What the floor does on the host thread per report: a copy of the record and two posts.
    void post(const KivBag &record);
    // Reports both sinks have handled.
    quint64 handled() const;
    // Ends both threads and deletes the sinks, tessarine's stand-in first as the plugin does.
    void stop();

    Sink *google = nullptr;
    Sink *json = nullptr;

private:
    QThread *googleThread = nullptr;
    QThread *jsonThread = nullptr;
};

// Reports both of the plugin's dealers have handed to the transport (GA4 and JSON counted).
quint64 pluginHandled();

bool waitUntil(const std::function<bool()> &done, int timeoutMs = 120000);

// VmRSS or VmHWM of this process in bytes, from /proc/self/status.
qint64 statusBytes(const char *field);
// Sets VmHWM back to the current VmRSS.
void resetPeakMemory();

// Runs after the benchmarks, before the application goes, last registered first.
void beforeExit(std::function<void()> cleanup);

// Fixtures made on first use and kept for the whole run (the throughput makes its own every
// round instead).
KivPlugin *sharedPlugin();
SinkPair *sharedSinks();

// Isolates the user folders, creates the application, registers the stand-in browser and
// KivBag, calls registerAll() and runs the benchmarks.
int run(int argc, char **argv, const std::function<void()> &registerAll);

} // namespace Bench

#endif // BENCHSUPPORT_H
