// A process that reports through the stand-in transport, for the tests that need more than one
// process, a kill or an exit: tst_outboxdelivery starts it with the environment it needs.
//
//   outboxclient send FIRST COUNT PAUSE_US     reports FIRST... (COUNT 0: until killed), prints
//                                              "seq ga3 ga4 json" with the send codes of each
//   outboxclient send-wait FIRST COUNT PAUSE_US the same, then waits for the end of stdin
//   outboxclient wait                          a transport object until stdin ends
//   outboxclient exit-alive COUNT              reports, then exits with the object alive
//   outboxclient exit-after COUNT              reports, destroys the object and exits at once
//   outboxclient plugin COUNT                  the plugin: COUNT queued reports, then deleted;
//                                              prints "teardown <ms>"
//   outboxclient plugin-wait                   the plugin until stdin ends
//   outboxclient send-ga4 FIRST COUNT PAUSE_US  only the GA4 hits, in the dealer's form, with
//                                              the label "r<n>"; then waits for stdin's end
//
// OUTBOXCLIENT_APP=<name> makes it that application (QCoreApplication::setApplicationName).
//
// Report n is the GA3 event with label "r<n>", the GA4 hit "&tid=G-1&ep.seq=<n>" and the JSON
// document {"seq":<n>}; the plugin's reports carry the label "r<n>".
//
// OUTBOXCLIENT_FILE_LIMIT=<bytes> makes every write past that size fail, as on a full disk.

#include "exportobj.h"
#include "kivplugin.h"
#include "testenvironment.h"

#include <QGuiApplication>
#include <QUrl>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Kept where the leak checker finds it when the process exits with it alive.
ExportObj *aliveAtExit = nullptr;

void waitForEndOfInput()
{
    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) { }
}

void sendOne(ExportObj *object, long long seq)
{
    const std::string label = "r" + std::to_string(seq);
    const std::string query = "&tid=G-1&ep.seq=" + std::to_string(seq);
    const std::string json = "{\"seq\":" + std::to_string(seq) + "}";
    const int ga3 =
        object->sendGa3Event("UA-1-1", "Outbox", "1.0", "test", "send", label.c_str(), "&cd1=x");
    const int ga4 = object->sendGa4Hit(query.c_str());
    const int report = object->sendReportJson(json.c_str());
    std::printf("%lld %d %d %d\n", seq, ga3, ga4, report);
    std::fflush(stdout);
}

int sendGa4Hits(int argc, char **argv)
{
    if (argc < 5)
        return 2;
    const long long first = std::atoll(argv[2]);
    const long long count = std::atoll(argv[3]);
    const long pauseUs = std::atol(argv[4]);
    ExportObj *object = CreateExportObj();
    if (!object)
        return 3;
    for (long long i = 0; i < count; ++i) {
        const std::string query = "&tid=G-1&ep.ts_productname=Outbox&ep.ts_productversion=1.0"
                                  "&ep.ts_category=test&ep.ts_action=send&ep.ts_label1=r"
            + std::to_string(first + i) + "&en=test";
        std::printf("%lld %d\n", first + i, object->sendGa4Hit(query.c_str()));
        std::fflush(stdout);
        if (pauseUs > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
    }
    waitForEndOfInput();
    DestroyExportObj(object);
    return 0;
}

int sendReports(int argc, char **argv, bool thenWait)
{
    if (argc < 5)
        return 2;
    const long long first = std::atoll(argv[2]);
    const long long count = std::atoll(argv[3]);
    const long pauseUs = std::atol(argv[4]);
    ExportObj *object = CreateExportObj();
    if (!object)
        return 3;
    for (long long i = 0; count == 0 || i < count; ++i) {
        sendOne(object, first + i);
        if (pauseUs > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
    }
    if (thenWait)
        waitForEndOfInput();
    DestroyExportObj(object);
    return 0;
}

// Writes past the limit fail with EFBIG instead of raising SIGXFSZ.
bool limitFileSize()
{
    const QByteArray limit = qgetenv("OUTBOXCLIENT_FILE_LIMIT");
    if (limit.isEmpty())
        return true;
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit bound{};
    if (::getrlimit(RLIMIT_FSIZE, &bound) != 0)
        return false;
    bound.rlim_cur = rlim_t(limit.toULongLong());
    return ::setrlimit(RLIMIT_FSIZE, &bound) == 0;
}

int plugin(int argc, char **argv, bool wait)
{
    int qtArgc = 1;
    QGuiApplication app(qtArgc, argv);
    // Pages init() opens are caught rather than shown in a browser.
    PageCatcher pages;
    auto *kiv = new KivPlugin;
    kiv->init(QStringLiteral("UA-1-1"), QStringLiteral("G-1"), QStringLiteral("Outbox"),
              QStringLiteral("1.0"), QUrl(QStringLiteral("https://example.org/welcome")),
              QUrl(QStringLiteral("https://example.org/news")));
    const long long count = !wait && argc > 2 ? std::atoll(argv[2]) : 0;
    for (long long i = 0; i < count; ++i) {
        KivBag report;
        report.category = QStringLiteral("test");
        report.action = QStringLiteral("report");
        report.labels = QStringList{QStringLiteral("r%1").arg(i)};
        kiv->dataReport(report, false);
    }
    if (wait)
        waitForEndOfInput();
    const auto start = std::chrono::steady_clock::now();
    delete kiv;
    const auto took = std::chrono::steady_clock::now() - start;
    std::printf("teardown %lld\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const char *mode = argv[1];
    if (!limitFileSize())
        return 4;
    const QByteArray application = qgetenv("OUTBOXCLIENT_APP");
    if (!application.isEmpty())
        QCoreApplication::setApplicationName(QString::fromUtf8(application));
    if (std::strcmp(mode, "send-ga4") == 0)
        return sendGa4Hits(argc, argv);
    if (std::strcmp(mode, "send") == 0)
        return sendReports(argc, argv, false);
    if (std::strcmp(mode, "send-wait") == 0)
        return sendReports(argc, argv, true);
    if (std::strcmp(mode, "wait") == 0) {
        ExportObj *object = CreateExportObj();
        if (!object)
            return 3;
        waitForEndOfInput();
        DestroyExportObj(object);
        return 0;
    }
    if (std::strcmp(mode, "exit-after") == 0) {
        ExportObj *object = CreateExportObj();
        if (!object || argc < 3)
            return 3;
        for (long long i = 0; i < std::atoll(argv[2]); ++i)
            sendOne(object, i);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        DestroyExportObj(object);
        std::exit(0);
    }
    if (std::strcmp(mode, "exit-alive") == 0) {
        aliveAtExit = CreateExportObj();
        if (!aliveAtExit || argc < 3)
            return 3;
        for (long long i = 0; i < std::atoll(argv[2]); ++i)
            sendOne(aliveAtExit, i);
        // Long enough for the sender to have its requests in flight.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::exit(0);
    }
    if (std::strcmp(mode, "plugin") == 0)
        return plugin(argc, argv, false);
    if (std::strcmp(mode, "plugin-wait") == 0)
        return plugin(argc, argv, true);
    return 2;
}
