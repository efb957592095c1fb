#include "localhttpserver.h"

#include <QProcess>
#include <QtTest>

#include <sys/stat.h>

namespace {

struct Run
{
    int exitCode = -1;
    QString out;
    QString err;
};

// The sections of kivhost's printout after init(), one per action, each starting "[n] ".
QStringList sections(const QString &out)
{
    QStringList result;
    const QStringList parts = out.split(QStringLiteral("\n["));
    for (int i = 1; i < parts.size(); ++i)
        result.append(QLatin1Char('[') + parts.at(i));
    return result;
}

} // namespace

// The built kivhost, run as a user runs it, with settings, data and journal of its own.
class tst_KivHost : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void sessions();
    void badCommandLine_data();
    void badCommandLine();
    void help();
    void pluginChoice_data();
    void pluginChoice();
    void consentAndFlush();
    void fifoAtTheStore_data();
    void fifoAtTheStore();
    void diagnostics_data();
    void diagnostics();
    void httpMode_data();
    void httpMode();
    void outboxCommand();
    void validate_data();
    void validate();
    void secretNeverPrinted();

private:
    Run run(const QStringList &arguments, const QMap<QString, QString> &extra = {});
    QStringList journalLines() const;

    std::unique_ptr<QTemporaryDir> home;
};

