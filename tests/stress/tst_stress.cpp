// Many reports of every kind on one plugin while the transport fails and stalls at random, and
// an exact account of what each dealer sent, taken from the transport's own records.

#include "fakenetwork.h"
#include "kivdealer.h"
#include "kivplugin.h"
#include "settingsstore.h"
#include "testenvironment.h"
#include "testtransport.h"

#include <QtTest>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>

namespace {

const QString initGa3 = QStringLiteral("UA-init");
const QString initGa4 = QStringLiteral("G-init");
const QString product = QStringLiteral("Stress");

// The run is decided by one number, printed at the start, so a failure can be repeated.
quint64 randomStart()
{
    bool ok = false;
    const quint64 given = qEnvironmentVariable("KIV_STRESS_START").toULongLong(&ok, 0);
    return ok ? given : 0x4b69765374726573ULL;
}

int reportCount()
{
    bool ok = false;
    const int given = qEnvironmentVariableIntValue("KIV_STRESS_REPORTS", &ok);
    return ok && given > 0 ? given : 20000;
}

quint64 mix(quint64 x)
{
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

quint64 bytesKey(const QByteArray &bytes)
{
    quint64 h = 0xcbf29ce484222325ULL;
    for (const char c : bytes)
        h = (h ^ quint8(c)) * 0x100000001b3ULL;
    return h;
}

// Below a dealer's bound of waiting reports with a pacing round's reports on top (five calls
// each at the most).
constexpr int mostOutstandingCalls = Kivdealer::waitingLimit / 2;
static_assert(mostOutstandingCalls + 250 * 5 < Kivdealer::waitingLimit, "paced below the bound");

enum Operation { Ga3, Ga4, Json };

// Decided from the report and the attempt, never from the order in which threads arrive, so
// the outcome of every call is the same in every run with the same start value.
quint64 draw(quint64 start, quint64 key, Operation operation, int attempt)
{
    return mix(start ^ mix(key * 3 + operation) ^ mix(quint64(attempt) + 0x51ed));
}

bool fails(quint64 start, quint64 key, Operation operation, int attempt)
{
    return draw(start, key, operation, attempt) % 100 < 30;
}

bool stalls(quint64 start, quint64 key, Operation operation, int attempt)
{
    return (draw(start, key, operation, attempt) >> 32) % 40 == 0;
}

// Attempts the own dealer makes for a report: until the first success, three at most.
int expectedAttempts(quint64 start, quint64 sequence)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!fails(start, sequence, Json, attempt))
            return attempt + 1;
    }
    return 3;
}

// The text of a field in a GA4 query or a JSON document; fields here never hold separators.
QByteArray field(const QByteArray &text, const QByteArray &start, char end)
{
    const int from = text.indexOf(start);
    if (from < 0)
        return QByteArray();
    const int begin = from + start.size();
    const int stop = text.indexOf(end, begin);
    return text.mid(begin, stop < 0 ? -1 : stop - begin);
}

QByteArray pidOf(const QByteArray &json)
{
    return field(json, "\"pid\":\"", '"');
}

// What identifies a call: its operation and the fields that tell the report apart.
QByteArray keyOf(const TestTransport::Call &call)
{
    const QByteArray &first = call.args.value(0);
    if (call.operation == "sendGa3Event")
        return "ga3 " + first + ' ' + call.args.value(4);
    if (call.operation == "sendGa4Hit")
        return "ga4 " + field(first, "&tid=", '&') + ' ' + field(first, "&ep.ts_action=", '&') + ' '
            + field(first, "&ep.core_func_name=", '&');
    return "json " + pidOf(first);
}

// What the transport answered, and how often, as the result hook saw it.
struct Ledger
{
    std::mutex lock;
    QHash<quint64, int> resultBySequence;
    QHash<QByteArray, int> attemptsByPid;
    std::atomic<int> calls{0};
    std::atomic<int> callsOnHostThread{0};
};

struct Expected
{
    // Keys in the order each path must deliver them.
    QList<QByteArray> hostThread;
    QList<QByteArray> googleWorker;
    QList<QByteArray> ownWorker;
    // The cross-end id each queued own-dealer attempt must carry.
    QList<QByteArray> ownWorkerTrackIds;
    int total = 0;
};

} // namespace

class tst_Stress : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void accounting();

private:
    quint64 start = 0;
    int reports = 0;
};

void tst_Stress::initTestCase()
{
    start = randomStart();
    reports = reportCount();
    qInfo("stress: %d reports, random start value %llu (set KIV_STRESS_START to repeat, "
          "KIV_STRESS_REPORTS to change the count)",
          reports, start);
    TestTransport::reset();
    TestEnvironment::clearSettings();
}

