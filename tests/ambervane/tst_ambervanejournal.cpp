#include "clientid.h"
#include "exportobjectptr.h"
#include "resultcode.h"
#include "transportsandbox.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <QUuid>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

using namespace Ambervane;

namespace {

QByteArrayList lines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray all = file.readAll();
    if (!all.isEmpty() && !all.endsWith('\n'))
        return {"<no newline at the end>"};
    QByteArrayList result = all.split('\n');
    result.removeLast();
    return result;
}

// Where the file size limit cuts the first line.
const rlim_t cutAt = 16;

// Lowers the limit on the size of the files this process writes, and ignores the signal that
// going past it would raise, until the end of the scope. No limit when zero.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        if (bytes == 0)
            return;
        active = ::getrlimit(RLIMIT_FSIZE, &previous) == 0;
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        active = active && ::sigaction(SIGXFSZ, &ignore, &previousAction) == 0;
        rlimit lowered = previous;
        lowered.rlim_cur = bytes;
        if (active && ::setrlimit(RLIMIT_FSIZE, &lowered) != 0) {
            ::sigaction(SIGXFSZ, &previousAction, nullptr);
            active = false;
        }
    }
    ~FileSizeLimit()
    {
        if (!active)
            return;
        ::setrlimit(RLIMIT_FSIZE, &previous);
        ::sigaction(SIGXFSZ, &previousAction, nullptr);
    }

private:
    bool active = false;
    rlimit previous = {};
    struct sigaction previousAction = {};
};

bool isUuid(const QByteArray &text)
{
    static const QRegularExpression uuid(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    return uuid.match(QString::fromLatin1(text)).hasMatch() && !QUuid(text).isNull();
}

} // namespace

class tst_AmbervaneJournal : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void operations_data();
    void operations();
    void defaultLocation();
    void concurrentWriters();
    void unwritable_data();
    void unwritable();
    void nullArguments_data();
    void nullArguments();
    void reservedOperations();

    void clientIdShared();
    void clientIdDamaged_data();
    void clientIdDamaged();
    void clientIdUnavailable();

private:
    QString journalPath() const { return sandbox->journalPath(); }

    std::unique_ptr<TransportSandbox> sandbox;
};

void tst_AmbervaneJournal::init()
{
    sandbox = std::make_unique<TransportSandbox>();
    QVERIFY(sandbox->isValid());
}

void tst_AmbervaneJournal::cleanup()
{
    sandbox.reset();
}

void tst_AmbervaneJournal::operations_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QByteArrayList>("values");

    QTest::newRow("ga3")
        << int(Ga3) << QStringLiteral("sendGa3Event")
        << QStringList{QStringLiteral("trackingId"),     QStringLiteral("productName"),
                       QStringLiteral("productVersion"), QStringLiteral("category"),
                       QStringLiteral("action"),         QStringLiteral("label"),
                       QStringLiteral("dimension")}
        << QByteArrayList{"UA-1-2", "Kiv \"Demo\"",  "1.1\n", "caf\xc3\xa9", "a\\b\tc",
                          "",       "&cd1=x y&cd2=%"};
    QTest::newRow("report") << int(Report) << QStringLiteral("sendReportJson")
                            << QStringList{QStringLiteral("json")}
                            << QByteArrayList{"{\"actions\":{\"label1\":\"a\\\"b\"},\n"
                                              " \"name\":\"\xe4\xb8\xad\"}"};
    QTest::newRow("ga4") << int(Ga4) << QStringLiteral("sendGa4Hit")
                         << QStringList{QStringLiteral("query")}
                         << QByteArrayList{"&tid=G-1&ep.ts_label1=a b&en=\xf0\x9f\x98\x80"};
}