void tst_KivHost::init()
{
    home = std::make_unique<QTemporaryDir>();
    QVERIFY(home->isValid());
    QVERIFY(QDir(home->path()).mkdir("runtime"));
    QVERIFY(QFile::setPermissions(home->filePath("runtime"),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

Run tst_KivHost::run(const QStringList &arguments, const QMap<QString, QString> &extra)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_CONFIG_HOME", home->filePath("config"));
    environment.insert("XDG_DATA_HOME", home->filePath("data"));
    environment.insert("XDG_CACHE_HOME", home->filePath("cache"));
    environment.insert("XDG_RUNTIME_DIR", home->filePath("runtime"));
    environment.insert("AMBERVANE_JOURNAL", home->filePath("journal.jsonl"));
    // kivhost has to choose the headless platform itself, and nothing may be posted.
    for (const char *variable :
         {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "AMBERVANE_GA3_URL", "AMBERVANE_GA4_URL",
          "AMBERVANE_REPORT_URL", "AMBERVANE_GA4_API_SECRET", "AMBERVANE_GA4_VALIDATE"})
        environment.remove(variable);
    environment.remove("QT_LOGGING_RULES");
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        environment.insert(it.key(), it.value());

    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(KIVHOST_FILE), arguments);
    Run result;
    // The event loop runs meanwhile, for the servers of this thread.
    QElapsedTimer clock;
    clock.start();
    while (!process.waitForFinished(5)) {
        QCoreApplication::processEvents();
        if (process.state() == QProcess::NotRunning)
            break;
        if (clock.elapsed() > 120000) {
            process.kill();
            process.waitForFinished();
            return result;
        }
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

QStringList tst_KivHost::journalLines() const
{
    QFile file(home->filePath("journal.jsonl"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

void tst_KivHost::sessions()
{
    const QStringList options{"--ga3-tid",     "UA-77-1",
                              "--ga4-tid",     "G-E2E",
                              "--product",     "EndToEnd",
                              "--install-url", "https://example.org/e2e/welcome",
                              "--update-url",  "https://example.org/e2e/news"};
    const QStringList actions{"report",        "category=File", "action=Save",
                              "label=toolbar", "labels=ctrl,s", "dimension=&cd1=pro",
                              "--login",       "core",          "start",
                              "name=Render",   "special",       "tid=UA-s*Reveda*G-s",
                              "sendGa3=true",  "sendIt=true",   "category=Share",
                              "action=Mail",   "label=x",       "track-id",
                              "user-7",        "report",        "action=Close"};

    const Run first = run(options + QStringList{"--version", "1.0"} + actions);
    QVERIFY2(first.exitCode == 0, qPrintable(first.err));
    QVERIFY2(first.out.contains("\npage: https://example.org/e2e/welcome "), qPrintable(first.out));
    QVERIFY(!first.out.contains("e2e/news"));
    QVERIFY(first.out.contains("\nentry: install\n"));
    QVERIFY2(!first.err.contains("kivhost:"), qPrintable(first.err));

    // Everything the transport journalled is shown, each record under the action it belongs to.
    QCOMPARE(journalLines().size(), 12);
    QVERIFY(first.out.contains("\njournalled: 12 of 12 records\n"));
    const QStringList parts = sections(first.out);
    QCOMPARE(parts.size(), 5);

    QVERIFY(parts.at(0).startsWith("[1] report category=File action=Save label=toolbar "
                                   "labels=ctrl,s dimension=&cd1=pro --login\n"
                                   "  GA3 event\n"
                                   "    tracking id      UA-77-1\n"
                                   "    product name     EndToEnd\n"
                                   "    product version  1.0\n"
                                   "    category         File\n"
                                   "    action           Save\n"
                                   "    label            toolbar_ctrl_s\n"
                                   "    dimension        &cd1=pro\n"
                                   "  GA4 query\n"
                                   "    &tid=G-E2E&ep.ts_productname=EndToEnd"
                                   "&ep.ts_productversion=1.0&ep.ts_category=File"
                                   "&ep.ts_action=Save&ep.ts_label1=toolbar&ep.ts_label2=ctrl"
                                   "&ep.ts_label3=s&en=File&ep.cd1=pro\n"
                                   "  JSON document\n"
                                   "    {\n"
                                   "        \"actions\": {\n"));
    for (const char *text :
         {"            \"event_label3\": \"s\",\n", "        \"entry\": \"install\",\n",
          "        \"is_login\": 1,\n", "        \"product\": \"EndToEnd\",\n"})
        QVERIFY2(parts.at(0).contains(text), text);
    QCOMPARE(first.out.count("\"entry\""), 1);

    QVERIFY(parts.at(1).startsWith("[2] core start name=Render\n  GA3 event\n"));
    QVERIFY(parts.at(1).contains("    action           CoreFuncStart\n"));
    QVERIFY(parts.at(1).contains("&ep.core_func_name=Render\n"));
    QVERIFY(parts.at(1).contains("        \"core_func_name\": \"Render\",\n"));
    QVERIFY(parts.at(2).startsWith("[3] special tid=UA-s*Reveda*G-s sendGa3=true sendIt=true"));
    QVERIFY(parts.at(2).contains("    tracking id      UA-s\n"));
    QVERIFY(parts.at(2).contains("    &tid=G-s&"));
    QVERIFY(parts.at(2).contains("        \"event_category\": \"Share\",\n"));
    QVERIFY(parts.at(3).startsWith("[4] track-id user-7\n  no record of its own"));
    QVERIFY(!parts.at(3).contains("GA3 event"));
    QVERIFY(parts.at(4).startsWith("[5] report action=Close\n  GA3 event\n"));
    QVERIFY(parts.at(4).contains("        \"cross_end_id\": \"user-7\",\n"));
    QVERIFY(!parts.at(0).contains("\"cross_end_id\": \"user-7\""));

    // The same command again: an ordinary start, no page, only this run's records shown.
    const Run second = run(options + QStringList{"--version", "1.0"} + actions);
    QVERIFY2(second.exitCode == 0, qPrintable(second.err));
    QVERIFY(second.out.contains("\nentry: icon\n"));
    QVERIFY(!second.out.contains("page:"));
    QVERIFY(second.out.contains("        \"entry\": \"icon\",\n"));
    QVERIFY(second.out.contains("\njournalled: 12 of 12 records\n"));
    QCOMPARE(journalLines().size(), 24);

    // A higher version: the update page.
    const Run third = run(options + QStringList{"--version", "1.1", "report"});
    QVERIFY2(third.exitCode == 0, qPrintable(third.err));
    QVERIFY(third.out.contains("\npage: https://example.org/e2e/news "));
    QVERIFY(third.out.contains("\nentry: update\n"));
    QVERIFY(third.out.contains("        \"entry\": \"update\",\n"));
    QCOMPARE(journalLines().size(), 27);
}

void tst_KivHost::badCommandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");

    QTest::newRow("unknown option") << QStringList{"--colour"} << "Unknown option 'colour'";
    QTest::newRow("bare word") << QStringList{"report", "jump"}
                               << "report: 'jump' is neither key=value";
    QTest::newRow("bad url") << QStringList{"--install-url", "mailto:a@b.example"}
                             << "--install-url: 'mailto:a@b.example' is no http or https URL";
    // The environment of these runs has no display.
    QTest::newRow("browser without a desktop")
        << QStringList{"--open-pages", "report"} << "--open-pages needs a desktop session";
    QTest::newRow("bad value late")
        << QStringList{"report", "track-id", "x", "core", "start", "special", "sendIt=perhaps"}
        << "special: sendIt must be true or false";
}

void tst_KivHost::badCommandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);

    const Run result = run(arguments);
    QCOMPARE(result.exitCode, 2);
    QCOMPARE(result.out, QString());
    QVERIFY2(result.err.startsWith("kivhost: " + message), qPrintable(result.err));
    QVERIFY2(result.err.endsWith("; see kivhost --help\n"), qPrintable(result.err));
    QCOMPARE(result.err.count('\n'), 1);
    // Nothing ran: no settings, no journal.
    QVERIFY(!QFileInfo::exists(home->filePath("config")));
    QVERIFY(!QFileInfo::exists(home->filePath("journal.jsonl")));
}

void tst_KivHost::help()
{
    const Run result = run({"--help"});
    QCOMPARE(result.exitCode, 0);
    QVERIFY(result.out.startsWith("Usage: "));
    for (const char *text : {"report [key=value...]", "core start|end", "special key=value...",
                             "track-id ID", "instead of opening a browser", "--open-pages"})
        QVERIFY2(result.out.contains(text), text);
    // The journal it names is the one of this environment.
    QVERIFY(result.out.contains("(here: " + home->filePath("journal.jsonl") + ")"));
    QVERIFY(!QFileInfo::exists(home->filePath("journal.jsonl")));
}

void tst_KivHost::pluginChoice_data()
{
    QTest::addColumn<QString>("plugin"); // "copy": the built plugin, copied elsewhere
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output");

    QTest::newRow("built beside it") << QString() << 0 << "plugin: " KIV_PLUGIN_FILE " (";
    QTest::newRow("by path") << "copy" << 0 << "plugin: %1 (version 1.1.0.0)\n";
    QTest::newRow("no plugin") << KIVHOST_FILE << 1
                               << "kivhost: cannot load the plugin " KIVHOST_FILE ": ";
}

void tst_KivHost::pluginChoice()
{
    QFETCH(QString, plugin);
    QFETCH(int, exitCode);
    QFETCH(QString, output);

    QStringList arguments;
    if (plugin == "copy") {
        plugin = home->filePath("elsewhere/" + QFileInfo(KIV_PLUGIN_FILE).fileName());
        QVERIFY(QDir().mkpath(home->filePath("elsewhere")));
        QVERIFY(QFile::copy(KIV_PLUGIN_FILE, plugin));
        output = output.arg(plugin);
    }
    if (!plugin.isEmpty())
        arguments << "--plugin" << plugin;

    const Run result = run(arguments + QStringList{"report"});
    QCOMPARE(result.exitCode, exitCode);
    if (exitCode == 0) {
        QVERIFY2(result.out.startsWith(output), qPrintable(result.out));
        QVERIFY(result.out.contains("\njournalled: 3 of 3 records\n"));
    } else {
        QVERIFY2(result.err.startsWith(output), qPrintable(result.err));
    }
}

void tst_KivHost::consentAndFlush()
{
    const Run first =
        run({"--product", "Consenting", "report", "category=Before", "consent", "denied", "report",
             "category=While", "core", "start", "name=X", "flush", "3000", "consent", "show"});
    QVERIFY2(first.exitCode == 0, qPrintable(first.err));
    const QStringList parts = sections(first.out);
    QCOMPARE(parts.size(), 6);
    QVERIFY(parts.at(0).contains("  JSON document\n"));
    QVERIFY(parts.at(1).startsWith("[2] consent denied\n  consent: denied\n"));
    QVERIFY(parts.at(2).startsWith("[3] report category=While\n"
                                   "  not handed to the transport: consent denied\n"));
    QVERIFY(parts.at(3).contains("not handed to the transport: consent denied"));
    QVERIFY2(parts.at(4).startsWith("[5] flush 3000\n  every report made before it handed to the "
                                    "transport in "),
             qPrintable(parts.at(4)));
    QVERIFY(parts.at(5).startsWith("[6] consent show\n  consent: denied\n"));
    QVERIFY(first.out.contains("\njournalled: 3 of 3 records\n"));
    QCOMPARE(journalLines().size(), 3);

    // The choice is the product's: a new process still reports nothing until it is granted.
    const Run second = run({"--product", "Consenting", "report", "category=Again", "consent",
                            "granted", "report", "category=After"});
    QVERIFY2(second.exitCode == 0, qPrintable(second.err));
    const QStringList again = sections(second.out);
    QCOMPARE(again.size(), 3);
    QVERIFY(again.at(0).contains("not handed to the transport: consent denied"));
    QVERIFY(again.at(2).contains("  JSON document\n"));
    QCOMPARE(journalLines().size(), 6);
    QVERIFY(!journalLines().join(QLatin1Char('\n')).contains("Again"));
}

void tst_KivHost::fifoAtTheStore_data()
{
    QTest::addColumn<QString>("fifo");
    QTest::newRow("at the settings file") << QStringLiteral("Qt.conf");
    QTest::newRow("at its lock") << QStringLiteral("Qt.conf.lock");
}

void tst_KivHost::fifoAtTheStore()
{
    // Nothing may open the FIFO: the session runs as with a store that cannot be written (no
    // page), and the denial goes beside the store, where the next session finds it.
    QFETCH(QString, fifo);
    const QString folder = home->filePath("config/molvera");
    QVERIFY(QDir().mkpath(folder));
    QCOMPARE(::mkfifo(QFile::encodeName(folder + QLatin1Char('/') + fifo).constData(), 0600), 0);

    const Run first = run({"--product", "Piped", "report", "category=Before", "consent", "denied"});
    QVERIFY2(first.exitCode == 0, qPrintable(first.err + first.out));
    QVERIFY(first.out.contains("\nentry: install\n"));
    QVERIFY(!first.out.contains("page:"));
    QVERIFY(first.out.contains("  consent: denied\n"));
    QCOMPARE(journalLines().size(), 3);

    const Run second = run({"--product", "Piped", "report", "category=After"});
    QVERIFY2(second.exitCode == 0, qPrintable(second.err + second.out));
    QVERIFY(second.out.contains("not handed to the transport: consent denied"));
    QCOMPARE(journalLines().size(), 3);
}

void tst_KivHost::diagnostics_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("rules"); // QT_LOGGING_RULES of the run
    QTest::addColumn<bool>("talks");

    QTest::newRow("default rules") << QStringList() << QString() << false;
    QTest::newRow("--diagnostics") << QStringList{"--diagnostics"} << QString() << true;
    QTest::newRow("logging rules") << QStringList() << "kiv.*=true;ambervane.*=true" << true;
    QTest::newRow("rules turning them off")
        << QStringList{"--diagnostics"} << "kiv.*=false;ambervane.*=false" << false;
}

void tst_KivHost::diagnostics()
{
    QFETCH(QStringList, options);
    QFETCH(QString, rules);
    QFETCH(bool, talks);

    // A report the plugin drops for want of consent, one the own backend cannot take (nothing
    // listens on port 1), and values that no diagnostic may show.
    QMap<QString, QString> environment{{"AMBERVANE_REPORT_URL", "http://127.0.0.1:1/report"},
                                       {"AMBERVANE_TIMEOUT_MS", "200"}};
    if (!rules.isEmpty())
        environment.insert("QT_LOGGING_RULES", rules);
    const QStringList actions{"report",
                              "category=Sent",
                              "account=alice@mail.example",
                              "pid=+4955512345",
                              "consent",
                              "denied",
                              "report",
                              "category=Dropped",
                              "account=alice@mail.example",
                              "consent",
                              "granted",
                              "flush",
                              "5000"};
    const Run result = run(options + actions, environment);
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));

    // kivhost prints the documents itself; the diagnostics go to stderr.
    QStringList lines = result.err.split('\n', Qt::SkipEmptyParts);
    lines = lines.filter(QRegularExpression("^(kiv|ambervane)\\."));
    if (!talks) {
        QVERIFY2(result.err.isEmpty(), qPrintable(result.err));
        return;
    }
    QCOMPARE(lines.filter("consent denied").size(), 1);
    // The outbox keeps the report the own backend cannot take, and says why for each try.
    QVERIFY2(
        lines.filter(QRegularExpression("^ambervane\\.delivery: sendReportJson: .*next try")).size()
            >= 1,
        qPrintable(lines.join('\n')));
    for (const QString &line : lines) {
        for (const char *personal : {"alice", "mail.example", "4955512345", "Sent", "Dropped"})
            QVERIFY2(!line.contains(personal), qPrintable(line));
    }
}

