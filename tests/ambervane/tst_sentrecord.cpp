#include "configsource.h"
#include "sentrecord.h"
#include "sentrecordbook.h"
#include "settingnames.h"
#include "transportsandbox.h"
#include "transportsettings.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using Ambervane::SentRecord;
using Ambervane::SentRecordBook;

namespace {

const QDateTime now = QDateTime(QDate(2026, 3, 10), QTime(12, 0), Qt::UTC);

SentRecord::Payload payload(int number, const QDateTime &at = now)
{
    SentRecord::Payload made;
    made.sentAt = at;
    made.operation = QStringLiteral("sendReportJson");
    made.destination = QStringLiteral("http://127.0.0.1:9/report");
    made.body = QStringLiteral("{\"n\":%1}").arg(number);
    return made;
}

// Entries oldest first, one a minute up to now.
QVector<SentRecord::Payload> minutely(int count)
{
    QVector<SentRecord::Payload> entries;
    for (int i = 0; i < count; ++i)
        entries.append(payload(i, now.addSecs(60 * (i - count + 1))));
    return entries;
}

QVector<int> numbersOf(const QVector<SentRecord::Payload> &entries)
{
    QVector<int> numbers;
    for (const SentRecord::Payload &entry : entries)
        numbers.append(entry.body.mid(5, entry.body.size() - 6).toInt());
    return numbers;
}

QVector<int> descending(int first, int last)
{
    QVector<int> numbers;
    for (int i = first; i >= last; --i)
        numbers.append(i);
    return numbers;
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int lineCount(const QString &path)
{
    return contentOf(path).count('\n');
}

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), qint64(content.size()));
}

mode_t modeOf(const QString &path)
{
    struct stat status;
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : 0;
}

} // namespace

// The record of what the transport delivered: its lines, its bounds by count, age and size, the
// secret kept out of it, its file (private, trimmed, erased, never another's), and its settings.
class tst_SentRecord : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void lineRoundTrip();
    void foreignLines_data();
    void foreignLines();
    void destinationWithoutSecret_data();
    void destinationWithoutSecret();
    void bounds_data();
    void bounds();
    void boundBySize();

    void appendAndReadNewestFirst();
    void privateFile();
    void trimmedNowAndThen();
    void oldEntriesLeaveTheFile();
    void cutLineEnded();
    void notOurFile_data();
    void notOurFile();
    void erase();
    void offKeepsNothing();
    void secretNeverWritten();

    void settings_data();
    void settings();

private:
    std::unique_ptr<TransportSandbox> sandbox;
    QString recordPath() const { return sandbox->filePath(QLatin1String(SentRecord::fileName)); }
    SentRecord::Settings settingsOf(int entries, int days = SentRecord::defaultDays) const
    {
        return {recordPath(), entries, days};
    }
};

void tst_SentRecord::init()
{
    sandbox = std::make_unique<TransportSandbox>();
    QVERIFY(sandbox->isValid());
}

void tst_SentRecord::cleanup()
{
    sandbox.reset();
}

void tst_SentRecord::lineRoundTrip()
{
    SentRecord::Payload entry =
        payload(7, QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 678), Qt::UTC));
    // What a body may hold: newlines, quotes, non-ASCII, a form's separators.
    entry.body = QStringLiteral("{\"a\":\"line\\none\"}\nv=1&ec=Caf%C3%A9&x=\"ü\"");
    const QByteArray line = SentRecord::line(entry);
    QVERIFY(line.endsWith('\n'));
    QCOMPARE(line.count('\n'), 1);
    QVERIFY(line.startsWith("{\""));
    SentRecord::Payload back;
    QVERIFY(SentRecord::parse(line.chopped(1), &back));
    QCOMPARE(back, entry);
    QCOMPARE(back.sentAt.timeSpec(), Qt::UTC);
    // The time of a record written elsewhere, in another zone, is read as the same moment.
    const QDateTime zoned =
        QDateTime(QDate(2026, 1, 2), QTime(4, 4, 5, 678), Qt::OffsetFromUTC, 3600);
    entry.sentAt = zoned;
    QVERIFY(SentRecord::parse(SentRecord::line(entry).chopped(1), &back));
    QCOMPARE(back.sentAt, zoned.toUTC());
}

