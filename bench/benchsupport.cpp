/*
 * Carries a benchmark executable from isolated user folders to teardown and supplies what its
 * benchmarks share. A subject goes through a plugin from newPlugin() or sharedPlugin(), its floor
 * through a SinkPair whose two workers do the payload building alone. Progress on either side is
 * the smaller of two counts, which waitUntil() can poll. Shared fixtures queue their deletion with
 * beforeExit(), and run() carries it out before the application is destroyed.
 */
#include "benchsupport.h"

#include "benchtransport.h"
#include "kivgoogledealer.h"
#include "kivplugin.h"
#include "referencedocument.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QJsonDocument>
#include <QMetaType>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

std::vector<std::function<void()>> cleanups;

// Takes the place of the browser for the install and update pages init() opens.
class PageCatcher : public QObject
{
    Q_OBJECT
public:
    PageCatcher()
    {
        // Qt calls the slot by this name with the address, so the slot has to keep both its name
        // and its QUrl parameter.
        for (const char *scheme : {"http", "https", "file", ""})
            QDesktopServices::setUrlHandler(QLatin1String(scheme), this, "open");
    }
    ~PageCatcher() override
    {
        // The handlers refer to this object, so they have to be gone before it is.
        for (const char *scheme : {"http", "https", "file", ""})
            QDesktopServices::unsetUrlHandler(QLatin1String(scheme));
    }

public slots:
    void open(const QUrl &) { }
};

void postTo(QObject *sink, const KivBag &report)
{
    // Called from the host thread, this queues the call on the sink's own thread; KivBag has to be
    // registered by then for the argument to be copied into the event.
    QMetaObject::invokeMethod(sink, "setData", Qt::AutoConnection, Q_ARG(KivBag, report));
}

QThread *startedThreadFor(QObject *object)
{
    auto *thread = new QThread;
    // Moved before the start, while the object still belongs to the calling thread; it must have
    // no parent, or Qt refuses the move.
    object->moveToThread(thread);
    thread->start(QThread::InheritPriority);
    return thread;
}

void stopThread(QThread *thread)
{
    thread->quit();
    thread->wait();
    delete thread;
}

} // namespace