void tst_KivHost::httpMode_data()
{
    QTest::addColumn<int>("status"); // of the server's answers; 0: nothing listens
    QTest::addColumn<bool>("outbox"); // false: a folder stands where its file should be
    QTest::addColumn<QStringList>("posted"); // the operations with a URL
    QTest::addColumn<QString>("closing"); // the lines after the actions
    QTest::addColumn<int>("exitCode");

    const QStringList all{"AMBERVANE_GA3_URL", "AMBERVANE_GA4_URL", "AMBERVANE_REPORT_URL"};
    QTest::newRow("server up") << 200 << true << all
                               << "\noutbox: 3 of 3 records stored; 3 delivered, 0 rejected, 0 "
                                  "waiting\n"
                               << 0;
    QTest::newRow("server down")
        << 0 << true << all
        << "\noutbox: 3 of 3 records stored; 0 delivered, 0 rejected, 3 waiting; last error: " << 0;
    QTest::newRow("server rejects") << 400 << true << all
                                    << "\noutbox: 3 of 3 records stored; 0 delivered, 3 "
                                       "rejected, 0 waiting; last error: "
                                    << 0;
    QTest::newRow("only the JSON document posted")
        << 200 << true << QStringList{"AMBERVANE_REPORT_URL"}
        << "\njournalled: 2 of 2 records\noutbox: 1 of 1 records stored; 1 delivered, 0 "
           "rejected, 0 waiting\n"
        << 0;
    // Posted at once instead, with an outcome kivhost cannot see: no success.
    QTest::newRow("no outbox") << 200 << false << all
                               << "\noutbox: none of 3 records stored: " << 1;
}