void tst_SentRecord::foreignLines_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("not JSON") << QByteArray("sendReportJson 2026-01-01");
    QTest::newRow("cut short") << QByteArray(R"({"body":"x","destination":"u","oper)");
    QTest::newRow("array") << QByteArray(R"(["body","destination","operation","time"])");
    QTest::newRow("no time") << QByteArray(R"({"body":"x","destination":"u","operation":"o"})");
    QTest::newRow("time not a time")
        << QByteArray(R"({"body":"x","destination":"u","operation":"o","time":"yesterday"})");
    QTest::newRow("body a number") << QByteArray(
        R"({"body":1,"destination":"u","operation":"o","time":"2026-01-01T00:00:00.000Z"})");
    QTest::newRow("a journal line") << QByteArray(
        R"({"json":"{}","operation":"sendReportJson","time":"2026-01-01T00:00:00.000Z"})");
}

void tst_SentRecord::foreignLines()
{
    QFETCH(QByteArray, line);
    SentRecord::Payload entry;
    QVERIFY(!SentRecord::parse(line, &entry));
}

void tst_SentRecord::destinationWithoutSecret_data()
{
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QString>("shown");
    QTest::newRow("Measurement Protocol")
        << QByteArray(
               "https://www.google-analytics.com/mp/collect?measurement_id=G-1&api_secret=s3cr3t")
        << QStringLiteral("https://www.google-analytics.com/mp/collect?measurement_id=G-1");
    QTest::newRow("secret first, twice")
        << QByteArray("https://h.example/mp/collect?api_secret=a&measurement_id=G-1&api_secret=b")
        << QStringLiteral("https://h.example/mp/collect?measurement_id=G-1");
    QTest::newRow("password") << QByteArray("https://user:pass@collector.example/report")
                              << QStringLiteral("https://user@collector.example/report");
    QTest::newRow("plain") << QByteArray("http://127.0.0.1:8470/report")
                           << QStringLiteral("http://127.0.0.1:8470/report");
}

void tst_SentRecord::destinationWithoutSecret()
{
    QFETCH(QByteArray, url);
    QFETCH(QString, shown);
    QCOMPARE(SentRecord::shownDestination(url), shown);
    const SentRecord::Payload entry =
        SentRecord::made(now, "sendGa4Hit", url, QByteArray("{\"client_id\":\"c\"}"));
    QCOMPARE(entry.destination, shown);
    QCOMPARE(entry.operation, QStringLiteral("sendGa4Hit"));
    QCOMPARE(entry.body, QStringLiteral("{\"client_id\":\"c\"}"));
}

void tst_SentRecord::bounds_data()
{
    QTest::addColumn<int>("count"); // entries, one a minute up to now
    QTest::addColumn<int>("maxEntries");
    QTest::addColumn<int>("maxDays");
    QTest::addColumn<int>("ageDays"); // of every entry, on top of its minutes
    QTest::addColumn<QVector<int>>("kept");
    QTest::newRow("under both") << 3 << 5 << 7 << 0 << QVector<int>{2, 1, 0};
    QTest::newRow("by count") << 10 << 4 << 7 << 0 << descending(9, 6);
    QTest::newRow("one") << 10 << 1 << 7 << 0 << QVector<int>{9};
    QTest::newRow("none") << 10 << 0 << 7 << 0 << QVector<int>{};
    QTest::newRow("all too old") << 5 << 100 << 7 << 8 << QVector<int>{};
    // The two of 3 and 4 minutes ago, older than 7 days after the shift, go.
    QTest::newRow("by age, at the edge") << 5 << 100 << 7 << -1 << descending(4, 2);
    QTest::newRow("by age before count") << 5 << 2 << 1 << -1 << descending(4, 3);
}