namespace Bench {

KivRecords::Defaults defaults()
{
    return {QStringLiteral("UA-4711-1"), QStringLiteral("G-BENCH42"),
            QStringLiteral("BenchProduct"), QStringLiteral("3.2.1")};
}

const QUrl &installUrl()
{
    static const QUrl url(QStringLiteral("https://example.org/installed"));
    return url;
}

const QUrl &updateUrl()
{
    static const QUrl url(QStringLiteral("https://example.org/updated"));
    return url;
}

KivBag typicalRecord()
{
    KivBag r;
    r.pid = QStringLiteral("p-1001");
    r.account = QStringLiteral("user@example.org");
    r.isLogin = true;
    r.category = QStringLiteral("Editor");
    r.action = QStringLiteral("Save");
    r.labels = QStringList{QStringLiteral("pdf"), QStringLiteral("toolbar"),
                           QStringLiteral("ctrl-s"), QStringLiteral("a4")};
    r.dimension = QStringLiteral("&cd1=pro&cd2=en");
    return r;
}

KivBag heavyRecord()
{
    KivBag r = typicalRecord();
    r.labels.clear();
    // Gives label-00-abcdefgh to label-31-abcdefgh, the number padded so that each label has 17
    // characters.
    for (int i = 0; i < 32; ++i)
        r.labels.append(QStringLiteral("label-%1-abcdefgh").arg(i, 2, 10, QLatin1Char('0')));
    QString dimension;
    // The last piece added is i = 37, with 37 * 37 = 1369 as its value; it brings the text from
    // 999 to 1027 characters.
    for (int i = 1; dimension.size() < 1024; ++i)
        dimension += QStringLiteral("&cd%1=dimension-value-%2").arg(i).arg(i * 37, 6);
    // Cuts the last three digits, 369, to land on exactly 1024.
    r.dimension = dimension.left(1024);
    r.keyPoint = QStringLiteral("export-finished");
    r.coreFuncName = QStringLiteral("Export");
    r.funcStep = 3;
    return r;
}

QVariantMap specialMap()
{
    return {{QStringLiteral("tid"), QStringLiteral("UA-4711-1*Reveda*G-BENCH42")},
            {QStringLiteral("sendGa3"), true},
            {QStringLiteral("name"), QStringLiteral("BenchProduct")},
            {QStringLiteral("version"), QStringLiteral("3.2.1")},
            {QStringLiteral("category"), QStringLiteral("Editor")},
            {QStringLiteral("action"), QStringLiteral("Save")},
            {QStringLiteral("label"), QStringLiteral("toolbar")},
            {QStringLiteral("sendIt"), true}};
}

KivPlugin *newPlugin()
{
    auto *plugin = new KivPlugin;
    const KivRecords::Defaults d = defaults();
    plugin->init(d.ga3Tid, d.ga4Tid, d.productName, d.productVersion, installUrl(), updateUrl());
    return plugin;
}

KivPlugin *sharedPlugin()
{
    static KivPlugin *plugin = nullptr;
    // The cleanup puts the pointer back to null, so a deleted plugin is not handed out.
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

namespace Payload {

void google(const KivBag &r)
{
    if (!r.ga3Tid.isEmpty()) {
        const QStringList event = KivGoogleDealer::ga3Event(r);
        QByteArray ga3[7];
        for (int i = 0; i < 7; ++i)
            ga3[i] = event.at(i).toUtf8();
        benchmark::DoNotOptimize(ga3);
    }
    if (!r.ga4Tid.isEmpty()) {
        const QByteArray query = KivGoogleDealer::ga4Query(r).toUtf8();
        benchmark::DoNotOptimize(query.constData());
    }
}

QByteArray json(const KivBag &report, KivTessarineDealer::DocumentBuilder &documents)
{
    return documents.build(report, defaultState(), false);
}

KivTessarineDealer::ReportState defaultState()
{
    KivTessarineDealer::ReportState state;
    state.isNew = true;
    state.brand = QStringLiteral("PC");
    state.model = QStringLiteral("PC");
    return state;
}

} // namespace Payload

QJsonObject reportObject(const KivBag &r)
{
    return ReferenceDocument::object(r, Payload::defaultState(), false);
}

Sink::Sink(Kind kind)
    : kind(kind)
{ }

void Sink::setData(KivBag report)
{
    // Held before any work, so reports pile up in the queue uncounted while the hold is on.
    BenchTransport::waitWhileHeld();
    if (kind == Google) {
        Payload::google(report);
    } else {
        // The builder is reused from call to call; only the sink's thread uses it here, so it has
        // no lock.
        const QByteArray json = Payload::json(report, documents);
        benchmark::DoNotOptimize(json.constData());
    }
    handled.fetch_add(1, std::memory_order_release);
}

SinkPair::SinkPair()
    : google(new Sink(Sink::Google))
    , json(new Sink(Sink::Json))
{
    googleThread = startedThreadFor(google);
    jsonThread = startedThreadFor(json);
}

SinkPair::~SinkPair()
{
    stop();
}

void SinkPair::post(const KivBag &record)
{
    const KivBag copy = record;
    postTo(google, copy);
    postTo(json, copy);
}

quint64 SinkPair::handled() const
{
    // With counts of 7 and 5 the result is 5, the reports both have finished. Needs both sinks, so
    // it is not for use after stop().
    return std::min(google->handled.load(std::memory_order_acquire),
                    json->handled.load(std::memory_order_acquire));
}

void SinkPair::stop()
{
    // Each half is skipped once its thread is gone, so stop() can be called directly and again
    // from the destructor.
    if (jsonThread) {
        stopThread(jsonThread);
        jsonThread = nullptr;
        delete json;
        json = nullptr;
    }
    if (googleThread) {
        stopThread(googleThread);
        googleThread = nullptr;
        delete google;
        google = nullptr;
    }
}

quint64 pluginHandled()
{
    return std::min(BenchTransport::ga4Hits(), BenchTransport::reportJsons());
}

bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.hasExpired(timeoutMs))
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

qint64 statusBytes(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // The colon makes the whole field name match, not a longer one that starts alike.
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(prefix)) {
            // "VmRSS: 5120 kB" leaves "5120", which becomes 5242880 bytes; text that is no number
            // gives 0.
            const QByteArray kilobytes = line.mid(prefix.size()).trimmed().split(' ').value(0);
            return kilobytes.toLongLong() * 1024;
        }
    }
    return -1;
}

void resetPeakMemory()
{
    // If the file cannot be opened, the peak stays as it was and the caller is not told.
    if (FILE *refs = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", refs);
        std::fclose(refs);
    }
}

void beforeExit(std::function<void()> cleanup)
{
    cleanups.push_back(std::move(cleanup));
}

int run(int argc, char **argv, const std::function<void()> &registerAll)
{
    // Before anything reads QSettings: the benchmarks never touch the user's settings.
    QTemporaryDir userFolder;
    // The folder is declared first and so removed last, after the application has gone.
    const QByteArray root = QFile::encodeName(userFolder.path());
    qputenv("XDG_CONFIG_HOME", root + "/config");
    qputenv("XDG_DATA_HOME", root + "/data");
    qputenv("XDG_CACHE_HOME", root + "/cache");

    benchmark::Initialize(&argc, argv);
    takeRoundsArgument(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    QCoreApplication app(argc, argv);
    // Declared after app and therefore destroyed before it.
    PageCatcher browser;
    qRegisterMetaType<KivBag>("KivBag");
    BenchTransport::markHostThread();
    registerAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A worker still waiting in the hold would keep stopThread() from returning, so it is released
    // before the fixtures go.
    BenchTransport::setHold(false);
    // Later fixtures may rest on earlier ones. A cleanup must not add another, as that could
    // invalidate the iterator.
    for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it)
        (*it)();
    cleanups.clear();
    return 0;
}

} // namespace Bench

#include "benchsupport.moc"