void tst_KivHost::httpMode()
{
    // In HTTP mode the closing lines say what the outbox stored and delivered, never "0 of 0".
    QFETCH(int, status);
    QFETCH(bool, outbox);
    QFETCH(QStringList, posted);
    QFETCH(QString, closing);
    QFETCH(int, exitCode);

    LocalHttpServer server(LocalHttpServer::Answer, status ? status : 200);
    QVERIFY(server.listen(status ? 0 : LocalHttpServer::freePort()));
    if (!status)
        server.close();
    QMap<QString, QString> environment{{"AMBERVANE_OUTBOX", home->filePath("outbox.sqlite")},
                                       {"no_proxy", "127.0.0.1"}};
    for (const QString &variable : posted)
        environment.insert(variable, QString::fromLatin1(server.url("/hit")));
    if (!outbox)
        QVERIFY(QDir().mkpath(home->filePath("outbox.sqlite")));

    const Run result = run({"report", "category=Http", "action=Mode"}, environment);
    QVERIFY2(result.exitCode == exitCode, qPrintable(result.out + result.err));
    const int at = result.out.indexOf("\n\n", result.out.indexOf("[1] "));
    QVERIFY2(result.out.mid(at + 1).startsWith(closing), qPrintable(result.out));
    QVERIFY(!result.out.contains("0 of 0"));
    // Stored and delivered, or posted at once.
    QCOMPARE(server.requests().size(), status ? posted.size() : 0);
}

