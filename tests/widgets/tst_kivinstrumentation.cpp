/*
 * Checks what KivActionTracker and KivCoreFunction hand to a plugin, and when. Most tests pass a
 * FakePlugin of their own, so the call counts start at zero in each, and compare its list after a
 * trigger or after a scope has ended. The last test loads the built plugin instead, flushes it and
 * reads the transport's journal back. Times are checked against sleeps as lower bounds, not
 * against exact values.
 */
#include "fakeplugin.h"
#include "kivactiontracker.h"
#include "kivcorefunction.h"
#include "testenvironment.h"
#include "transportsandbox.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPluginLoader>
#include <QToolBar>
#include <QToolButton>
#include <QtTest>

#include <memory>
#include <stdexcept>

namespace {

// Stretches a timeout by the environment's factor: with a factor of 3, 5000 ms become 15000.
int scaled(int ms)
{
    return ms * TestEnvironment::timeScale();
}

// Keeps only what came through dataReport(), in call order; the result is a copy, so call it again
// after each further trigger.
QVector<FakePlugin::Call> reports(const FakePlugin &plugin)
{
    QVector<FakePlugin::Call> found;
    for (const FakePlugin::Call &call : plugin.calls) {
        if (call.kind == FakePlugin::Call::Report)
            found.append(call);
    }
    return found;
}

// The helper is a local, so unwinding destroys it before the caller's catch block runs. The 20 ms
// slept before the throw are the least that the reported time may show.
void exportThatFails(QObject *plugin)
{
    KivCoreFunction run(plugin, QStringLiteral("Export"));
    QThread::msleep(20);
    throw std::runtime_error("disk full");
}

// Reads one JSON object per line. The newline at the end of the file leaves an empty last piece,
// which is skipped. A file that can't be opened gives an empty list, and a line that doesn't parse
// an empty object, which matches no operation the caller looks for.
QList<QJsonObject> journal(const QString &path)
{
    QList<QJsonObject> lines;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (!line.isEmpty())
            lines.append(QJsonDocument::fromJson(line).object());
    }
    return lines;
}

} // namespace

// The instrumentation helpers: the action tracker reports each trigger of an action once,
// from a menu, a toolbar or a shortcut alike; the scoped core function reports its start and,
// once, its end with the elapsed milliseconds, also when an exception leaves the scope; over
// the built plugin and the stand-in's journal, GA4 and the own backend both carry them.
class tst_KivInstrumentation : public QObject
{
    Q_OBJECT
private slots:
    void oneReportPerTrigger();
    void trackingChanges();
    void noPlugin();
    void coreFunctionScope();
    void coreFunctionLeftByException();
    void coreFunctionFinishedEarly();
    void coreFunctionOutlivesThePlugin();
    void coreFunctionOnTheWire();
};