void tst_SentRecord::bounds()
{
    QFETCH(int, count);
    QFETCH(int, maxEntries);
    QFETCH(int, maxDays);
    QFETCH(int, ageDays);
    QFETCH(QVector<int>, kept);
    QVector<SentRecord::Payload> entries = minutely(count);
    // -1: everything 2.5 minutes short of maxDays older, so that the entries of 2 minutes ago
    // and later are within the age and those of 3 minutes ago and before are not.
    const qint64 shiftS = ageDays >= 0 ? qint64(ageDays) * 86400 : qint64(maxDays) * 86400 - 150;
    for (SentRecord::Payload &entry : entries)
        entry.sentAt = entry.sentAt.addSecs(-shiftS);
    const QVector<SentRecord::Payload> result =
        SentRecord::kept(entries, {QStringLiteral("/x"), maxEntries, maxDays}, now);
    QCOMPARE(numbersOf(result), kept);
}

void tst_SentRecord::boundBySize()
{
    // Three entries of 1.5 MiB: the newest two fit the 4 MiB the record keeps.
    QVector<SentRecord::Payload> entries = minutely(3);
    for (SentRecord::Payload &entry : entries)
        entry.destination = QString(1536 * 1024, QLatin1Char('x'));
    const QVector<SentRecord::Payload> result =
        SentRecord::kept(entries, {QStringLiteral("/x"), 100, 7}, now);
    QCOMPARE(numbersOf(result), QVector<int>({2, 1}));
}

void tst_SentRecord::appendAndReadNewestFirst()
{
    SentRecord record(settingsOf(10));
    QVERIFY(record.read(now).isEmpty());
    const QDateTime current = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < 3; ++i)
        QVERIFY(record.append(payload(i, current.addSecs(i))));
    const QVector<SentRecord::Payload> read = record.read(current.addSecs(10));
    QCOMPARE(numbersOf(read), QVector<int>({2, 1, 0}));
    QCOMPARE(read.first(), payload(2, current.addSecs(2)));
    // Another object of the same file, as another process would have, reads the same.
    QCOMPARE(SentRecord(settingsOf(10)).read(current.addSecs(10)), read);
}

void tst_SentRecord::privateFile()
{
    // The folder is made on demand, 0700, the file 0600 whatever the umask.
    const QString folder = sandbox->filePath(QStringLiteral("state/app"));
    const SentRecord::Settings settings{folder + QLatin1String("/sent.jsonl"), 10, 7};
    const mode_t previous = ::umask(0);
    SentRecord record(settings);
    const bool appended = record.append(payload(1, QDateTime::currentDateTimeUtc()));
    ::umask(previous);
    QVERIFY(appended);
    QCOMPARE(modeOf(folder), mode_t(0700));
    QCOMPARE(modeOf(settings.path), mode_t(0600));
    // A file of the record that someone opened up is made private again.
    QVERIFY(::chmod(QFile::encodeName(settings.path).constData(), 0644) == 0);
    QVERIFY(record.append(payload(2, QDateTime::currentDateTimeUtc())));
    QCOMPARE(modeOf(settings.path), mode_t(0600));
    // Never a place others may write to.
    const SentRecord::Settings shared{QStringLiteral("/tmp/sent.jsonl"), 10, 7};
    QVERIFY(!SentRecord(shared).append(payload(3)));
}