void tst_KivHost::outboxCommand()
{
    const QString path = home->filePath("outbox.sqlite");
    const quint16 port = LocalHttpServer::freePort();
    const QString url = QStringLiteral("http://127.0.0.1:%1/hit").arg(port);
    const QMap<QString, QString> environment{{"AMBERVANE_OUTBOX", path},
                                             {"no_proxy", "127.0.0.1"},
                                             {"AMBERVANE_GA3_URL", url},
                                             {"AMBERVANE_GA4_URL", url},
                                             {"AMBERVANE_REPORT_URL", url}};

    // Nothing stored yet.
    Run shown = run({"outbox"}, environment);
    QCOMPARE(shown.exitCode, 0);
    QCOMPARE(shown.out, "outbox: " + path + "\npending: none (no outbox yet)\n");
    QVERIFY(!QFile::exists(path));

    // The requests of three reports left while nothing listens: two GA3 events, three GA4
    // hits, two JSON documents (the map report is not meant for the own backend).
    QCOMPARE(run({"report", "category=A", "core", "start", "name=B", "special", "tid=G-1",
                  "category=C", "sendIt=false"},
                 environment)
                 .exitCode,
             0);
    shown = run({"outbox"}, environment);
    QCOMPARE(shown.exitCode, 0);
    const QRegularExpression pending(
        "^outbox: .*\npending: 7 entries, \\d+ bytes\n"
        "  sendGa3Event    2 entries, oldest \\d+ s old\n"
        "    2 entries to http://127.0.0.1:\\d+/hit\n"
        "  sendGa4Hit      3 entries, oldest \\d+ s old\n"
        "    3 entries to http://127.0.0.1:\\d+/hit\n"
        "  sendReportJson  2 entries, oldest \\d+ s old\n"
        "    2 entries to http://127.0.0.1:\\d+/hit\n"
        "delivered: 0\nrejected: 0\nexpired: 0\nevicted: 0\n"
        "last delivery error: send\\w+: Couldn't connect to server \\(\\d+ s ago\\)\n$");
    QVERIFY2(pending.match(shown.out).hasMatch(), qPrintable(shown.out));

    // Up: a flush delivers everything, backoff or not.
    LocalHttpServer server;
    QVERIFY(server.listen(port));
    const Run flushed = run({"outbox", "--flush"}, environment);
    QCOMPARE(flushed.exitCode, 0);
    QVERIFY2(flushed.out.startsWith("flush: 7 delivered, 0 rejected, 0 waiting, in "),
             qPrintable(flushed.out));
    QVERIFY2(flushed.out.contains("\npending: 0 entries, 0 bytes\ndelivered: 7\n"),
             qPrintable(flushed.out));
    QCOMPARE(server.requests().size(), 7);
    for (const LocalHttpServer::Request &request : server.requests())
        QVERIFY(!request.idempotencyKey.isEmpty());

    // A file that is no outbox is said so, and left as it is: AMBERVANE_OUTBOX names it, so
    // the transport does not use it.
    QVERIFY(QFile::remove(path));
    QFile::remove(path + "-wal");
    QFile::remove(path + "-shm");
    QFile garbage(path);
    QVERIFY(garbage.open(QIODevice::WriteOnly));
    QCOMPARE(garbage.write("not an outbox"), qint64(13));
    garbage.close();
    for (const QStringList &arguments : {QStringList{"outbox"}, QStringList{"outbox", "--flush"}}) {
        shown = run(arguments, environment);
        QCOMPARE(shown.exitCode, 1);
        QVERIFY2(shown.out.contains("not used: the file there is not an SQLite database"),
                 qPrintable(shown.out));
        QVERIFY(garbage.open(QIODevice::ReadOnly));
        QCOMPARE(garbage.readAll(), QByteArray("not an outbox"));
        garbage.close();
    }
}