void tst_AmbervaneJournal::operations()
{
    QFETCH(int, operation);
    QFETCH(QString, name);
    QFETCH(QStringList, keys);
    QFETCH(QByteArrayList, values);

    ExportObjectPtr object = createExportObject();
    QVERIFY(object);
    const QDateTime before = QDateTime::currentDateTimeUtc();
    QCOMPARE(sendOperation(object.get(), operation, values), int(Ok));
    QCOMPARE(sendOperation(object.get(), operation, values), int(Ok));
    const QDateTime after = QDateTime::currentDateTimeUtc();

    const QByteArrayList written = lines(journalPath());
    QCOMPARE(written.size(), 2);
    for (const QByteArray &line : written) {
        QJsonParseError error;
        const QJsonObject record = QJsonDocument::fromJson(line, &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QStringList expectedKeys = keys;
        expectedKeys << QStringLiteral("operation") << QStringLiteral("time");
        expectedKeys.sort();
        QCOMPARE(record.keys(), expectedKeys);
        QCOMPARE(record.value(QLatin1String("operation")).toString(), name);
        for (int i = 0; i < keys.size(); ++i)
            QCOMPARE(record.value(keys.at(i)).toString(), QString::fromUtf8(values.at(i)));

        const QString timeText = record.value(QLatin1String("time")).toString();
        QVERIFY2(timeText.endsWith(QLatin1Char('Z')) && timeText.contains(QLatin1Char('.')),
                 qPrintable(timeText));
        const QDateTime time = QDateTime::fromString(timeText, Qt::ISODateWithMs);
        QVERIFY(time.isValid());
        QVERIFY(time >= before && time <= after);
    }
}

void tst_AmbervaneJournal::defaultLocation()
{
    qunsetenv("AMBERVANE_JOURNAL");
    const QString defaultPath = sandbox->dataHome() + QLatin1String("/Ambervane/journal.jsonl");
    const QString laterPath = sandbox->filePath(QStringLiteral("later.jsonl"));

    ExportObjectPtr first = createExportObject();
    QVERIFY(first);
    // Read when the object was made: a later change goes to later objects only.
    qputenv("AMBERVANE_JOURNAL", QFile::encodeName(laterPath));
    QCOMPARE(first->sendReportJson("{}"), int(Ok));
    QCOMPARE(lines(defaultPath).size(), 1);
    QVERIFY(!QFile::exists(laterPath));

    ExportObjectPtr second = createExportObject();
    QVERIFY(second);
    QCOMPARE(second->sendGa4Hit("&tid=G-1"), int(Ok));
    QCOMPARE(lines(defaultPath).size(), 1);
    QCOMPARE(lines(laterPath).size(), 1);
}

void tst_AmbervaneJournal::concurrentWriters()
{
    // Two objects, each called from several threads at once, with lines far longer than any
    // buffer a writer might split them at.
    const int threadCount = 8;
    const int sendsPerThread = 150;
    const QByteArray filler = QByteArray(6000, 'x') + "\"\\\n\xc3\xa9";

    ExportObjectPtr objects[2] = {createExportObject(), createExportObject()};
    QVERIFY(objects[0] && objects[1]);

    std::atomic<bool> go{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            ExportObj *object = objects[t % 2].get();
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < sendsPerThread; ++i) {
                const QByteArray marker = "m" + QByteArray::number(t) + "-" + QByteArray::number(i);
                int result = Ok;
                switch (i % 3) {
                case Ga3:
                    result = object->sendGa3Event("UA-1", "Kiv", "1", filler.constData(), "a",
                                                  marker.constData(), "&cd1=1");
                    break;
                case Report:
                    result = object->sendReportJson(marker.constData());
                    break;
                default:
                    result = object->sendGa4Hit(QByteArray(marker + filler).constData());
                }
                if (result != Ok)
                    ++failures;
            }
        });
    }
    go = true;
    for (std::thread &thread : threads)
        thread.join();
    QCOMPARE(failures.load(), 0);

    const QByteArrayList written = lines(journalPath());
    QCOMPARE(written.size(), threadCount * sendsPerThread);
    QSet<QString> markers;
    for (const QByteArray &line : written) {
        QJsonParseError error;
        const QJsonObject record = QJsonDocument::fromJson(line, &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        const QString operation = record.value(QLatin1String("operation")).toString();
        if (operation == QLatin1String("sendGa3Event")) {
            QCOMPARE(record.value(QLatin1String("category")).toString(), QString::fromUtf8(filler));
            markers.insert(record.value(QLatin1String("label")).toString());
        } else if (operation == QLatin1String("sendReportJson")) {
            markers.insert(record.value(QLatin1String("json")).toString());
        } else {
            QCOMPARE(operation, QStringLiteral("sendGa4Hit"));
            const QString query = record.value(QLatin1String("query")).toString();
            QVERIFY(query.endsWith(QString::fromUtf8(filler)));
            markers.insert(query.left(query.size() - QString::fromUtf8(filler).size()));
        }
    }
    QSet<QString> expected;
    for (int t = 0; t < threadCount; ++t) {
        for (int i = 0; i < sendsPerThread; ++i)
            expected.insert(QStringLiteral("m%1-%2").arg(t).arg(i));
    }
    QCOMPARE(markers, expected);
}

void tst_AmbervaneJournal::unwritable_data()
{
    QTest::addColumn<QString>("kind");

    QTest::newRow("parent is a regular file") << QStringLiteral("parentFile");
    QTest::newRow("file size limit reached") << QStringLiteral("sizeLimit");
    QTest::newRow("read-only file") << QStringLiteral("readOnlyFile");
    QTest::newRow("read-only folder") << QStringLiteral("readOnlyFolder");
}

