// KivNotes: a text editor with a menu, a toolbar and one core function (export), reporting
// through the Kiv plugin. Everything Kiv needs is between the two "Kiv" lines below.

#include <kivactiontracker.h>
#include <kivconsentdialog.h>
#include <kivconsentwidget.h>
#include <kivcorefunction.h>
#include <kivinterface.h>
#include <kivwidgetstranslation.h>

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QMainWindow>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPluginLoader>
#include <QStatusBar>
#include <QToolBar>
#include <QVBoxLayout>

namespace {

const QString product = QStringLiteral("KivNotes");
const QUrl privacyPage(QStringLiteral("https://example.org/kivnotes/privacy"));

// The core function: the text into a file the user picks.
void exportText(QMainWindow *window, const QPlainTextEdit *editor)
{
    const QString path = QFileDialog::getSaveFileName(window, QStringLiteral("Export as text"));
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::WriteOnly | QIODevice::Text))
        return;
    file.write(editor->toPlainText().toUtf8());
    window->statusBar()->showMessage(QStringLiteral("Exported to %1").arg(path), 3000);
}

// The settings page with the user's choice on it.
void showPrivacySettings(QMainWindow *window, QObject *kiv)
{
    QDialog settings(window);
    settings.setWindowTitle(QStringLiteral("Privacy"));
    auto *layout = new QVBoxLayout(&settings);
    layout->addWidget(new KivConsentWidget(kiv, product, privacyPage, &settings));
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, &settings);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &settings, &QDialog::reject);
    layout->addWidget(buttons);
    settings.exec();
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Example"));
    QCoreApplication::setApplicationName(product);

    QMainWindow window;
    auto *editor = new QPlainTextEdit(&window);
    window.setCentralWidget(editor);
    QMenu *file = window.menuBar()->addMenu(QStringLiteral("&File"));
    QAction *save = file->addAction(QStringLiteral("&Save"));
    save->setShortcut(QKeySequence::Save);
    QAction *exportAction = file->addAction(QStringLiteral("&Export as text..."));
    QAction *quit = file->addAction(QStringLiteral("&Quit"), &app, &QApplication::quit);
    quit->setShortcut(QKeySequence::Quit);
    QAction *privacy = window.menuBar()->addMenu(QStringLiteral("&Settings"))
                           ->addAction(QStringLiteral("&Privacy..."));
    QToolBar *tools = window.addToolBar(QStringLiteral("Main"));
    tools->addAction(save);
    tools->addAction(exportAction);
    QObject::connect(save, &QAction::triggered, &window,
                     [&] { window.statusBar()->showMessage(QStringLiteral("Saved"), 2000); });

    // ---- Kiv ----
    // Ask before anything is sent: an application that ships the plugin says so in kiv.conf
    // beside it (consent_default = unknown); this one uses the installed plugin.
    if (qEnvironmentVariableIsEmpty("KIV_CONSENT_DEFAULT"))
        qputenv("KIV_CONSENT_DEFAULT", "unknown");
    KivWidgetsTranslation::install();
    QPluginLoader loader(QStringLiteral(KIV_PLUGIN_FILE));
    QObject *kiv = loader.instance(); // null when it does not load: every helper then does nothing
    if (auto *reports = qobject_cast<KivInterface *>(kiv))
        reports->init(QString(), QStringLiteral("G-EXAMPLE01"), product, QStringLiteral("1.0"),
                      QUrl(), QUrl());
    KivActionTracker tracker(kiv);
    tracker.track(save, QStringLiteral("File"), QStringLiteral("Save"));
    tracker.track(exportAction, QStringLiteral("File"), QStringLiteral("Export"));
    QObject::connect(exportAction, &QAction::triggered, &window, [&] {
        KivCoreFunction run(kiv, QStringLiteral("Export"));
        exportText(&window, editor);
    });
    QObject::connect(privacy, &QAction::triggered, &window, [&] { showPrivacySettings(&window, kiv); });
    window.show();
    KivConsentDialog::askIfUnknown(kiv, product, privacyPage, &window);
    // ---- Kiv ----

    const int status = app.exec();
    loader.unload(); // the workers deliver what is queued (2 s at most), then stop
    return status;
}