void tst_KivInstrumentation::oneReportPerTrigger()
{
    FakePlugin plugin;
    QMainWindow window;
    QMenu *file = window.menuBar()->addMenu(QStringLiteral("&File"));
    QAction *save = file->addAction(QStringLiteral("&Save"));
    save->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    QToolBar *tools = window.addToolBar(QStringLiteral("Tools"));
    // The same QAction as in the menu, so a single track() has to cover button, entry and
    // shortcut.
    tools->addAction(save);
    QAction *other = file->addAction(QStringLiteral("&Other"));

    KivActionTracker tracker(&plugin);
    KivBag base;
    base.pid = QStringLiteral("p-7");
    base.isVip = true;
    // The template supplies the fields that track() has no argument for, here pid and isVip;
    // category, action and labels come from the mapping.
    tracker.setReportTemplate(base);
    tracker.track(save, QStringLiteral("File"), QStringLiteral("Save"), {QStringLiteral("doc")});
    // QSignalSpy can record an argument only if its type is known to the meta-type system.
    qRegisterMetaType<QAction *>();
    QSignalSpy reported(&tracker, &KivActionTracker::reported);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();
    // A shortcut of the window fires only while the window is active, so wait for this before any
    // key is sent.
    QVERIFY(QTest::qWaitForWindowActive(&window));

    // The toolbar's button.
    auto *button = qobject_cast<QToolButton *>(tools->widgetForAction(save));
    QVERIFY(button);
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(reports(plugin).size(), 1);

    // The menu's entry.
    file->popup(window.mapToGlobal(QPoint(10, 10)));
    // popup() returns at once, unlike exec(), so wait until the menu is on the screen before
    // clicking into it.
    QVERIFY(QTest::qWaitForWindowExposed(file));
    QTest::mouseClick(file, Qt::LeftButton, {}, file->actionGeometry(save).center());
    QTRY_VERIFY(!file->isVisible());
    QCOMPARE(reports(plugin).size(), 2);

    // The shortcut, and the menu by keyboard.
    QTest::keyClick(&window, Qt::Key_S, Qt::ControlModifier);
    QCOMPARE(reports(plugin).size(), 3);
    file->popup(window.mapToGlobal(QPoint(10, 10)));
    QVERIFY(QTest::qWaitForWindowExposed(file));
    // Return triggers the menu's active entry, so one has to be made active first.
    file->setActiveAction(save);
    QTest::keyClick(file, Qt::Key_Return);
    QCOMPARE(reports(plugin).size(), 4);

    // Another action of the same menu is not reported.
    other->trigger();
    QCOMPARE(reports(plugin).size(), 4);

    for (const FakePlugin::Call &call : reports(plugin)) {
        QCOMPARE(call.record.category, QStringLiteral("File"));
        QCOMPARE(call.record.action, QStringLiteral("Save"));
        QCOMPARE(call.record.labels, QStringList{QStringLiteral("doc")});
        QCOMPARE(call.record.pid, QStringLiteral("p-7"));
        QVERIFY(call.record.isVip);
        QVERIFY(!call.sync); // queued: never blocks the GUI
    }
    // One signal per report: four triggers, four of each.
    QCOMPARE(reported.size(), 4);
    QCOMPARE(reported.first().at(0).value<QAction *>(), save);
}

void tst_KivInstrumentation::trackingChanges()
{
    FakePlugin plugin;
    KivActionTracker tracker(&plugin);
    // On the heap, because the test deletes it while the tracker is still alive.
    auto *action = new QAction(QStringLiteral("Copy"));
    QVERIFY(!tracker.isTracked(action));
    tracker.track(action, QStringLiteral("Edit"), QStringLiteral("Copy"));
    // Tracked again: reported as the new mapping, still once per trigger.
    tracker.track(action, QStringLiteral("Clipboard"), QStringLiteral("Copy text"));
    action->trigger();
    // If the first mapping were still connected as well, this one trigger would give two reports.
    QCOMPARE(reports(plugin).size(), 1);
    QCOMPARE(reports(plugin).first().record.category, QStringLiteral("Clipboard"));
    QCOMPARE(reports(plugin).first().record.action, QStringLiteral("Copy text"));

    tracker.untrack(action);
    QVERIFY(!tracker.isTracked(action));
    action->trigger();
    // Still the one report from before untrack().
    QCOMPARE(reports(plugin).size(), 1);

    // An action destroyed is forgotten; a new one at the same address is not tracked.
    tracker.track(action, QStringLiteral("Edit"), QStringLiteral("Copy"));
    delete action;
    QVERIFY(!tracker.isTracked(action));
    QAction again(QStringLiteral("Paste"));
    again.trigger();
    QCOMPARE(reports(plugin).size(), 1);
}

void tst_KivInstrumentation::noPlugin()
{
    // A host whose plugin did not load: nothing reported, nothing breaks.
    QObject notAPlugin;
    // Two ways to have no plugin: a null pointer, and an object that implements neither interface,
    // for which qobject_cast gives null.
    for (QObject *object : {static_cast<QObject *>(nullptr), &notAPlugin}) {
        KivActionTracker tracker(object);
        QAction action(QStringLiteral("Save"));
        tracker.track(&action, QStringLiteral("File"), QStringLiteral("Save"));
        action.trigger();
        KivCoreFunction run(object, QStringLiteral("Export"));
        // Without a plugin the run counts as not running, even though its scope is still open.
        QVERIFY(!run.isRunning());
    }
}