void tst_KivHost::validate_data()
{
    QTest::addColumn<QString>("path"); // of the GA4 URL; empty: no URL
    QTest::addColumn<QString>("secret");
    QTest::addColumn<QByteArray>("answer"); // of the validation server
    // What is printed of each answer after "answer N: HTTP 200, K events: ". A request
    // carries the events stored by the time the sender starts it: all three, or fewer.
    QTest::addColumn<QString>("printed");
    QTest::addColumn<int>("exitCode");

    QTest::newRow("no messages") << "/mp/collect"
                                 << "s3cr3t" << QByteArray("{\"validationMessages\": []}")
                                 << "no validation messages\n"
                                 << 0;
    QTest::newRow("a message")
        << "/mp/collect"
        << "s3cr3t"
        << QByteArray("{\"validationMessages\":[{\"fieldPath\":\"events\",\"description\":"
                      "\"Event at index: [1] has invalid name.\",\"validationCode\":"
                      "\"NAME_INVALID\"}]}")
        << "1 validation message\n  NAME_INVALID (events): Event at index: [1] has invalid "
           "name.\n"
        << 1;
    QTest::newRow("no GA4 URL") << QString() << "s3cr3t" << QByteArray() << QString() << 1;
    QTest::newRow("a collector of its own") << "/g/collect"
                                            << "s3cr3t" << QByteArray() << QString() << 1;
    QTest::newRow("no API secret") << "/mp/collect" << QString() << QByteArray() << QString() << 1;
}

