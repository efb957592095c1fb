/*
 * Runs the built kivhost as a child process and checks its exit status, its two output streams and
 * the files it leaves behind. Before each test function and each data row, init() makes a fresh
 * temporary home. run() points the child's environment there, starts it and keeps this thread's
 * event loop turning, so that a LocalHttpServer in the test can answer. Small helpers cut the
 * captured text into lines and into one section per action. Where a test calls run() several
 * times, the later runs build on the settings, journal and outbox left in the home by the earlier
 * ones, so their order matters.
 */
#include "localhttpserver.h"
#include "testenvironment.h"
#include "trustedfile.h"

#include "outbox.h"
#include "outboxentry.h"
#include "outboxlimits.h"

#include <QProcess>
#include <QtTest>

#include <sys/stat.h>

namespace {

// What one call of run() brings back. The texts and the time are filled in only once the child has
// ended by itself; a run killed at the time limit comes back with the defaults below.
struct Run
{
    // -1 stays for a run killed at the time limit and is also set for a crash. The statuses the
    // tests expect are 0 to 3, so neither can pass for an expected result.
    int exitCode = -1;
    QString out;
    QString err;
    // Counted from just before the child is started until its end is noticed, so the start-up of
    // the process is included.
    qint64 elapsedMs = 0;
};

// What kivhost's exit status says (host/exitcode.h).
constexpr int notDelivered = 3;

// Entries in the outbox at path as a send would leave them, never tried, of no application (any
// sender delivers them).
void storeEntries(const QString &path, const QByteArray &operation, const QByteArray &url,
                  int count)
{
    Ambervane::Outbox outbox;
    // A QVERIFY that fails in a helper marks the test as failed but returns from the helper only;
    // the calling test goes on with whatever the outbox then holds.
    QVERIFY(outbox.open(path, Ambervane::Outbox::Purpose::Store));
    QVector<Ambervane::OutboxEntry> entries;
    // The number goes into the body, so the entries of one call differ: a count of 2 gives {"n":0}
    // and {"n":1}.
    for (int i = 0; i < count; ++i)
        entries.append(Ambervane::OutboxEntry::make(operation, url, "application/json",
                                                    "{\"n\":" + QByteArray::number(i) + "}"));
    // The time of storing comes from the outbox's own clock, so the entries are dated on the same
    // scale the outbox itself uses.
    QVERIFY(outbox.store(entries, Ambervane::OutboxLimits(), outbox.clock().nowUs()));
}

// The lines of a run's stderr that start so.
QStringList linesStarting(const QString &text, const QString &start)
{
    QStringList found;
    // Splitting removes the newline, so the lines found can be compared whole. Text that ends in a
    // newline gives one last empty piece, which matches no start the tests ask for.
    for (const QString &line : text.split('\n')) {
        if (line.startsWith(start))
            found.append(line);
    }
    return found;
}

// Whether the only line of kivhost's own on stderr is why, perhaps followed by when the next
// try is due; or, for an empty why, whether there is none.
bool saysOnce(const QString &err, const QString &why)
{
    // Diagnostics begin with a category such as "kiv.host:" and progress lines with "waiting ", so
    // neither counts as a line of kivhost's own here.
    const QStringList lines = linesStarting(err, "kivhost:");
    if (why.isEmpty())
        return lines.isEmpty();
    // The number of seconds changes from run to run, so the ending is cut off before comparing:
    // "why (next try in 4 s)" becomes "why". The $ ties it to the end of the line.
    static const QRegularExpression nextTry(" \\(next try in \\d+ s\\)$");
    // remove() changes the string it is called on, so it works on a copy of the constant list's
    // line. After the cut the rest has to equal why exactly; a longer text fails.
    return lines.size() == 1 && QString(lines.first()).remove(nextTry) == why;
}

// The sections of kivhost's printout after init(), one per action, each starting "[n] ".
QStringList sections(const QString &out)
{
    QStringList result;
    // The split takes away the newline and the bracket, and the loop puts the bracket back.
    // "head\n[1] a\n[2] b\n" gives "[1] a" and "[2] b\n". Part 0 is what was printed before the
    // first action, which is why the loop starts at 1, and the last section also holds the closing
    // lines.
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
    // Qt Test calls init() before each test function and again before each row of its data, so
    // rows share nothing under home. A slot ending in _data supplies the rows for the slot of the
    // same name.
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
    void sentCommand();
    void validate_data();
    void validate();
    void secretNeverPrinted();
    void configurationBesideTheTransport_data();
    void configurationBesideTheTransport();
    void flushKeepsTrying_data();
    void flushKeepsTrying();
    void serverThatNeverAnswers_data();
    void serverThatNeverAnswers();
    void dropEntries();

private:
    // The values in extra win over the environment run() sets up itself. The default program is
    // kivhost in the build tree; the test of an installed copy passes its own path.
    Run run(const QStringList &arguments, const QMap<QString, QString> &extra = {},
            const QString &program = QStringLiteral(KIVHOST_FILE));
    QStringList journalLines() const;
    // The build installed into a prefix of this test's (once), as `cmake --install` does.
    QString installedPrefix();

    // Held by pointer so that init() can replace it; replacing it deletes the folder of the
    // previous test with everything in it.
    std::unique_ptr<QTemporaryDir> home;
    // Unlike home, this lives as long as the test object, because installing the build is slow and
    // one installation serves several rows. What a test writes into it has to be removed again by
    // that test.
    QTemporaryDir installation;
    // Becomes true only after a complete installation, so a failed one is tried again by the next
    // caller.
    bool installed = false;
};

// A QVERIFY that fails in here makes Qt Test skip the test function, so no test runs without a
// usable home.
void tst_KivHost::init()
{
    home = std::make_unique<QTemporaryDir>();
    QVERIFY(home->isValid());
    // Only the runtime folder is made in advance. The folders for settings, data and cache are
    // left for the child to create, and badCommandLine() relies on the settings folder being
    // absent until then.
    QVERIFY(QDir(home->path()).mkdir("runtime"));
    // The XDG base directory specification wants the runtime folder open to its owner alone, and
    // the umask could have left it wider.
    QVERIFY(QFile::setPermissions(home->filePath("runtime"),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

// Works in three steps: build the environment, drive the child to its end, collect its results. It
// blocks the caller but keeps handling events, so timers and servers created by the test work
// during the call.
Run tst_KivHost::run(const QStringList &arguments, const QMap<QString, QString> &extra,
                     const QString &program)
{
    // Starts from the environment of the test itself, since the child still needs things like
    // PATH, and then replaces or removes what could change the result.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // With settings, data, cache, runtime files and journal all pointed into home, a run neither
    // reads nor changes the files of the user who runs the tests, and the next run of the same
    // test finds what this one stored.
    environment.insert("XDG_CONFIG_HOME", home->filePath("config"));
    environment.insert("XDG_DATA_HOME", home->filePath("data"));
    environment.insert("XDG_CACHE_HOME", home->filePath("cache"));
    environment.insert("XDG_RUNTIME_DIR", home->filePath("runtime"));
    environment.insert("AMBERVANE_JOURNAL", home->filePath("journal.jsonl"));
    // kivhost has to choose the headless platform itself, and nothing may be posted.
    for (const char *variable :
         {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "AMBERVANE_GA3_URL", "AMBERVANE_GA4_URL",
          "AMBERVANE_REPORT_URL", "AMBERVANE_GA4_API_SECRET", "AMBERVANE_GA4_VALIDATE",
          "AMBERVANE_CONFIG", "AMBERVANE_OUTBOX", "LD_LIBRARY_PATH"})
        environment.remove(variable);
    // Logging rules set in the developer's shell would switch diagnostics on or off behind a
    // test's back. diagnostics() hands its own rules in through extra.
    environment.remove("QT_LOGGING_RULES");
    // This has to come after the removals above: tests set AMBERVANE_OUTBOX, the URLs and the API
    // secret this way, and those names have just been taken out.
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        environment.insert(it.key(), it.value());

    QProcess process;
    process.setProcessEnvironment(environment);
    Run result;
    // The event loop runs meanwhile, for the servers of this thread.
    QElapsedTimer clock;
    // Started before the process, so the time limit and elapsedMs cover the launch as well.
    clock.start();
    process.start(program, arguments);
    // Waits in short slices of 5 ms with event handling between them. One long wait would stop the
    // servers of this thread from answering, and a child waiting for such an answer would sit
    // there until its own timeout.
    while (!process.waitForFinished(5)) {
        QCoreApplication::processEvents();
        // The child can end while events are being handled. waitForFinished() then returns false,
        // as it does for a process no longer running, and without this check the loop would go on
        // to the time limit.
        if (process.state() == QProcess::NotRunning)
            break;
        // Keeps a hanging child from blocking the whole test program. After two minutes it is
        // killed, and the untouched result, with exit code -1 and empty texts, makes the caller's
        // checks fail.
        if (clock.elapsed() > 120000) {
            process.kill();
            // Waits until the killed child is really gone, so the QProcess is not destroyed while
            // its process is still running.
            process.waitForFinished();
            return result;
        }
    }
    result.elapsedMs = clock.elapsed();
    // After a crash exitCode() has no meaning, so -1 is reported instead of whatever it holds.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

// Installs on first use and afterwards returns the same path. An empty string means that the
// installation failed, and the caller has to check for it.
QString tst_KivHost::installedPrefix()
{
    if (installed)
        return installation.path();
    QProcess install;
    // Installs from the finished build tree into the temporary prefix. The configuration is named
    // because generators with several configurations keep more than one in the same tree.
    install.start(QStringLiteral(KIV_CMAKE_COMMAND),
                  {"--install", KIV_BUILD_DIR, "--config", KIV_BUILD_CONFIG, "--prefix",
                   installation.path()});
    // waitForFinished() is false both when cmake could not be started and when it took longer than
    // two minutes; a non-zero status covers an installation that ran and failed.
    if (!install.waitForFinished(120000) || install.exitCode() != 0) {
        qWarning("cmake --install failed: %s", install.readAllStandardError().constData());
        return {};
    }
    // The folders an application installs into are its own, whatever the umask.
    for (const QString &folder : {installation.path() + "/" KIV_PLUGIN_DIR})
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Set last, after the permissions have been adjusted, so that later callers get a prefix that
    // is ready for use.
    installed = true;
    return installation.path();
}

// One string per journal record, in file order. The empty piece after the final newline is
// skipped, so the size of the list is the number of records.
QStringList tst_KivHost::journalLines() const
{
    QFile file(home->filePath("journal.jsonl"));
    // A journal that was not written counts as no records; a test that needs the file itself to be
    // absent checks that separately.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

void tst_KivHost::sessions()
{
    // The same for the three runs below; only --version differs, and with it the kind of start
    // kivhost reports.
    const QStringList options{"--ga3-tid",     "UA-77-1",
                              "--ga4-tid",     "G-E2E",
                              "--product",     "EndToEnd",
                              "--install-url", "https://example.org/e2e/welcome",
                              "--update-url",  "https://example.org/e2e/news"};
    // Five actions: a report, a core start, a special, a track-id and a last report. The words
    // after a name belong to that action until the next name, so "category=Share" still goes to
    // special.
    const QStringList actions{"report",        "category=File", "action=Save",
                              "label=toolbar", "labels=ctrl,s", "dimension=&cd1=pro",
                              "--login",       "core",          "start",
                              "name=Render",   "special",       "tid=UA-s*Reveda*G-s",
                              "sendGa3=true",  "sendIt=true",   "category=Share",
                              "action=Mail",   "label=x",       "track-id",
                              "user-7",        "report",        "action=Close"};

    // Nothing is stored in the fresh home yet, so this start counts as an installation: the
    // install page is shown and the entry is "install".
    const Run first = run(options + QStringList{"--version", "1.0"} + actions);
    QVERIFY2(first.exitCode == 0, qPrintable(first.err));
    QVERIFY2(first.out.contains("\npage: https://example.org/e2e/welcome "), qPrintable(first.out));
    QVERIFY(!first.out.contains("e2e/news"));
    QVERIFY(first.out.contains("\nentry: install\n"));
    QVERIFY2(!first.err.contains("kivhost:"), qPrintable(first.err));

    // Everything the transport journalled is shown, each record under the action it belongs to.
    QCOMPARE(journalLines().size(), 12);
    // Twelve records from five actions: the two reports, core start and special make three each
    // (GA3 event, GA4 query, JSON document), and track-id makes none.
    QVERIFY(first.out.contains("\njournalled: 12 records\n"));
    const QStringList parts = sections(first.out);
    QCOMPARE(parts.size(), 5);

    // Traces one action through all three forms. The label "toolbar" and the labels "ctrl,s" are
    // joined as toolbar_ctrl_s for GA3 but stay apart for GA4 as ts_label1 to ts_label3. The
    // dimension "&cd1=pro" is kept as it is in GA3 and becomes ep.cd1=pro in GA4.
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
    // With its quotes the word matches the JSON field only, not the plain "entry: install" line.
    // The first section was just seen to hold it, so no later document of the run repeats the
    // entry.
    QCOMPARE(first.out.count("\"entry\""), 1);

    QVERIFY(parts.at(1).startsWith("[2] core start name=Render\n  GA3 event\n"));
    QVERIFY(parts.at(1).contains("    action           CoreFuncStart\n"));
    QVERIFY(parts.at(1).contains("&ep.core_func_name=Render\n"));
    QVERIFY(parts.at(1).contains("        \"core_func_name\": \"Render\",\n"));
    // The tid value carries an id for each service: GA3 gets "UA-s" and GA4 gets "G-s", in place
    // of the ids given by the options for the whole run.
    QVERIFY(parts.at(2).startsWith("[3] special tid=UA-s*Reveda*G-s sendGa3=true sendIt=true"));
    QVERIFY(parts.at(2).contains("    tracking id      UA-s\n"));
    QVERIFY(parts.at(2).contains("    &tid=G-s&"));
    QVERIFY(parts.at(2).contains("        \"event_category\": \"Share\",\n"));
    // track-id only changes what later documents carry. The last report therefore has "user-7" as
    // its cross_end_id, while the first one, made before it, must not.
    QVERIFY(parts.at(3).startsWith("[4] track-id user-7\n  no record of its own"));
    QVERIFY(!parts.at(3).contains("GA3 event"));
    QVERIFY(parts.at(4).startsWith("[5] report action=Close\n  GA3 event\n"));
    QVERIFY(parts.at(4).contains("        \"cross_end_id\": \"user-7\",\n"));
    QVERIFY(!parts.at(0).contains("\"cross_end_id\": \"user-7\""));

    // The same command again: an ordinary start, no page, only this run's records shown.
    const Run second = run(options + QStringList{"--version", "1.0"} + actions);
    // The settings the first run wrote into home are still there, and the version is the same, so
    // this start is neither an installation nor an update.
    QVERIFY2(second.exitCode == 0, qPrintable(second.err));
    QVERIFY(second.out.contains("\nentry: icon\n"));
    QVERIFY(!second.out.contains("page:"));
    QVERIFY(second.out.contains("        \"entry\": \"icon\",\n"));
    QVERIFY(second.out.contains("\njournalled: 12 records\n"));
    // The journal is appended to, 12 + 12 = 24 lines, while the printed count covers the twelve of
    // this run.
    QCOMPARE(journalLines().size(), 24);

    // A higher version: the update page.
    const Run third = run(options + QStringList{"--version", "1.1", "report"});
    QVERIFY2(third.exitCode == 0, qPrintable(third.err));
    QVERIFY(third.out.contains("\npage: https://example.org/e2e/news "));
    QVERIFY(third.out.contains("\nentry: update\n"));
    QVERIFY(third.out.contains("        \"entry\": \"update\",\n"));
    // One plain report adds three records to the 24 already there.
    QCOMPARE(journalLines().size(), 27);
}

// Each message is the beginning of the error without the leading "kivhost: ", which the test puts
// in front. The rest of the line is checked only for its ending.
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
    // The words before the mistake form valid actions. As the test also demands that there is no
    // journal, this row shows that the whole command line is checked before the first action runs.
    QTest::newRow("bad value late")
        << QStringList{"report", "track-id", "x", "core", "start", "special", "sendIt=perhaps"}
        << "special: sendIt must be true or false";
}

void tst_KivHost::badCommandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);

    const Run result = run(arguments);
    // Status 2 stands for a command line that was refused, as distinct from 1 and from
    // notDelivered, which other tests expect of runs that got further.
    QCOMPARE(result.exitCode, 2);
    QCOMPARE(result.out, QString());
    QVERIFY2(result.err.startsWith("kivhost: " + message), qPrintable(result.err));
    QVERIFY2(result.err.endsWith("; see kivhost --help\n"), qPrintable(result.err));
    // Together with the beginning and the ending checked above, a single newline means that the
    // error is one line and nothing else was printed to stderr.
    QCOMPARE(result.err.count('\n'), 1);
    // Nothing ran: no settings, no journal.
    QVERIFY(!QFileInfo::exists(home->filePath("config")));
    QVERIFY(!QFileInfo::exists(home->filePath("journal.jsonl")));
}

void tst_KivHost::help()
{
    const Run result = run({"--help"});
    // Asking for help is a success, so the text goes to stdout with status 0, unlike the pointer
    // to --help after a bad command line.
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

    // An empty plugin means that the option is left out, and kivhost has to find the plugin of its
    // own build.
    QTest::newRow("built beside it") << QString() << 0 << "plugin: " KIV_PLUGIN_FILE " (";
    // The copy's path lies in the home of the row and is not known here, so %1 holds its place
    // until the test has made the copy.
    QTest::newRow("by path") << "copy" << 0 << "plugin: %1 (version 1.1.0.0)\n";
    // The kivhost executable serves as a file that exists but is no plugin. Here the expected
    // output is the start of stderr, as the exit code is not 0.
    QTest::newRow("no plugin") << KIVHOST_FILE << 1
                               << "kivhost: cannot load the plugin " KIVHOST_FILE ": ";
}

void tst_KivHost::pluginChoice()
{
    QFETCH(QString, plugin);
    QFETCH(int, exitCode);
    QFETCH(QString, output);

    QStringList arguments;
    // The word "copy" is replaced by a real path before it is used as the argument of --plugin.
    // The copy keeps its file name but stands in a folder of its own, which shows that the path
    // given decides.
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
        // A bare report without any values still makes its three records, so the chosen plugin was
        // not just loaded but worked together with the transport.
        QVERIFY(result.out.contains("\njournalled: 3 records\n"));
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
    // Six actions: report, consent denied, report, core start, flush and consent show. A refused
    // action still gets its section, so the numbers stay in step with the command line.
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
    QVERIFY(first.out.contains("\njournalled: 3 records\n"));
    // Just the three records of the report made before the denial; the report and the core start
    // after it left nothing in the file.
    QCOMPARE(journalLines().size(), 3);

    // The choice is the product's: a new process still reports nothing until it is granted.
    const Run second = run({"--product", "Consenting", "report", "category=Again", "consent",
                            "granted", "report", "category=After"});
    // The second process is given the same product name, and that is how it finds the denial
    // stored by the first.
    QVERIFY2(second.exitCode == 0, qPrintable(second.err));
    const QStringList again = sections(second.out);
    QCOMPARE(again.size(), 3);
    QVERIFY(again.at(0).contains("not handed to the transport: consent denied"));
    QVERIFY(again.at(2).contains("  JSON document\n"));
    // The three old records and three from the report after "granted". Granting consent does not
    // bring back the report refused before it, as the next check confirms by its category.
    QCOMPARE(journalLines().size(), 6);
    QVERIFY(!journalLines().join(QLatin1Char('\n')).contains("Again"));
}

void tst_KivHost::fifoAtTheStore_data()
{
    QTest::addColumn<QString>("fifo");
    // The settings file and its lock are separate paths to get stuck on, so each gets its own row.
    QTest::newRow("at the settings file") << QStringLiteral("Qt.conf");
    QTest::newRow("at its lock") << QStringLiteral("Qt.conf.lock");
}

void tst_KivHost::fifoAtTheStore()
{
    // Nothing may open the FIFO: the session runs as with a store that cannot be written (no
    // page), and the denial goes beside the store, where the next session finds it.
    QFETCH(QString, fifo);
    // This is the settings folder kivhost uses below the XDG_CONFIG_HOME that run() sets. It has
    // to exist before the FIFO can be placed in it.
    const QString folder = home->filePath("config/molvera");
    QVERIFY(QDir().mkpath(folder));
    // An ordinary open of a FIFO blocks until somebody opens the other end, which nobody does
    // here. A run that tried it would hang until run() kills it and would then fail the check of
    // its exit code.
    QCOMPARE(::mkfifo(QFile::encodeName(folder + QLatin1Char('/') + fifo).constData(), 0600), 0);

    const Run first = run({"--product", "Piped", "report", "category=Before", "consent", "denied"});
    QVERIFY2(first.exitCode == 0, qPrintable(first.err + first.out));
    QVERIFY(first.out.contains("\nentry: install\n"));
    QVERIFY(!first.out.contains("page:"));
    QVERIFY(first.out.contains("  consent: denied\n"));
    // These are the records of the report made before the denial, so a store that cannot be used
    // does not stop reporting.
    QCOMPARE(journalLines().size(), 3);

    const Run second = run({"--product", "Piped", "report", "category=After"});
    QVERIFY2(second.exitCode == 0, qPrintable(second.err + second.out));
    // The denial outlived the first process although the store itself was blocked, and the journal
    // below still has its three records.
    QVERIFY(second.out.contains("not handed to the transport: consent denied"));
    QCOMPARE(journalLines().size(), 3);
}

void tst_KivHost::diagnostics_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("rules"); // QT_LOGGING_RULES of the run
    // Whether lines of the kiv and ambervane categories are expected on stderr at all.
    QTest::addColumn<bool>("talks");

    QTest::newRow("default rules") << QStringList() << QString() << false;
    QTest::newRow("--diagnostics") << QStringList{"--diagnostics"} << QString() << true;
    QTest::newRow("logging rules") << QStringList() << "kiv.*=true;ambervane.*=true" << true;
    // Both are given, and the rules win over the option, so a user can silence categories even
    // with --diagnostics.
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
    // Left out when empty, so that the first two rows run without the variable and not with an
    // empty value for it.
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
    // The flush of 5000 ms hands the reports to the transport; --timeout limits how long kivhost
    // then waits for their delivery, which cannot succeed here.
    const Run result = run(QStringList{"--timeout", "1500"} + options + actions, environment);
    // The report the own backend could not take still waits, and kivhost says why.
    QVERIFY2(result.exitCode == notDelivered, qPrintable(result.err));
    QVERIFY2(result.err.contains(
                 "kivhost: outbox: 1 entry still waiting: the server could not be reached"),
             qPrintable(result.err));

    // kivhost prints the documents itself; the diagnostics go to stderr.
    QStringList lines = result.err.split('\n', Qt::SkipEmptyParts);
    // The dot is part of the pattern, so "kiv.host:" is kept while kivhost's own message, which
    // begins "kivhost:", is not. That message was checked above and appears in the quiet rows too.
    lines = lines.filter(QRegularExpression("^(kiv|ambervane)\\."));
    if (!talks) {
        QVERIFY2(lines.isEmpty(), qPrintable(result.err));
        return;
    }
    // One report was made while consent was denied, so one line tells of it; the report before it
    // and the one after granting add none.
    QCOMPARE(lines.filter("consent denied").size(), 1);
    // The outbox keeps the report the own backend cannot take, and says why for each try.
    QVERIFY2(
        lines.filter(QRegularExpression("^ambervane\\.delivery: sendReportJson: .*next try")).size()
            >= 1,
        qPrintable(lines.join('\n')));
    // Where each setting came from, in kivhost's own category.
    QVERIFY2(lines.contains("kiv.host:   report_url from environment (AMBERVANE_REPORT_URL)"),
             qPrintable(lines.join('\n')));
    QVERIFY(lines.contains("kiv.host:   timeout_ms from environment (AMBERVANE_TIMEOUT_MS)"));
    // Checks the values of the reports and their category names as well. The comparison is
    // case-sensitive, so "Sent" is looked for as the category was written, and an ordinary "sent"
    // in a message does no harm.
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
    QTest::addColumn<QString>("why"); // the line on stderr, if any

    // One variable for each kind of record. An operation whose variable is not set has nowhere to
    // be posted and goes to the journal instead.
    const QStringList all{"AMBERVANE_GA3_URL", "AMBERVANE_GA4_URL", "AMBERVANE_REPORT_URL"};
    QTest::newRow("server up") << 200 << true << all
                               << "\noutbox: 3 records stored; 3 delivered, 0 rejected, 0 "
                                  "waiting\n"
                               << 0 << QString();
    QTest::newRow("server down")
        << 0 << true << all
        << "\noutbox: 3 records stored; 0 delivered, 0 rejected, 3 waiting; last error: "
        << notDelivered
        << "kivhost: outbox: 3 entries still waiting: the server could not be reached";
    QTest::newRow("server rejects")
        << 400 << true << all
        << "\noutbox: 3 records stored; 0 delivered, 3 "
           "rejected, 0 waiting; last error: "
        << notDelivered << "kivhost: outbox: 3 entries rejected: server answered 400";
    // Of the three records of the report only the JSON document has a URL. Hence two are
    // journalled and one is stored and delivered, and the closing lines name both counts.
    QTest::newRow("only the JSON document posted")
        << 200 << true << QStringList{"AMBERVANE_REPORT_URL"}
        << "\njournalled: 2 records\noutbox: 1 record stored; 1 delivered, 0 "
           "rejected, 0 waiting\n"
        << 0 << QString();
    // Posted at once instead, with an outcome kivhost cannot see: no success.
    QTest::newRow("no outbox") << 200 << false << all << "\noutbox: no record stored: " << 1
                               << QString();
}

void tst_KivHost::httpMode()
{
    // In HTTP mode the closing lines say what the outbox stored and delivered, never "0".
    QFETCH(int, status);
    QFETCH(bool, outbox);
    QFETCH(QStringList, posted);
    QFETCH(QString, closing);
    QFETCH(int, exitCode);
    QFETCH(QString, why);

    // 0 is only the data's sign for a server that is down. The constructor still needs a real
    // status, though in that row it is never sent.
    LocalHttpServer server(LocalHttpServer::Answer, status ? status : 200);
    // Port 0 lets the system choose. For the row without a server a free port is picked, opened
    // and closed again, so the URLs below name a port where the connection is refused.
    QVERIFY(server.listen(status ? 0 : LocalHttpServer::freePort()));
    if (!status)
        server.close();
    // The child inherits the environment of the tester, which may name an HTTP proxy. no_proxy
    // keeps the requests to this machine from being sent there.
    QMap<QString, QString> environment{{"AMBERVANE_OUTBOX", home->filePath("outbox.sqlite")},
                                       {"no_proxy", "127.0.0.1"}};
    for (const QString &variable : posted)
        environment.insert(variable, QString::fromLatin1(server.url("/hit")));
    // A folder at the path cannot be opened as a database file, so the outbox fails to open while
    // the URLs still work.
    if (!outbox)
        QVERIFY(QDir().mkpath(home->filePath("outbox.sqlite")));

    const Run result =
        run({"--timeout", "1500", "report", "category=Http", "action=Mode"}, environment);
    QVERIFY2(result.exitCode == exitCode, qPrintable(result.out + result.err));
    // Finds the blank line that ends the section of the first action. The text compared starts at
    // the second of the two newlines, which is why the closing texts in the data begin with one.
    const int at = result.out.indexOf("\n\n", result.out.indexOf("[1] "));
    QVERIFY2(result.out.mid(at + 1).startsWith(closing), qPrintable(result.out));
    // When nothing was journalled the line is to be left out, since a zero would read as if the
    // report had been lost.
    QVERIFY(!result.out.contains("journalled: 0"));
    // What the action stored, under the action.
    if (outbox)
        QVERIFY2(result.out.contains(QStringLiteral("  stored in the outbox, not journalled: %1\n")
                                         .arg(posted.size() == 1 ? "1 record" : "3 records")),
                 qPrintable(result.out));
    // One line on stderr says why (and when the next try is due), unless all went well.
    QVERIFY2(saysOnce(result.err, why), qPrintable(result.err));
    // Stored and delivered, or posted at once.
    QCOMPARE(server.requests().size(), status ? posted.size() : 0);
}

void tst_KivHost::outboxCommand()
{
    const QString path = home->filePath("outbox.sqlite");
    // Chosen now and left unused, so that the first runs find nobody there; the server further
    // down takes the same port, and the stored entries then reach it without a change of URL.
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
    // Showing the state of an outbox must not create one as a side effect.
    QVERIFY(!QFile::exists(path));

    // The requests of three reports left while nothing listens: two GA3 events, three GA4
    // hits, two JSON documents (the map report is not meant for the own backend).
    QCOMPARE(run({"--timeout", "1000", "report", "category=A", "core", "start", "name=B", "special",
                  "tid=G-1", "category=C", "sendIt=false"},
                 environment)
                 .exitCode,
             notDelivered);
    shown = run({"outbox"}, environment);
    QCOMPARE(shown.exitCode, 0);
    // Matches the whole printout from ^ to $, so an extra line fails too. Sizes, ages and ports
    // vary and are matched as digits. The entries are counted per operation and again per URL, and
    // 2 + 3 + 2 makes the 7 of the first line.
    const QRegularExpression pending(
        "^outbox: .*\npending: 7 entries, \\d+ bytes\n"
        "  sendGa3Event    2 entries, oldest \\d+ s old\n"
        "    2 entries to http://127.0.0.1:\\d+/hit\n"
        "  sendGa4Hit      3 entries, oldest \\d+ s old\n"
        "    3 entries to http://127.0.0.1:\\d+/hit\n"
        "  sendReportJson  2 entries, oldest \\d+ s old\n"
        "    2 entries to http://127.0.0.1:\\d+/hit\n"
        "delivered: 0\nrejected: 0\nexpired: 0\nevicted: 0\norphaned: 0\ndropped: 0\n"
        "last delivery error: send\\w+: Couldn't connect to server \\(\\d+ s ago\\)\n$");
    QVERIFY2(pending.match(shown.out).hasMatch(), qPrintable(shown.out));

    // Up: a flush delivers everything, backoff or not.
    LocalHttpServer server;
    // The delivery errors of the earlier run left the entries waiting for a later try; the flush
    // below goes to this server without waiting for that time.
    QVERIFY(server.listen(port));
    const Run flushed = run({"outbox", "--flush"}, environment);
    QCOMPARE(flushed.exitCode, 0);
    QVERIFY2(flushed.out.startsWith("flush: 7 delivered, 0 rejected, 0 waiting, in "),
             qPrintable(flushed.out));
    QVERIFY2(flushed.out.contains("\npending: 0 entries, 0 bytes\ndelivered: 7\n"),
             qPrintable(flushed.out));
    // As many requests as entries, so none was sent twice.
    QCOMPARE(server.requests().size(), 7);
    // With a key on each request, a receiver can recognise an entry that reaches it a second time.
    for (const LocalHttpServer::Request &request : server.requests())
        QVERIFY(!request.idempotencyKey.isEmpty());

    // A file that is no outbox is said so, and left as it is: AMBERVANE_OUTBOX names it, so
    // the transport does not use it.
    QVERIFY(QFile::remove(path));
    // SQLite keeps these two beside a database in write-ahead mode. They may already be gone, so
    // the result is not checked, but if left they would belong to a database that no longer
    // exists.
    QFile::remove(path + "-wal");
    QFile::remove(path + "-shm");
    QFile garbage(path);
    QVERIFY(garbage.open(QIODevice::WriteOnly));
    QCOMPARE(garbage.write("not an outbox"), qint64(13));
    garbage.close();
    // Looking and flushing are both tried, because either could be tempted to set up a new
    // database over the file. The contents are read back after each run.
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

void tst_KivHost::sentCommand()
{
    // The record of sent requests lies beside the journal, whose path run() sets to the same
    // folder.
    const QString record = home->filePath("sent.jsonl");
    LocalHttpServer server;
    QVERIFY(server.listen());
    QMap<QString, QString> environment{{"no_proxy", "127.0.0.1"},
                                       {"AMBERVANE_REPORT_URL", server.url("/report")},
                                       {"AMBERVANE_GA4_URL", server.url("/mp/collect")},
                                       {"AMBERVANE_GA4_API_SECRET", "n0t-Printed"}};
    Run shown = run({"sent"}, environment);
    QCOMPARE(shown.exitCode, 0);
    // With no requests yet the command still tells where the record would be and how much it
    // keeps, and it ends with success.
    QCOMPARE(shown.out,
             "sent: " + record + "\n  keeps the last 100 requests of the last 7 days\nnone yet\n");

    // A session delivers one report to each URL, its GA4 event through the Measurement
    // Protocol: two requests.
    QCOMPARE(run({"--ga3-tid=", "--ga4-tid", "G-SENT", "report", "category=Sent", "action=Once"},
                 environment)
                 .exitCode,
             0);
    // One request for the JSON document and one for the GA4 event, the two operations that have a
    // URL here.
    QCOMPARE(server.requests().size(), 2);
    shown = run({"sent"}, environment);
    QCOMPARE(shown.exitCode, 0);
    QVERIFY2(!shown.out.contains("n0t-Printed"), qPrintable(shown.out));
    // Each request takes two lines: time, operation and URL on the first, the body indented on the
    // second. The group has to occur exactly twice before the end of the text.
    const QRegularExpression listed(
        "^sent: .*\n  keeps the last 100 requests of the last 7 days\n2 requests, newest first\n"
        "(\\d{4}-\\d\\d-\\d\\dT[0-9:.]+Z  (sendGa4Hit|sendReportJson)  (\\S+)\n    (.*)\n){2}$");
    QVERIFY2(listed.match(shown.out).hasMatch(), qPrintable(shown.out));
    // Each as the server received it, where it went without the secret.
    for (const LocalHttpServer::Request &request : server.requests()) {
        QVERIFY2(shown.out.contains("\n    " + QString::fromUtf8(request.body) + "\n"),
                 qPrintable(shown.out));
    }
    // The newline directly after G-SENT matters: it shows that the URL ends there and that no
    // api_secret parameter follows, although the request was sent with one.
    QVERIFY(shown.out.contains(QString::fromUtf8(server.url("/mp/collect?measurement_id=G-SENT"))
                               + "\n"));
    QVERIFY(shown.out.contains(QString::fromUtf8(server.url("/report")) + "\n"));

    const Run erased = run({"sent", "--erase"}, environment);
    QCOMPARE(erased.exitCode, 0);
    // The first line says how much was erased; what follows is the same text as for a record that
    // was never begun.
    QCOMPARE(erased.out,
             "erased: 2 requests\nsent: " + record
                 + "\n  keeps the last 100 requests of the last 7 days\nnone yet\n");
    QVERIFY(!QFile::exists(record));

    // Turned off in the transport's settings.
    environment.insert("AMBERVANE_SENT_RECORD_ENTRIES", "0");
    // A limit of 0 entries turns the record off, and the command names the setting responsible
    // instead of saying "none yet".
    shown = run({"sent"}, environment);
    QCOMPARE(shown.exitCode, 0);
    QCOMPARE(shown.out, "sent: " + record + "\n  not kept: sent_record_entries = 0\n");
    // A record that cannot be erased: something not ours at its path.
    QVERIFY(QDir().mkdir(record));
    const Run refused = run({"sent", "--erase"}, environment);
    // Erasing is attempted even though the record is turned off, so a leftover can still be
    // removed; a folder at the path makes it fail with status 1 and one line on stderr.
    QCOMPARE(refused.exitCode, 1);
    QCOMPARE(refused.err, "kivhost: sent: " + record + " cannot be erased\n");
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

    // The secret in the rows below is left empty just where its absence is the point, so each
    // refusal has a single cause.
    QTest::newRow("no messages") << "/mp/collect"
                                 << "s3cr3t" << QByteArray("{\"validationMessages\": []}")
                                 << "no validation messages\n"
                                 << 0;
    // A message from the validation server gives status 1 although the request itself succeeded,
    // so a script can tell a valid event from a faulty one.
    QTest::newRow("a message")
        << "/mp/collect"
        << "s3cr3t"
        << QByteArray("{\"validationMessages\":[{\"fieldPath\":\"events\",\"description\":"
                      "\"Event at index: [1] has invalid name.\",\"validationCode\":"
                      "\"NAME_INVALID\"}]}")
        << "1 validation message\n  NAME_INVALID (events): Event at index: [1] has invalid "
           "name.\n"
        << 1;
    // From here on the printed text is empty, which the test takes as the sign that kivhost must
    // refuse before sending a request.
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
    // An empty path or secret leaves the variable out altogether, which is the state the refusal
    // rows need.
    if (!path.isEmpty())
        environment.insert("AMBERVANE_GA4_URL", QString::fromLatin1(server.url(path.toLatin1())));
    if (!secret.isEmpty())
        environment.insert("AMBERVANE_GA4_API_SECRET", secret);

    const Run result = run({"--ga4-tid", "G-VAL1", "--product", "Notes", "validate"}, environment);
    QVERIFY2(result.exitCode == exitCode, qPrintable(result.out + result.err));
    // Covers the rows where the settings do not allow validation. They return early because there
    // are no answers to compare.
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
    // How the three events are spread over requests depends on timing, so the expected text is
    // built from what arrived. With requests of two events and one, it reads "answer 1: HTTP 200,
    // 2 events: ..." and then "answer 2: HTTP 200, 1 events: ...".
    for (const LocalHttpServer::Request &request : server.requests()) {
        // The events go to the same server as configured but with /debug in front of the path, so
        // "/mp/collect" becomes "/debug/mp/collect". The secret is part of the request.
        QCOMPARE(request.target,
                 "/debug/mp/collect?measurement_id=G-VAL1&api_secret=" + secret.toLatin1());
        const int count =
            QJsonDocument::fromJson(request.body).object().value("events").toArray().size();
        events += count;
        answers +=
            QStringLiteral("answer %1: HTTP 200, %2 events: ").arg(++number).arg(count) + printed;
    }
    // However they were divided, each of the three events arrived, and arrived once.
    QCOMPARE(events, 3);
    // The comparison is exact, so the URL printed here must end at the measurement id; the secret
    // seen in the request above is left out.
    QCOMPARE(result.out,
             "validate: " + server.url("/debug/mp/collect?measurement_id=G-VAL1")
                 + "\njournal: " + home->filePath("journal.jsonl")
                 + "\nsample session: 3 GA4 events of Notes 1.0.0\n" + answers);
    QVERIFY2(result.err.isEmpty(), qPrintable(result.err));
    // The answer is journalled; nothing is left in the installation's outbox or session.
    const QStringList lines = journalLines();
    // One line in the journal for each answer, and none for the sample events themselves.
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
    // Gathers both streams of each run in one text for the search at the end and hands the exit
    // code through, so that a run can be recorded and checked in one statement.
    const auto record = [&printed](const Run &run) {
        printed += run.out + run.err;
        return run.exitCode;
    };

    // Nothing listens: the report waits in the outbox, tried and failed.
    QCOMPARE(record(run({"--diagnostics", "--timeout", "1000", "report", "category=Secret"},
                        environment)),
             notDelivered);
    const Run shown = run({"--diagnostics", "outbox"}, environment);
    QCOMPARE(record(shown), 0);
    // Just one entry waits, since only GA4 has a URL here. The stored URL has the measurement id
    // but not the secret.
    QVERIFY2(shown.out.contains("    1 entry to " + url + "?measurement_id=G-KIVDEMO01\n"),
             qPrintable(shown.out));
    LocalHttpServer server;
    server.setAnswer("{\"validationMessages\":[]}", "application/json");
    // Takes the port the waiting entry was stored for, so the flush in the next run can deliver
    // it.
    QVERIFY(server.listen(port));
    QCOMPARE(record(run({"--diagnostics", "outbox", "--flush"}, environment)), 0);
    QCOMPARE(record(run({"--diagnostics", "validate"}, environment)), 0);
    // From here on a plain report has its GA4 event validated as well, which adds another place
    // where the URL with the secret is used.
    environment.insert("AMBERVANE_GA4_VALIDATE", "1");
    QCOMPARE(record(run({"--diagnostics", "report", "category=Checked"}, environment)), 0);

    // Each request had the secret: the flushed report, the sample session, the last report.
    QVERIFY(server.requests().size() >= 3);
    // The requests must carry the secret, or finding it nowhere in the printouts would prove
    // nothing.
    for (const LocalHttpServer::Request &request : server.requests())
        QVERIFY2(request.target.endsWith("&api_secret=" + secret), request.target.constData());
    // Shows that the diagnostics really were on and that a failed delivery was described;
    // otherwise the search for the secret would pass on silence.
    QVERIFY2(printed.contains(
                 "ambervane.delivery: sendGa4Hit: Couldn't connect to server (curl 7) (try 1)"),
             qPrintable(printed));
    QVERIFY(printed.contains("validation messages: 0"));
    QVERIFY(!printed.contains(QString::fromLatin1(secret)));
    // The setting is named (where it came from), never a URL that carries it.
    QVERIFY(!printed.contains("api_secret="));
    QByteArray stored;
    // Fresh writes to an SQLite database can still be in its -wal file and not yet in the main
    // one, so both are read. A file that does not exist is passed over.
    for (const QString &file : {home->filePath("journal.jsonl"), outbox, outbox + "-wal"}) {
        QFile read(file);
        if (read.open(QIODevice::ReadOnly))
            stored += read.readAll();
    }
    // Makes sure that the journal was read before its content is declared free of the secret.
    QVERIFY(stored.contains("ga4Validation"));
    QVERIFY(!stored.contains(secret));
}

void tst_KivHost::configurationBesideTheTransport_data()
{
    QTest::addColumn<QByteArray>("user"); // the user's ambervane.conf; empty: none

    // With no file of the user's, the shipped one is the only source apart from the environment.
    QTest::newRow("the application's file") << QByteArray();
    // One line of the user's changes that setting only: the shipped URLs stay in force.
    QTest::newRow("a user's line merged") << QByteArray("flush_ms = 300\n");
}

void tst_KivHost::configurationBesideTheTransport()
{
    QFETCH(QByteArray, user);

    // The build installed as an application ships it: plugin and transport in one folder,
    // with the application's ambervane.conf beside them, and kivhost in bin/.
    const QString prefix = installedPrefix();
    // The helper reports failure by an empty path, and the paths below would otherwise point to
    // the root of the file system.
    QVERIFY(!prefix.isEmpty());
    const QString transportFolder = prefix + "/" KIV_PLUGIN_DIR;
    const QString kivhost = prefix + "/" KIV_BIN_DIR "/" KIVHOST_FILE_NAME;
    // Checks the layout the rest depends on: the transport library must stand in the same folder
    // as the plugin for the file beside it to be found.
    QVERIFY(QFileInfo(transportFolder + "/libAmbervane.so").isFile());
    LocalHttpServer server;
    server.setAnswer("{\"validationMessages\":[]}", "application/json");
    QVERIFY(server.listen());
    const QByteArray secret = "shipped-s3cr3t_7";
    const QString shipped = transportFolder + "/ambervane.conf";
    // Sets URLs for the report and for GA4 but none for GA3, which explains the counts expected
    // further down.
    QVERIFY(writeTrustedFile(shipped,
                             "report_url = " + server.url("/report")
                                 + "\nga4_url = " + server.url("/mp/collect")
                                 + "\nga4_api_secret = " + secret + "\n"));
    // The prefix is shared with the other row and outlives home. The guard removes the file even
    // when a QVERIFY below returns early, so the next row does not start with the settings of this
    // one.
    const auto removeShipped = qScopeGuard([&shipped] { QFile::remove(shipped); });
    // The user's file lies under the XDG_CONFIG_HOME that run() sets, so it vanishes with home and
    // needs no guard.
    const QString userFile = home->filePath("config/Ambervane/ambervane.conf");
    if (!user.isEmpty())
        QVERIFY(writeTrustedFile(userFile, user));
    const QMap<QString, QString> environment{{"AMBERVANE_OUTBOX", home->filePath("outbox.sqlite")},
                                             {"no_proxy", "127.0.0.1"}};

    // The session posts what the shipped file says, and waits for it to be delivered.
    const Run session =
        run({"--diagnostics", "report", "category=Installed"}, environment, kivhost);
    QVERIFY2(session.exitCode == 0, qPrintable(session.out + session.err));
    QVERIFY2(session.out.startsWith("plugin: ") && session.out.contains(KIV_PLUGIN_DIR "/"),
             qPrintable(session.out));
    // The GA3 event has no URL and is journalled; the JSON document and the GA4 event are stored
    // and delivered. That makes 1 and 2 of the report's three records.
    QVERIFY2(session.out.contains("\njournalled: 1 record\noutbox: 2 records stored; 2 delivered, "
                                  "0 rejected, 0 waiting\n"),
             qPrintable(session.out));
    QCOMPARE(server.requests("/report").size(), 1);
    QCOMPARE(server.requests("/mp/collect?measurement_id=G-KIVDEMO01&api_secret=" + secret).size(),
             1);
    // The transport says which files it uses, once each; kivhost does not say it again.
    QCOMPARE(session.err.count("configuration file in use: " + shipped), 1);
    // In the merged row both files are in use, the user's beside the shipped one and not instead
    // of it.
    if (!user.isEmpty())
        QCOMPARE(session.err.count("configuration file in use: " + userFile), 1);
    // Where each setting came from, never the secret itself.
    QVERIFY2(session.err.contains("kiv.host:   report_url from " + shipped + "\n"),
             qPrintable(session.err));
    // The name and the source of the secret are shown so that a user can trace it; that its value
    // is absent is checked a few lines down.
    QVERIFY(session.err.contains("kiv.host:   ga4_api_secret from " + shipped + "\n"));
    QVERIFY(session.err.contains("kiv.host:   journal from environment (AMBERVANE_JOURNAL)\n"));
    if (!user.isEmpty())
        QVERIFY(session.err.contains("kiv.host:   flush_ms from " + userFile + "\n"));
    // Searches both streams, because the printout and the diagnostics take different ways to the
    // user.
    QVERIFY(!(session.out + session.err).contains(QString::fromLatin1(secret)));

    // validate finds the GA4 URL and the secret there too.
    const Run validated = run({"--diagnostics", "validate"}, environment, kivhost);
    QVERIFY2(validated.exitCode == 0, qPrintable(validated.out + validated.err));
    // The configured GA4 URL is turned into the one for validation, with the default measurement
    // id, and shown without the secret.
    QVERIFY2(validated.out.startsWith(
                 "validate: " + server.url("/debug/mp/collect?measurement_id=G-KIVDEMO01") + "\n"),
             qPrintable(validated.out));
    QVERIFY(validated.out.contains("events: no validation messages\n"));
    QVERIFY(validated.err.count("configuration file in use: ") <= 1);
    QVERIFY(validated.err.contains("kiv.host:   ga4_url from " + shipped + "\n"));
    QVERIFY(!(validated.out + validated.err).contains(QString::fromLatin1(secret)));
}

void tst_KivHost::flushKeepsTrying_data()
{
    QTest::addColumn<QString>("server"); // "down", "503 retry after 1 s", "up after 0.6 s"
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("printed"); // the first line of stdout
    QTest::addColumn<QString>("why"); // the line on stderr; empty: none
    QTest::addColumn<int>("leastTries");
    QTest::addColumn<int>("leastMs");

    // Two entries wait and the connection is refused at once, so even the shortest backoffs have
    // to give at least two tries in three seconds. No least time is demanded.
    QTest::newRow("down") << "down" << 3000 << notDelivered
                          << "flush: 0 delivered, 0 rejected, 2 waiting, in "
                          << "kivhost: outbox: 2 entries still waiting: the server could not be "
                             "reached"
                          << 2 << 0;
    // Tried again as each backoff ends, until the next try would come after the timeout.
    QTest::newRow("503 retry after 1 s")
        << "503 retry after 1 s" << 3500 << notDelivered
        << "flush: 0 delivered, 0 rejected, 2 waiting, in "
        << "kivhost: outbox: 2 entries still waiting: server answered 503" << 3 << 2500;
    // The long timeout is only a ceiling: the flush is expected to end once both entries are
    // delivered. The least time is a little below the 600 ms of the timer, which starts before the
    // clock in run().
    QTest::newRow("up after 0.6 s")
        << "up after 0.6 s" << 10000 << 0 << "flush: 2 delivered, 0 rejected, 0 waiting, in "
        << QString() << 2 << 500;
}

void tst_KivHost::flushKeepsTrying()
{
    QFETCH(QString, server);
    QFETCH(int, timeoutMs);
    QFETCH(int, exitCode);
    QFETCH(QString, printed);
    QFETCH(QString, why);
    QFETCH(int, leastTries);
    QFETCH(int, leastMs);

    // Two entries no one has tried yet.
    const QString path = home->filePath("outbox.sqlite");
    const quint16 port = LocalHttpServer::freePort();
    const QByteArray url = "http://127.0.0.1:" + QByteArray::number(port) + "/hit";
    // Written directly into the file, so the flush starts from entries with no failed try and no
    // backoff behind them.
    storeEntries(path, "sendReportJson", url, 2);
    LocalHttpServer http;
    // Goes with the server: it never fires after this test.
    QTimer upLater;
    upLater.setSingleShot(true);
    // The server is captured by reference. As the timer is declared after it, it is destroyed
    // first and cannot call into a server that is gone.
    QObject::connect(&upLater, &QTimer::timeout, [&http, port] { http.listen(port); });
    if (server == "503 retry after 1 s") {
        // A supply of twenty answers, each a 503 that asks for a wait of one second. Two entries
        // tried about once a second for 3.5 seconds use far fewer, so the script does not run out.
        http.script("/hit", QVector<LocalHttpServer::Reply>(20, LocalHttpServer::Reply(503, "1")));
        QVERIFY(http.listen(port));
    } else if (server == "up after 0.6 s") {
        // Fires from the event handling inside run(), so the server comes up while the child is
        // already flushing.
        upLater.start(600);
    }
    const QMap<QString, QString> environment{{"AMBERVANE_OUTBOX", path},
                                             {"no_proxy", "127.0.0.1"},
                                             {"AMBERVANE_REPORT_URL", QString::fromLatin1(url)}};

    const Run result =
        run({"--diagnostics", "--timeout", QString::number(timeoutMs), "outbox", "--flush"},
            environment);
    QVERIFY2(result.exitCode == exitCode, qPrintable(result.out + result.err));
    QVERIFY2(result.out.startsWith(printed), qPrintable(result.out));
    QVERIFY2(saysOnce(result.err, why), qPrintable(result.err));
    // Not one pass and done: every try the flush made, within the timeout.
    const int tries = linesStarting(result.err, "ambervane.delivery: sendReportJson: ").size()
        + http.requests().size();
    QVERIFY2(tries >= leastTries, qPrintable(result.err));
    QVERIFY2(result.elapsedMs >= leastMs, qPrintable(QString::number(result.elapsedMs)));
    // The upper bound shows that the flush gives up in time. The extra seconds cover start and end
    // of the process and grow with timeScale() on slow set-ups.
    QVERIFY2(result.elapsedMs < timeoutMs + 5000 * TestEnvironment::timeScale(),
             qPrintable(QString::number(result.elapsedMs)));
    // Each of the two entries reached the server once; trying again must not deliver one twice.
    if (exitCode == 0)
        QCOMPARE(http.requests().size(), 2);
}

void tst_KivHost::serverThatNeverAnswers_data()
{
    QTest::addColumn<QStringList>("arguments");

    // Both ways of waiting for the outbox are covered: a session that has just made a report, and
    // a flush of entries that were there before.
    QTest::newRow("a session") << QStringList{"--timeout", "3500", "report", "category=Stall"};
    QTest::newRow("a flush") << QStringList{"--timeout", "3500", "outbox", "--flush"};
}

void tst_KivHost::serverThatNeverAnswers()
{
    QFETCH(QStringList, arguments);

    // Takes the connection and the request but sends no answer, which is a different failure from
    // a refused connection: the child has to end the wait by itself.
    LocalHttpServer server(LocalHttpServer::Stall);
    QVERIFY(server.listen());
    const QString path = home->filePath("outbox.sqlite");
    // A flush makes no report of its own, so it needs an entry to try. The session stores its own.
    if (arguments.contains("--flush"))
        storeEntries(path, "sendReportJson", server.url("/hit"), 1);
    const QMap<QString, QString> environment{
        {"AMBERVANE_OUTBOX", path},
        {"no_proxy", "127.0.0.1"},
        {"AMBERVANE_REPORT_URL", QString::fromLatin1(server.url("/hit"))}};

    const Run result = run(arguments, environment);
    QVERIFY2(result.exitCode == notDelivered, qPrintable(result.out + result.err));
    // A request did arrive, so the failure is a missing answer and not a missing connection.
    QVERIFY(!server.requests().isEmpty());
    // While it waits, a line at least once a second: what waits, then that no answer came.
    const QStringList status = linesStarting(result.err, "waiting ");
    // With a timeout of 3.5 seconds, a line each second leaves room for three.
    QVERIFY2(status.size() >= 3, qPrintable(result.err));
    for (const QString &line : status)
        QVERIFY2(line.contains(" for the outbox to deliver: ") && line.contains(" 1 waiting"),
                 qPrintable(line));
    QVERIFY2(status.last().contains("; no answer within "), qPrintable(status.last()));
    // The comparison with a list of one also rules out a second line from kivhost. The 3500 ms of
    // the option appear here as "3 s".
    QCOMPARE(linesStarting(result.err, "kivhost:"),
             QStringList{"kivhost: outbox: 1 entry still waiting: no answer within 3 s"});
}

void tst_KivHost::dropEntries()
{
    const QString path = home->filePath("outbox.sqlite");
    // Six entries for three URLs: three, two and one. The counts differ, so the numbers printed
    // below show which group was dropped.
    storeEntries(path, "sendGa3Event", "http://127.0.0.1:9/ga3", 3);
    storeEntries(path, "sendReportJson", "http://user:pw@127.0.0.1:9/report", 2);
    storeEntries(path, "sendGa4Hit", "http://127.0.0.1:9/mp/collect?measurement_id=G-1", 1);
    const QMap<QString, QString> environment{{"AMBERVANE_OUTBOX", path}};

    // Each URL as `kivhost outbox` shows it, never with a password.
    const Run shown = run({"outbox"}, environment);
    QCOMPARE(shown.exitCode, 0);
    QVERIFY2(shown.out.contains("    2 entries to http://user@127.0.0.1:9/report\n"),
             qPrintable(shown.out));
    // The entry was stored with "user:pw@" in its URL; the printout keeps the user and leaves out
    // the password.
    QVERIFY(!shown.out.contains("pw@"));

    // The steps work on one outbox and must run in this order. Of 6 entries, 2 go (4 left), then
    // none, then 1 (3 left), then the last 3. The final step finds nothing to drop, and its total
    // of 6 is the sum of 2, 0, 1 and 3.
    const struct
    {
        QStringList arguments;
        QString printed;
        QString left; // part of what `kivhost outbox` shows afterwards
    } steps[] = {
        {{"--drop", "http://user@127.0.0.1:9/report"},
         "dropped: 2 entries to http://user@127.0.0.1:9/report\n",
         "pending: 4 entries, "},
        {{"--drop", "http://127.0.0.1:9/other"},
         "dropped: 0 entries to http://127.0.0.1:9/other (none waits for it)\n",
         "pending: 4 entries, "},
        {{"--drop", "http://127.0.0.1:9/mp/collect?measurement_id=G-1"},
         "dropped: 1 entry to http://127.0.0.1:9/mp/collect?measurement_id=G-1\n",
         "pending: 3 entries, "},
        {{"--drop-all"}, "dropped: 3 entries\n", "pending: 0 entries, 0 bytes\n"},
        {{"--drop-all"}, "dropped: 0 entries\n", "\ndropped: 6\n"},
    };
    // The first step passes the URL as it is shown, without the password, and still has to hit the
    // two entries stored with it, so a user can copy it from the printout.
    for (const auto &step : steps) {
        const Run dropped = run(QStringList{"outbox"} + step.arguments, environment);
        QVERIFY2(dropped.exitCode == 0, qPrintable(dropped.out + dropped.err));
        QVERIFY2(dropped.out.startsWith(step.printed), qPrintable(dropped.out));
        QVERIFY2(dropped.out.contains(step.left), qPrintable(dropped.out));
    }
    // With the entries gone, their URLs must not linger in the counters or in the last error
    // either.
    QVERIFY(!run({"outbox"}, environment).out.contains("127.0.0.1:9"));

    // A file the transport does not use as its outbox is neither read nor changed.
    for (const QString &file : {path, path + "-wal", path + "-shm"})
        QFile::remove(file);
    QVERIFY(writeTrustedFile(path, "not an outbox"));
    const Run refused = run({"outbox", "--drop-all"}, environment);
    // Refused with status 1, and not reported as zero entries dropped, which would look like a
    // success.
    QCOMPARE(refused.exitCode, 1);
    QVERIFY2(refused.out.contains("not used: the file there is not an SQLite database"),
             qPrintable(refused.out));
    QFile garbage(path);
    QVERIFY(garbage.open(QIODevice::ReadOnly));
    // The contents are the same as before the refused command, so no database was created over the
    // file.
    QCOMPARE(garbage.readAll(), QByteArray("not an outbox"));
}

// Supplies main() with an application object, which run(), the timers and the servers need for
// their events. The moc file has to be included after it because the class with Q_OBJECT is
// defined in a source file and not in a header.
QTEST_MAIN(tst_KivHost)
#include "tst_kivhost.moc"
