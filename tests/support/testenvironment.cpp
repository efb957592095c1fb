/*
 * Moves the process into a temporary home before main() and gives tests helpers for settings,
 * waiting and opened pages. A constructor function run at load time picks the folder, keeps it in
 * root() and points the XDG variables into it. A child process finds the folder's name in its
 * environment and uses the same one.
 */
#include "testenvironment.h"

#include "settingsstore.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

namespace {

// Named in the environment, so that a test's child processes share the test's folders
// instead of making folders of their own.
const char userFolderVariable[] = "KIV_TEST_USER_FOLDER";

// A local static is built on first use, so the path exists even though isolateUserFolders() asks
// for it during static initialisation.
QString &root()
{
    static QString path;
    return path;
}

void isolateUserFolders()
{
    root() = qEnvironmentVariable(userFolderVariable);
    if (root().isEmpty()) {
        // Static, so the folder lasts until the process that made it exits. A child takes the name
        // from the environment, never gets here and so does not remove its parent's folder.
        static QTemporaryDir dir;
        root() = dir.path();
        qputenv(userFolderVariable, QFile::encodeName(root()));
    }
    const QByteArray folder = QFile::encodeName(root());
    qputenv("XDG_CONFIG_HOME", folder + "/config");
    qputenv("XDG_DATA_HOME", folder + "/data");
    qputenv("XDG_CACHE_HOME", folder + "/cache");
}

} // namespace

Q_CONSTRUCTOR_FUNCTION(isolateUserFolders)

namespace TestEnvironment {

QString userFolder()
{
    return root();
}

int timeScale()
{
    bool ok = false;
    const int given = qEnvironmentVariableIntValue("KIV_TEST_TIME_SCALE", &ok);
    // Unset, not a number, zero and negative all give 1, so a caller can multiply by the result.
    return ok && given > 0 ? given : 1;
}

void clearSettings()
{
    QSettings settings = KivSettingsStore::open();
    settings.clear();
    settings.sync();
}

bool lockSettingsFromAnotherHost()
{
    QFile file(KivSettingsStore::filePath() + QLatin1String(".lock"));
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write("4242\nanother-app\nanother-host.example.org\nanother-machine-id\n") > 0;
}

bool waitUntil(const std::function<bool()> &done, int timeoutMs, int checkMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        // Asked only after done() has said no, so a condition met during the last sleep still
        // counts and a timeout of 0 still looks once.
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, checkMs);
        QThread::msleep(checkMs);
    }
    return true;
}

} // namespace TestEnvironment

PageCatcher::PageCatcher()
{
    for (const char *scheme : {"http", "https", "file", ""})
        QDesktopServices::setUrlHandler(QLatin1String(scheme), this, "open");
}

PageCatcher::~PageCatcher()
{
    for (const char *scheme : {"http", "https", "file", ""})
        QDesktopServices::unsetUrlHandler(QLatin1String(scheme));
}

void PageCatcher::open(const QUrl &url)
{
    pages.append(url);
}