void tst_SentRecord::trimmedNowAndThen()
{
    // Five entries kept; the file is trimmed at the first append, then once every 16.
    SentRecord record(settingsOf(5));
    const QDateTime start = QDateTime::currentDateTimeUtc();
    int most = 0;
    for (int i = 0; i < 60; ++i) {
        QVERIFY(record.append(payload(i, start.addMSecs(i))));
        most = std::max(most, lineCount(recordPath()));
    }
    QVERIFY2(most <= 5 + 16, qPrintable(QString::number(most)));
    QVERIFY(most > 5); // not rewritten at every delivery
    QCOMPARE(numbersOf(record.read(start.addSecs(1))), descending(59, 55));
    // Bounds lowered: the next append trims at once.
    record.setSettings(settingsOf(2));
    QVERIFY(record.append(payload(60, start.addMSecs(60))));
    QCOMPARE(lineCount(recordPath()), 2);
    QCOMPARE(numbersOf(record.read(start.addSecs(1))), QVector<int>({60, 59}));
}

void tst_SentRecord::oldEntriesLeaveTheFile()
{
    // An earlier run's file: two entries of ten days ago, one of an hour ago, a foreign line.
    const QDateTime current = QDateTime::currentDateTimeUtc();
    QByteArray earlier = SentRecord::line(payload(1, current.addDays(-10)))
        + SentRecord::line(payload(2, current.addDays(-10))) + "not an entry\n"
        + SentRecord::line(payload(3, current.addSecs(-3600)));
    writeFile(recordPath(), earlier);
    SentRecord record(settingsOf(100, 7));
    QCOMPARE(numbersOf(record.read(current)), QVector<int>({3}));
    // The first append of a run trims: only what the bounds keep stays in the file.
    QVERIFY(record.append(payload(4, current)));
    QCOMPARE(contentOf(recordPath()),
             SentRecord::line(payload(3, current.addSecs(-3600)))
                 + SentRecord::line(payload(4, current)));
}

void tst_SentRecord::cutLineEnded()
{
    // A writer killed in the middle of its line.
    const QDateTime current = QDateTime::currentDateTimeUtc();
    writeFile(recordPath(), SentRecord::line(payload(1, current)) + "{\"body\":\"cut sh");
    SentRecord record(settingsOf(10));
    QVERIFY(record.append(payload(2, current.addSecs(1))));
    QCOMPARE(numbersOf(record.read(current.addSecs(2))), QVector<int>({2, 1}));
    QVERIFY(!contentOf(recordPath()).contains("cut sh"));
}

void tst_SentRecord::notOurFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a document of the user's") << QStringLiteral("document");
    QTest::newRow("a link to one") << QStringLiteral("link");
    QTest::newRow("a folder") << QStringLiteral("folder");
}

void tst_SentRecord::notOurFile()
{
    QFETCH(QString, kind);
    const QString document = sandbox->filePath(QStringLiteral("notes.txt"));
    const QByteArray text("Dear diary\n");
    writeFile(document, text);
    if (kind == QLatin1String("document"))
        writeFile(recordPath(), text);
    else if (kind == QLatin1String("link"))
        QVERIFY(QFile::link(document, recordPath()));
    else
        QVERIFY(QDir().mkdir(recordPath()));

    SentRecord record(settingsOf(10));
    QVERIFY(!record.append(payload(1, QDateTime::currentDateTimeUtc())));
    QVERIFY(record.read(QDateTime::currentDateTimeUtc()).isEmpty());
    QVERIFY(!record.erase());
    QCOMPARE(contentOf(document), text);
    QVERIFY(QFileInfo::exists(recordPath()) || QFileInfo(recordPath()).isSymLink());
}

void tst_SentRecord::erase()
{
    SentRecord record(settingsOf(10));
    const QDateTime current = QDateTime::currentDateTimeUtc();
    QVERIFY(record.append(payload(1, current)));
    QVERIFY(QFileInfo::exists(recordPath()));
    QVERIFY(record.erase());
    QVERIFY(!QFileInfo::exists(recordPath()));
    QVERIFY(record.read(current).isEmpty());
    // Nothing there: erased all the same.
    QVERIFY(record.erase());
    // A record turned off erases what an earlier run kept.
    QVERIFY(record.append(payload(2, current)));
    SentRecord off(settingsOf(0));
    QVERIFY(off.erase());
    QVERIFY(!QFileInfo::exists(recordPath()));
    // And the record goes on afterwards.
    QVERIFY(record.append(payload(3, current)));
    QCOMPARE(numbersOf(record.read(current)), QVector<int>({3}));
}