void tst_KivInstrumentation::coreFunctionScope()
{
    FakePlugin plugin;
    KivBag user;
    user.pid = QStringLiteral("pid-1");
    user.account = QStringLiteral("someone@example.org");
    user.isLogin = true;
    // Category and labels belong to the event and not to the user: the end report must carry its
    // own in place of these.
    user.category = QStringLiteral("not taken");
    user.labels = QStringList{QStringLiteral("not taken")};
    const int waitMs = 60;
    QElapsedTimer outside;
    // Started before the helper exists and read after its destructor, so it bounds the reported
    // time from above, as the sleep does from below. If it reads 63, labels from 60 to 63 pass.
    outside.start();
    {
        KivCoreFunction run(&plugin, QStringLiteral("Export"), user);
        QVERIFY(run.isRunning());
        // The start is reported by the constructor, before the work begins.
        QCOMPARE(plugin.calls.size(), 1);
        QThread::msleep(waitMs);
    }
    const qint64 outsideMs = outside.elapsed();
    QCOMPARE(plugin.calls.size(), 2);

    const FakePlugin::Call start = plugin.calls.at(0);
    QCOMPARE(start.kind, FakePlugin::Call::CoreStart);
    QCOMPARE(start.record.coreFuncName, QStringLiteral("Export"));
    QCOMPARE(start.record.pid, QStringLiteral("pid-1"));
    QCOMPARE(start.record.account, QStringLiteral("someone@example.org"));
    QVERIFY(start.record.isLogin);

    const FakePlugin::Call end = plugin.calls.at(1);
    // The end arrives as an ordinary report through dataReport(), not as coreFuncFlag() with start
    // false, so its kind is Report and not CoreEnd.
    QCOMPARE(end.kind, FakePlugin::Call::Report);
    QVERIFY(!end.sync);
    QCOMPARE(end.record.category, QStringLiteral("BigdataBasic"));
    QCOMPARE(end.record.action, QStringLiteral("CoreFuncEnd"));
    QCOMPARE(end.record.coreFuncName, QStringLiteral("Export"));
    QCOMPARE(end.record.pid, QStringLiteral("pid-1"));
    QCOMPARE(end.record.account, QStringLiteral("someone@example.org"));
    QVERIFY(end.record.isLogin);
    QCOMPARE(end.record.labels.size(), 1);
    bool number = false;
    // toLongLong() gives 0 for text that is no number; the flag tells that apart from a real 0.
    const qint64 elapsed = end.record.labels.first().toLongLong(&number);
    QVERIFY(number);
    QVERIFY2(elapsed >= waitMs && elapsed <= outsideMs, qPrintable(end.record.labels.first()));
}

void tst_KivInstrumentation::coreFunctionLeftByException()
{
    FakePlugin plugin;
    bool thrown = false;
    try {
        exportThatFails(&plugin);
    } catch (const std::runtime_error &) {
        thrown = true;
    }
    QVERIFY(thrown);
    // Start and end, with the end already reported when the exception was caught.
    QCOMPARE(plugin.calls.size(), 2);
    QCOMPARE(plugin.calls.at(0).kind, FakePlugin::Call::CoreStart);
    QCOMPARE(plugin.calls.at(1).record.action, QStringLiteral("CoreFuncEnd"));
    QVERIFY(plugin.calls.at(1).record.labels.first().toLongLong() >= 20);
}

void tst_KivInstrumentation::coreFunctionFinishedEarly()
{
    FakePlugin plugin;
    {
        KivCoreFunction run(&plugin, QStringLiteral("Import"));
        QThread::msleep(10);
        run.finish();
        QVERIFY(!run.isRunning());
        const qint64 atFinish = run.elapsedMs();
        QCOMPARE(plugin.calls.size(), 2);
        // The label and elapsedMs() must agree exactly, which works only because finish() stops
        // the clock.
        QCOMPARE(plugin.calls.at(1).record.labels, QStringList{QString::number(atFinish)});
        // Long enough to tell a stopped clock from a running one: stopped at 10, a running one
        // would now show about 30.
        QThread::msleep(20);
        QCOMPARE(run.elapsedMs(), atFinish); // the run's, not the scope's
        run.finish();
    }
    // Neither the second finish() nor the destructor reports again.
    QCOMPARE(plugin.calls.size(), 2);
}