void tst_KivHost::validate()
{
    QFETCH(QString, path);
    QFETCH(QString, secret);
    QFETCH(QByteArray, answer);
    QFETCH(QString, printed);
    QFETCH(int, exitCode);

    LocalHttpServer server;
    server.setAnswer(answer, "application/json");
    QVERIFY(server.listen());
    QMap<QString, QString> environment{{"no_proxy", "127.0.0.1"}};
    if (!path.isEmpty())
        environment.insert("AMBERVANE_GA4_URL", QString::fromLatin1(server.url(path.toLatin1())));
    if (!secret.isEmpty())
        environment.insert("AMBERVANE_GA4_API_SECRET", secret);

    const Run result = run({"--ga4-tid", "G-VAL1", "--product", "Notes", "validate"}, environment);
    QVERIFY2(result.exitCode == exitCode, qPrintable(result.out + result.err));
    if (printed.isEmpty()) {
        // Said why, on one line, and nothing sent.
        QVERIFY2(result.err.startsWith("kivhost: validate: "), qPrintable(result.err));
        QCOMPARE(result.err.count('\n'), 1);
        QCOMPARE(server.requests().size(), 0);
        return;
    }
    // Three events, to the validation server only, and what each answer said.
    QString answers;
    int events = 0;
    int number = 0;
    for (const LocalHttpServer::Request &request : server.requests()) {
        QCOMPARE(request.target,
                 "/debug/mp/collect?measurement_id=G-VAL1&api_secret=" + secret.toLatin1());
        const int count =
            QJsonDocument::fromJson(request.body).object().value("events").toArray().size();
        events += count;
        answers +=
            QStringLiteral("answer %1: HTTP 200, %2 events: ").arg(++number).arg(count) + printed;
    }
    QCOMPARE(events, 3);
    QCOMPARE(result.out,
             "validate: " + server.url("/debug/mp/collect?measurement_id=G-VAL1")
                 + "\njournal: " + home->filePath("journal.jsonl")
                 + "\nsample session: 3 GA4 events of Notes 1.0.0\n" + answers);
    QVERIFY2(result.err.isEmpty(), qPrintable(result.err));
    // The answer is journalled; nothing is left in the installation's outbox or session.
    const QStringList lines = journalLines();
    QCOMPARE(lines.size(), server.requests().size());
    QVERIFY(lines.first().contains("\"operation\":\"ga4Validation\""));
    QVERIFY(!QFile::exists(home->filePath("outbox.sqlite")));
    QVERIFY(!QFile::exists(home->filePath("ga4_session")));
}