void tst_SentRecord::offKeepsNothing()
{
    SentRecordBook::note(settingsOf(0), "sendReportJson", "http://127.0.0.1:9/report", "{}");
    QVERIFY(!QFileInfo::exists(recordPath()));
    QVERIFY(SentRecordBook::read(settingsOf(0)).isEmpty());
    SentRecordBook::note({QString(), 10, 7}, "sendReportJson", "http://127.0.0.1:9/report", "{}");
    QVERIFY(!SentRecordBook::erase({QString(), 10, 7}));
}

void tst_SentRecord::secretNeverWritten()
{
    SentRecordBook::note(
        settingsOf(10), "sendGa4Hit",
        "https://www.google-analytics.com/mp/collect?measurement_id=G-1&api_secret=Zx9secret",
        "{\"client_id\":\"c\",\"events\":[]}");
    const QVector<SentRecord::Payload> read = SentRecordBook::read(settingsOf(10));
    QCOMPARE(read.size(), 1);
    QCOMPARE(read.first().destination,
             QStringLiteral("https://www.google-analytics.com/mp/collect?measurement_id=G-1"));
    QVERIFY(!contentOf(recordPath()).isEmpty());
    QVERIFY(!contentOf(recordPath()).contains("Zx9secret"));
    QVERIFY(SentRecordBook::erase(settingsOf(10)));
    QVERIFY(SentRecordBook::read(settingsOf(10)).isEmpty());
}

void tst_SentRecord::settings_data()
{
    QTest::addColumn<QByteArray>("entries");
    QTest::addColumn<QByteArray>("days");
    QTest::addColumn<int>("maxEntries");
    QTest::addColumn<int>("maxDays");
    QTest::newRow("defaults") << QByteArray() << QByteArray() << 100 << 7;
    QTest::newRow("set") << QByteArray("250") << QByteArray("30") << 250 << 30;
    QTest::newRow("off") << QByteArray("0") << QByteArray("1") << 0 << 1;
    QTest::newRow("most") << QByteArray("10000") << QByteArray("366") << 10000 << 366;
    QTest::newRow("too many, too long") << QByteArray("10001") << QByteArray("367") << 100 << 7;
    QTest::newRow("negative, no days") << QByteArray("-1") << QByteArray("0") << 100 << 7;
    QTest::newRow("not numbers") << QByteArray("all") << QByteArray("week") << 100 << 7;
}

void tst_SentRecord::settings()
{
    QFETCH(QByteArray, entries);
    QFETCH(QByteArray, days);
    QFETCH(int, maxEntries);
    QFETCH(int, maxDays);
    qputenv(Ambervane::SettingNames::sentRecordEntries, entries);
    qputenv(Ambervane::SettingNames::sentRecordDays, days);
    const Ambervane::TransportSettings settings = Ambervane::TransportSettings::fromEnvironment();
    qunsetenv(Ambervane::SettingNames::sentRecordEntries);
    qunsetenv(Ambervane::SettingNames::sentRecordDays);
    // Beside the journal and the outbox, in the application's state folder.
    QCOMPARE(settings.sentRecord.path, recordPath());
    QCOMPARE(QFileInfo(settings.sentRecord.path).absolutePath(), settings.stateFolder);
    QCOMPARE(settings.sentRecord.maxEntries, maxEntries);
    QCOMPARE(settings.sentRecord.maxDays, maxDays);
    QCOMPARE(settings.sentRecord.keeps(), maxEntries > 0);
}

QTEST_GUILESS_MAIN(tst_SentRecord)
#include "tst_sentrecord.moc"