void tst_KivInstrumentation::coreFunctionOutlivesThePlugin()
{
    // Held by pointer so that it can be destroyed while the run is still open.
    auto plugin = std::make_unique<FakePlugin>();
    KivCoreFunction run(plugin.get(), QStringLiteral("Print"));
    // The host unloaded the plugin meanwhile: the end has nowhere to go.
    plugin.reset();
    // The list of calls went with the plugin, so what is checked is that finish() returns and the
    // run counts as ended.
    run.finish();
    QVERIFY(!run.isRunning());
}

void tst_KivInstrumentation::coreFunctionOnTheWire()
{
    // The built plugin over the stand-in's journal: GA4 and the own backend both carry the
    // elapsed milliseconds.
    TransportSandbox sandbox;
    QVERIFY(sandbox.isValid());
    TestEnvironment::clearSettings();
    QPluginLoader loader(QStringLiteral(KIV_PLUGIN_FILE));
    auto *kiv = qobject_cast<KivInterface *>(loader.instance());
    QVERIFY2(kiv, qPrintable(loader.errorString()));
    kiv->init(QStringLiteral("UA-9"), QStringLiteral("G-9"), QStringLiteral("Wired"),
              QStringLiteral("3.0"), QUrl(), QUrl());
    qint64 elapsed = 0;
    {
        // In a block of its own, so that the helper is destroyed before the plugin is unloaded at
        // the end.
        KivCoreFunction run(loader.instance(), QStringLiteral("Render"));
        QThread::msleep(15);
        run.finish();
        elapsed = run.elapsedMs();
    }
    // Reports are queued, so the journal is read only after flush() says that they are out.
    QVERIFY(qobject_cast<KivControl *>(loader.instance())->flush(scaled(5000)));
    const QString ms = QString::number(elapsed);
    QString ga4End;
    QJsonObject ownEnd;
    int starts = 0;
    for (const QJsonObject &line : journal(sandbox.journalPath())) {
        const QString operation = line.value(QLatin1String("operation")).toString();
        if (operation == QLatin1String("sendGa4Hit")
            && line.value(QLatin1String("query")).toString().contains(QLatin1String("CoreFuncEnd")))
            ga4End = line.value(QLatin1String("query")).toString();
        if (operation == QLatin1String("sendReportJson")) {
            // The field holds a whole document as a string, so it has to be parsed a second time
            // to reach the actions.
            const QJsonObject actions =
                QJsonDocument::fromJson(line.value(QLatin1String("json")).toString().toUtf8())
                    .object()
                    .value(QLatin1String("actions"))
                    .toObject();
            const QString action = actions.value(QLatin1String("event_action")).toString();
            // The comparison adds 1 or 0. Only the own backend's documents are counted here, not
            // the GA4 hits.
            starts += action == QLatin1String("CoreFuncStart");
            if (action == QLatin1String("CoreFuncEnd"))
                ownEnd = actions;
        }
    }
    QCOMPARE(starts, 1);
    // The parameter that follows is part of the match, so that the number must end there: with 15
    // ms, "=15&en=" doesn't match a label of 150. An end that was never sent leaves the string
    // empty and fails here too.
    QVERIFY2(ga4End.contains(QLatin1String("&ep.ts_label1=") + ms + QLatin1String("&en=")),
             qPrintable(ga4End));
    QVERIFY(ga4End.contains(QLatin1String("&ep.core_func_name=Render")));
    QVERIFY(ga4End.contains(QLatin1String("&ep.ts_category=BigdataBasic")));
    QCOMPARE(ownEnd.value(QLatin1String("event_label1")).toString(), ms);
    QCOMPARE(ownEnd.value(QLatin1String("event_type")).toString(), QStringLiteral("CoreFuncEvent"));
    QCOMPARE(ownEnd.value(QLatin1String("core_func_name")).toString(), QStringLiteral("Render"));
    QCOMPARE(ownEnd.value(QLatin1String("event_category")).toString(),
             QStringLiteral("BigdataBasic"));
    loader.unload();
}

// Creates the QApplication that the windows, menus and shortcuts above need, then runs the private
// slots in the order declared.
QTEST_MAIN(tst_KivInstrumentation)
#include "tst_kivinstrumentation.moc"