void tst_KivHost::secretNeverPrinted()
{
    // Every way kivhost shows the transport at work, diagnostics on: the secret shows in none
    // of them, nor in the journal or the outbox, though every request carries it.
    const QByteArray secret = "kivhost-s3cr3t_42";
    const QString outbox = home->filePath("outbox.sqlite");
    const quint16 port = LocalHttpServer::freePort();
    const QString url = QStringLiteral("http://127.0.0.1:%1/mp/collect").arg(port);
    QMap<QString, QString> environment{{"AMBERVANE_OUTBOX", outbox},
                                       {"no_proxy", "127.0.0.1"},
                                       {"AMBERVANE_GA4_URL", url},
                                       {"AMBERVANE_GA4_API_SECRET", QString::fromLatin1(secret)}};
    QString printed;
    const auto record = [&printed](const Run &run) {
        printed += run.out + run.err;
        return run.exitCode;
    };

    // Nothing listens: the report waits in the outbox, tried and failed.
    QCOMPARE(record(run({"--diagnostics", "report", "category=Secret"}, environment)), 0);
    const Run shown = run({"--diagnostics", "outbox"}, environment);
    QCOMPARE(record(shown), 0);
    QVERIFY2(shown.out.contains("    1 entry to " + url + "?measurement_id=G-KIVDEMO01\n"),
             qPrintable(shown.out));
    LocalHttpServer server;
    server.setAnswer("{\"validationMessages\":[]}", "application/json");
    QVERIFY(server.listen(port));
    QCOMPARE(record(run({"--diagnostics", "outbox", "--flush"}, environment)), 0);
    QCOMPARE(record(run({"--diagnostics", "validate"}, environment)), 0);
    environment.insert("AMBERVANE_GA4_VALIDATE", "1");
    QCOMPARE(record(run({"--diagnostics", "report", "category=Checked"}, environment)), 0);

    // Each request had the secret: the flushed report, the sample session, the last report.
    QVERIFY(server.requests().size() >= 3);
    for (const LocalHttpServer::Request &request : server.requests())
        QVERIFY2(request.target.endsWith("&api_secret=" + secret), request.target.constData());
    QVERIFY2(printed.contains(
                 "ambervane.delivery: sendGa4Hit: Couldn't connect to server (curl 7) (try 1)"),
             qPrintable(printed));
    QVERIFY(printed.contains("validation messages: 0"));
    QVERIFY(!printed.contains(QString::fromLatin1(secret)));
    QVERIFY(!printed.contains("api_secret"));
    QByteArray stored;
    for (const QString &file : {home->filePath("journal.jsonl"), outbox, outbox + "-wal"}) {
        QFile read(file);
        if (read.open(QIODevice::ReadOnly))
            stored += read.readAll();
    }
    QVERIFY(stored.contains("ga4Validation"));
    QVERIFY(!stored.contains(secret));
}

QTEST_MAIN(tst_KivHost)
#include "tst_kivhost.moc"