void tst_AmbervaneJournal::unwritable()
{
    QFETCH(QString, kind);

    const bool root = ::geteuid() == 0;
    QString path;
    if (kind == QLatin1String("parentFile")) {
        QFile file(sandbox->filePath(QStringLiteral("file")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        path = file.fileName() + QLatin1String("/journal.jsonl");
    } else if (kind == QLatin1String("sizeLimit")) {
        path = journalPath();
    } else if (kind == QLatin1String("readOnlyFile")) {
        if (root)
            QSKIP("permissions do not bind root");
        path = journalPath();
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner));
    } else {
        if (root)
            QSKIP("permissions do not bind root");
        const QString folder = sandbox->filePath(QStringLiteral("readonly"));
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        path = folder + QLatin1String("/sub/journal.jsonl");
    }
    qputenv("AMBERVANE_JOURNAL", QFile::encodeName(path));

    ExportObjectPtr object = createExportObject();
    QVERIFY(object);
    int results[3];
    {
        // A full disk, as far as this process goes: the first write stops short, the others
        // fail at once.
        const FileSizeLimit limit(kind == QLatin1String("sizeLimit") ? cutAt : 0);
        results[0] = object->sendGa3Event("UA-1", "Kiv", "1", "c", "a", "l", "&cd1=1");
        results[1] = object->sendReportJson("{}");
        results[2] = object->sendGa4Hit("&tid=G-1");
    }
    for (const int result : results)
        QCOMPARE(result, int(JournalFailed));
    if (kind == QLatin1String("readOnlyFile"))
        QCOMPARE(QFileInfo(path).size(), 0);

    if (kind == QLatin1String("sizeLimit")) {
        // With room again, the next line starts on a line of its own.
        QCOMPARE(QFileInfo(path).size(), qint64(cutAt));
        QCOMPARE(object->sendReportJson("{}"), int(Ok));
        const QByteArrayList written = lines(path);
        QCOMPARE(written.size(), 2);
        QCOMPARE(written.at(0).size(), int(cutAt));
        QCOMPARE(QJsonDocument::fromJson(written.at(1)).object().value(QLatin1String("json")),
                 QJsonValue(QStringLiteral("{}")));
    }
}

void tst_AmbervaneJournal::nullArguments_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<int>("nullAt");

    for (int i = 0; i < 7; ++i)
        QTest::addRow("ga3 argument %d", i + 1) << int(Ga3) << i;
    QTest::newRow("report") << int(Report) << 0;
    QTest::newRow("ga4") << int(Ga4) << 0;
}

void tst_AmbervaneJournal::nullArguments()
{
    QFETCH(int, operation);
    QFETCH(int, nullAt);

    const char *values[7] = {"UA-1", "Kiv", "1", "c", "a", "l", "&cd1=1"};
    values[nullAt] = nullptr;
    ExportObjectPtr object = createExportObject();
    QVERIFY(object);
    int result = Ok;
    if (operation == Ga3)
        result = object->sendGa3Event(values[0], values[1], values[2], values[3], values[4],
                                      values[5], values[6]);
    else if (operation == Report)
        result = object->sendReportJson(values[0]);
    else
        result = object->sendGa4Hit(values[0]);
    QCOMPARE(result, int(InvalidArgument));
    QVERIFY(!QFile::exists(journalPath()));
}

void tst_AmbervaneJournal::reservedOperations()
{
    ExportObjectPtr object = createExportObject();
    QVERIFY(object);
    ExportObj *o = object.get();
    const int results[] = {o->reserved0(), o->reserved1(), o->reserved2(), o->reserved3(),
                           o->reserved4(), o->reserved5(), o->reserved6(), o->reserved7(),
                           o->reserved8(), o->reserved9()};
    for (const int result : results)
        QCOMPARE(result, int(Unsupported));
    QVERIFY(!QFile::exists(journalPath()));
}

void tst_AmbervaneJournal::clientIdShared()
{
    const QString folder = sandbox->filePath(QStringLiteral("ids"));
    const int threadCount = 8;
    QByteArray ids[threadCount];
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            while (!go)
                std::this_thread::yield();
            ids[t] = ClientId::obtain(folder);
        });
    }
    go = true;
    for (std::thread &thread : threads)
        thread.join();

    QVERIFY2(isUuid(ids[0]), ids[0].constData());
    for (const QByteArray &id : ids)
        QCOMPARE(id, ids[0]);
    QFile file(ClientId::filePath(folder));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll().trimmed(), ids[0]);
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("client_id")});
    QCOMPARE(ClientId::obtain(folder), ids[0]);
}

void tst_AmbervaneJournal::clientIdDamaged_data()
{
    QTest::addColumn<QByteArray>("content");

    QTest::newRow("empty") << QByteArray();
    QTest::newRow("not an id") << QByteArray("garbage\n");
    QTest::newRow("null id") << QByteArray("00000000-0000-0000-0000-000000000000\n");
}

void tst_AmbervaneJournal::clientIdDamaged()
{
    QFETCH(QByteArray, content);

    const QString folder = sandbox->path();
    QFile file(ClientId::filePath(folder));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
    file.close();

    const QByteArray id = ClientId::obtain(folder);
    QVERIFY2(isUuid(id), id.constData());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll().trimmed(), id);
    QCOMPARE(ClientId::obtain(folder), id);
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("client_id")});
}

void tst_AmbervaneJournal::clientIdUnavailable()
{
    QFile file(sandbox->filePath(QStringLiteral("file")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(ClientId::obtain(file.fileName() + QLatin1String("/ids")).isEmpty());
    QVERIFY(ClientId::obtain(QString()).isEmpty());
}

QTEST_GUILESS_MAIN(tst_AmbervaneJournal)

#include "tst_ambervanejournal.moc"
