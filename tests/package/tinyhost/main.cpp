/*
 * Loads the built plugin file, takes it through one first start and unloads it again, returning 0
 * when each check on the way held. A handler for https links is in place before init() is called,
 * so the page that call opens lands in a list that can be compared. One report follows, and the
 * journal file is polled until it holds three lines or a minute has passed. Only then is the
 * plugin unloaded and its instance checked to be gone.
 */
#include <kivinterface.h>

#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QPluginLoader>
#include <QPointer>
#include <QThread>

#include <cstdio>

namespace {

// Takes the browser's place: the pages the plugin opens are kept here.
class PageCatcher : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> pages;

public slots:
    void open(const QUrl &url) { pages.append(url); }
};

int failure(const QString &what)
{
    std::fprintf(stderr, "tinyhost: %s\n", qPrintable(what));
    return 1;
}

int lineCount(const QString &path)
{
    // A file that cannot be opened counts as 0 lines, so polling may begin before the journal
    // exists. Only line ends are counted: "a\nb" gives 1.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().count('\n') : 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    PageCatcher browser;
    // Qt finds the slot by the name "open", so it must stay an invokable method taking one QUrl.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");

    QPluginLoader loader(QStringLiteral(KIV_PLUGIN_FILE));
    KivInterface *kiv = qobject_cast<KivInterface *>(loader.instance());
    if (!kiv)
        return failure(
            QStringLiteral("no Kiv plugin in %1: %2").arg(loader.fileName(), loader.errorString()));
    if (kiv->getVersion() != QLatin1String(KIV_PLUGIN_VERSION))
        return failure(QStringLiteral("plugin version %1").arg(kiv->getVersion()));

    const QUrl welcome(QStringLiteral("https://example.org/tinyhost/welcome"));
    const int entry = kiv->init(QStringLiteral("UA-7"), QStringLiteral("G-7"),
                                QStringLiteral("PackageHost"), QStringLiteral("3.1"), welcome,
                                QUrl(QStringLiteral("https://example.org/tinyhost/news")));
    if (entry != KivEntryInstall)
        return failure(QStringLiteral("init() answered %1 on a first start").arg(entry));
    if (browser.pages != QList<QUrl>{welcome})
        return failure(QStringLiteral("the install page was not opened"));

    KivBag report;
    report.category = QStringLiteral("Package");
    report.action = QStringLiteral("Installed");
    report.labels = QStringList{QStringLiteral("cmake")};
    kiv->dataReport(report);

    // Unloading drops what the workers have not taken from their queues yet: the three
    // records of the report are waited for first.
    const QString journal = qEnvironmentVariable("AMBERVANE_JOURNAL");
    QElapsedTimer clock;
    clock.start();
    while (lineCount(journal) < 3 && clock.elapsed() < 60000) {
        QCoreApplication::processEvents();
        QThread::msleep(10);
    }

    // A QPointer turns null when its object is destroyed, so it can still be tested after
    // unload().
    QPointer<QObject> instance = loader.instance();
    if (!loader.unload())
        return failure(QStringLiteral("unload: %1").arg(loader.errorString()));
    if (instance)
        return failure(QStringLiteral("the plugin instance outlived unloading"));
    return 0;
}

#include "main.moc"
