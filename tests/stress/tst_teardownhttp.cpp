// The teardown of the built plugin over the stand-in transport in HTTP mode, with a collector
// that never answers, right after threads of the host's own have filled the dealers' queues:
// every unload keeps its two seconds, round after round.

#include "localhttpserver.h"
#include "testenvironment.h"
#include "transportsandbox.h"

#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <algorithm>
#include <memory>

namespace {

// How many unloads a run measures; KIV_TEARDOWN_ROUNDS gives another count.
int roundCount()
{
    bool ok = false;
    const int given = qEnvironmentVariableIntValue("KIV_TEARDOWN_ROUNDS", &ok);
    return ok && given > 0 ? given : 8;
}

// The bound a host is promised; the plugin's own margin covers a loaded machine.
constexpr qint64 teardownBoundMs = 2000;

} // namespace

class tst_TeardownHttp : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void unloadKeepsItsBound_data();
    void unloadKeepsItsBound();

private:
    std::unique_ptr<TransportSandbox> sandbox;
};

void tst_TeardownHttp::init()
{
    LocalHttpServer::bypassProxies();
    sandbox = std::make_unique<TransportSandbox>();
    QVERIFY(sandbox->isValid());
    qputenv("AMBERVANE_OUTBOX", QFile::encodeName(sandbox->filePath("outbox.sqlite")));
}

void tst_TeardownHttp::cleanup()
{
    for (const char *name : {"AMBERVANE_GA3_URL", "AMBERVANE_GA4_URL", "AMBERVANE_REPORT_URL"})
        qunsetenv(name);
    sandbox.reset();
}

void tst_TeardownHttp::unloadKeepsItsBound_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<bool>("outbox"); // false: a folder stands where its file should be

    QTest::newRow("8 threads, outbox") << 8 << true;
    // Every send posts at once and waits for the collector's silence until its timeout.
    QTest::newRow("8 threads, no outbox") << 8 << false;
}

void tst_TeardownHttp::unloadKeepsItsBound()
{
    QFETCH(int, threads);
    QFETCH(bool, outbox);
    LocalHttpServer collector(LocalHttpServer::Stall);
    collector.setKeepAlive(true);
    QVERIFY(collector.listen());
    qputenv("AMBERVANE_GA3_URL", collector.url("/ga3"));
    qputenv("AMBERVANE_GA4_URL", collector.url("/ga4"));
    qputenv("AMBERVANE_REPORT_URL", collector.url("/report"));
    if (!outbox)
        QVERIFY(QDir().mkpath(sandbox->filePath("outbox.sqlite")));

    const int rounds = roundCount();
    QProcess host;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    host.setProcessEnvironment(environment);
    host.start(QStringLiteral(KIV_TEARDOWN_HOST),
               {QStringLiteral(KIV_PLUGIN_FILE), QString::number(rounds), QString::number(threads),
                QStringLiteral("300")});
    QVERIFY(host.waitForStarted());
    // The collector lives on this thread: it takes requests while the host runs.
    const int perRoundMs = (300 + 2500) * TestEnvironment::timeScale() + 1000;
    QVERIFY(serveUntil([&] { return host.state() == QProcess::NotRunning; }, rounds * perRoundMs));
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    const QByteArray output = host.readAllStandardOutput();
    QVERIFY2(host.exitCode() == 0, output + host.readAllStandardError());

    // Microseconds, from the host's clock.
    QVector<qint64> took;
    static const QRegularExpression line(QStringLiteral("^round \\d+ teardown (\\d+)$"),
                                         QRegularExpression::MultilineOption);
    auto match = line.globalMatch(QString::fromUtf8(output));
    while (match.hasNext())
        took.append(match.next().captured(1).toLongLong());
    QCOMPARE(took.size(), rounds);
    std::sort(took.begin(), took.end());
    qInfo("%d rounds: median %.1f ms, worst %.1f ms", rounds, took.at(took.size() / 2) / 1000.0,
          took.last() / 1000.0);
    QVERIFY2(took.last() < teardownBoundMs * 1000, qPrintable(QString::number(took.last())));
}

QTEST_GUILESS_MAIN(tst_TeardownHttp)
#include "tst_teardownhttp.moc"
