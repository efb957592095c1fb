#ifndef TESTENVIRONMENT_H
#define TESTENVIRONMENT_H

#include <QList>
#include <QObject>
#include <QUrl>

#include <functional>

// Every test process runs with user folders of its own (XDG_CONFIG_HOME, XDG_DATA_HOME,
// XDG_CACHE_HOME in a temporary folder, set before main), so no test reads or writes the
// user's real settings or data.
namespace TestEnvironment {

QString userFolder();
// How many times slower than the normal build this one runs (KIV_TEST_TIME_SCALE, set by the
// sanitizer jobs), for the few checks of a time or an amount the code itself does not bound.
int timeScale();
// Empties the settings store the plugin uses.
void clearSettings();
// Leaves a fresh lock at the settings store, as a session of the same user on another machine
// sharing the home folder does: QLockFile cannot tell whether it is stale until it is 30 s old.
bool lockSettingsFromAnotherHost();
// Runs this thread's events until done() holds (true) or timeoutMs have passed (false),
// looking every checkMs.
bool waitUntil(const std::function<bool()> &done, int timeoutMs, int checkMs = 20);

} // namespace TestEnvironment

// Takes the place of the browser: every http and https page the code opens is recorded.
class PageCatcher : public QObject
{
    Q_OBJECT
public:
    PageCatcher();
    ~PageCatcher() override;

    QList<QUrl> pages;

public slots:
    void open(const QUrl &url);
};

#endif // TESTENVIRONMENT_H