void tst_Stress::accounting()
{
    FakeNetwork network;
    PageCatcher browser;
    Ledger ledger;
    const Qt::HANDLE hostThread = QThread::currentThreadId();
    const quint64 runStart = start;
    TestTransport::setResultHook([&ledger, hostThread, runStart](const TestTransport::Call &call) {
        const Operation operation = call.operation == "sendGa3Event" ? Ga3
            : call.operation == "sendGa4Hit"                         ? Ga4
                                                                     : Json;
        quint64 key = 0;
        int attempt = 0;
        if (operation == Json) {
            const QByteArray pid = pidOf(call.args.value(0));
            key = pid.mid(1).toULongLong();
            std::lock_guard<std::mutex> locker(ledger.lock);
            attempt = ledger.attemptsByPid[pid]++;
        } else {
            key = bytesKey(call.args.join('|'));
        }
        if (stalls(runStart, key, operation, attempt))
            QThread::usleep(1000);
        const int result = fails(runStart, key, operation, attempt) ? 1 : 0;
        {
            std::lock_guard<std::mutex> locker(ledger.lock);
            ledger.resultBySequence.insert(call.sequence, result);
        }
        if (call.thread == hostThread)
            ++ledger.callsOnHostThread;
        ++ledger.calls;
        return result;
    });

    auto plugin = std::make_unique<KivPlugin>();
    QCOMPARE(plugin->init(initGa3, initGa4, product, "1.0", QUrl("https://example.org/install"),
                          QUrl("https://example.org/update")),
             int(KivEntryInstall));

    std::mt19937_64 random(start);
    const auto chance = [&random](int percent) {
        return int(random() % 100) < percent;
    };
    Expected expected;
    QByteArray trackId;
    int direct = 0, queuedData = 0, coreFlags = 0, specials = 0, toOwn = 0;

    for (int sequence = 0; sequence < reports; ++sequence) {
        const QByteArray number = QByteArray::number(sequence);
        const QByteArray pid = 'p' + number;
        const QByteArray action = 'a' + number;
        const int kind = int(random() % 100);
        if (sequence % 997 == 0) {
            trackId = 't' + number;
            plugin->setTrackId(QString::fromLatin1(trackId));
        }

        // The keys of one report, to be appended to the list of the path it takes.
        QList<QByteArray> googleKeys;
        bool toOwnDealer = true;
        bool onHostThread = false;

        if (kind < 60) {
            KivBag record;
            record.ga3Tid = chance(50) ? QString() : QStringLiteral("UA-own");
            record.ga4Tid = chance(50) ? QString() : QStringLiteral("G-own");
            record.category = chance(50) ? QStringLiteral("Menu") : QStringLiteral("Tool");
            record.action = QString::fromLatin1(action);
            record.pid = QString::fromLatin1(pid);
            for (int i = int(random() % 4); i > 0; --i)
                record.labels.append(QStringLiteral("l%1").arg(i));
            const QByteArray ga3 = (record.ga3Tid.isEmpty() ? initGa3 : record.ga3Tid).toLatin1();
            const QByteArray ga4 = (record.ga4Tid.isEmpty() ? initGa4 : record.ga4Tid).toLatin1();
            googleKeys << "ga3 " + ga3 + ' ' + action << "ga4 " + ga4 + ' ' + action + ' ';

            const bool sync = chance(50);
            network.setUp(chance(50));
            onHostThread = sync && network.isUp();
            const int callsBefore = ledger.callsOnHostThread;
            plugin->dataReport(record, sync);
            if (onHostThread) {
                ++direct;
                // Delivered to both dealers before dataReport returned.
                const int made = ledger.callsOnHostThread - callsBefore;
                QCOMPARE(made, 2 + expectedAttempts(start, quint64(sequence)));
            } else {
                ++queuedData;
            }
        } else if (kind < 80) {
            KivBag record;
            record.pid = QString::fromLatin1(pid);
            record.coreFuncName = 'c' + QString::fromLatin1(number);
            record.action = QStringLiteral("ignored");
            const bool begins = chance(50);
            const QByteArray flag = begins ? "CoreFuncStart" : "CoreFuncEnd";
            googleKeys << "ga3 " + initGa3.toLatin1() + ' ' + flag
                       << "ga4 " + initGa4.toLatin1() + ' ' + flag + " c" + number;
            network.setUp(true);
            plugin->coreFuncFlag(record, begins);
            ++coreFlags;
        } else {
            static const char *const tids[] = {"UA-m*Reveda*G-m", "G-single", "", "*Reveda*G-m",
                                               "UA-m*Reveda*"};
            const QByteArray tid = tids[random() % 5];
            const bool sendGa3 = chance(50);
            toOwnDealer = chance(50);
            const QList<QByteArray> ids = tid.split('*');
            // "a*Reveda*b" splits on '*' into a, Reveda, b.
            const bool joined = ids.size() == 3;
            const QByteArray ga3 = joined && sendGa3 ? ids.at(0) : QByteArray();
            const QByteArray ga4 = joined ? ids.at(2) : tid;
            if (!ga3.isEmpty())
                googleKeys << "ga3 " + ga3 + ' ' + action;
            if (!ga4.isEmpty())
                googleKeys << "ga4 " + ga4 + ' ' + action + ' ';
            plugin->reportSpecial({{KivMapReport::tid, QString::fromLatin1(tid)},
                                   {KivMapReport::sendGa3, sendGa3},
                                   {KivMapReport::name, product},
                                   {KivMapReport::version, "1.0"},
                                   {KivMapReport::pid, QString::fromLatin1(pid)},
                                   {KivMapReport::category, "Special"},
                                   {KivMapReport::action, QString::fromLatin1(action)},
                                   {KivMapReport::label, "x"},
                                   {KivMapReport::sendIt, toOwnDealer}});
            ++specials;
        }

        const int attempts = toOwnDealer ? expectedAttempts(start, quint64(sequence)) : 0;
        toOwn += toOwnDealer;
        QList<QByteArray> &google = onHostThread ? expected.hostThread : expected.googleWorker;
        QList<QByteArray> &own = onHostThread ? expected.hostThread : expected.ownWorker;
        google << googleKeys;
        for (int i = 0; i < attempts; ++i) {
            own << "json " + pid;
            if (!onHostThread)
                expected.ownWorkerTrackIds << trackId;
        }
        expected.total += googleKeys.size() + attempts;
        // The workers kept within reach of the host, so that no report meets a dealer's bound
        // of waiting reports (and is dropped there, by design) however slowly this build runs:
        // each waiting report is at least one call still to come.
        if (sequence % 250 == 249) {
            QTRY_VERIFY_WITH_TIMEOUT(ledger.calls >= expected.total - mostOutstandingCalls,
                                     900000);
        }
    }
    qInfo("stress: %d synchronous on the host thread, %d queued reports, %d core-function flags, "
          "%d map reports; %d reach the own dealer; %d transport calls expected",
          direct, queuedData, coreFlags, specials, toOwn, expected.total);

    // Nothing is lost before teardown: wait until every call has been made, then destroy.
    QTRY_VERIFY2_WITH_TIMEOUT(
        ledger.calls >= expected.total,
        qPrintable(
            QStringLiteral("%1 of %2 calls made").arg(ledger.calls.load()).arg(expected.total)),
        900000);
    plugin.reset();
    TestTransport::setResultHook({});

    const QList<TestTransport::Call> calls = TestTransport::calls();
    QCOMPARE(calls.size(), expected.total);
    QList<QByteArray> hostCalls, googleCalls, ownCalls, ownTrackIds;
    QSet<Qt::HANDLE> googleThreads, ownThreads;
    bool entrySeen = false, delivered = false;
    int failed = 0;
    for (const TestTransport::Call &call : calls) {
        const QByteArray key = keyOf(call);
        const int result = ledger.resultBySequence.value(call.sequence, -1);
        QVERIFY(result >= 0);
        failed += result != 0;
        const bool json = call.operation == "sendReportJson";
        if (json) {
            // "entry" in every attempt up to the first delivery of the run, in none after it.
            const bool hasEntry = call.args.value(0).contains("\"entry\":\"install\"");
            QCOMPARE(hasEntry, !delivered);
            entrySeen = entrySeen || hasEntry;
            delivered = delivered || result == 0;
        }
        if (call.thread == hostThread) {
            hostCalls << key;
        } else if (json) {
            ownCalls << key;
            ownThreads << call.thread;
            ownTrackIds << field(call.args.value(0), "\"cross_end_id\":\"", '"');
        } else {
            googleCalls << key;
            googleThreads << call.thread;
        }
    }
    qInfo("stress: %d calls, %d answered with a failure", int(calls.size()), failed);

    QCOMPARE(hostCalls, expected.hostThread);
    QCOMPARE(googleCalls, expected.googleWorker);
    QCOMPARE(ownCalls, expected.ownWorker);
    // setTrackId and the reports share the own dealer's queue, in posting order.
    QCOMPARE(ownTrackIds, expected.ownWorkerTrackIds);
    // One worker thread per dealer, neither of them the host's.
    QCOMPARE(googleThreads.size(), 1);
    QCOMPARE(ownThreads.size(), 1);
    QVERIFY(*googleThreads.cbegin() != *ownThreads.cbegin());
    QVERIFY(entrySeen);
    QVERIFY(delivered);
    // The first delivery of the first run of the day stored the date.
    QCOMPARE(KivSettingsStore::open().value(KivSettingsStore::dateKey(product)).toDate(),
             QDate::currentDate());

    QCOMPARE(TestTransport::createdCount(), 2);
    QVERIFY(TestTransport::balanced());
    QCOMPARE(TestTransport::faults(), QStringList());
}

QTEST_MAIN(tst_Stress)
#include "tst_stress.moc"
