#include "kivconsentdialog.h"
#include "kivconsentwidget.h"
#include "kivcontrol.h"
#include "kivinterface.h"
#include "kivsentdialog.h"
#include "kivwidgetstranslation.h"
#include "localhttpserver.h"
#include "testenvironment.h"
#include "transportsandbox.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPluginLoader>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <memory>

namespace {

const QString product = QStringLiteral("Consenting");
const QUrl hostPrivacyPage(QStringLiteral("https://example.org/consenting/privacy"));
// The Measurement Protocol's secret of the test, which no record may show.
const QByteArray apiSecret("w1dget-S3cret");

int scaled(int ms)
{
    return ms * TestEnvironment::timeScale();
}

QPushButton *button(QWidget *parent, const QString &text)
{
    for (QPushButton *found : parent->findChildren<QPushButton *>()) {
        if (found->text() == text)
            return found;
    }
    return nullptr;
}

QRadioButton *radio(QWidget *parent, const QString &text)
{
    for (QRadioButton *found : parent->findChildren<QRadioButton *>()) {
        if (found->text() == text)
            return found;
    }
    return nullptr;
}

// Presses Tab on the window until the widget has the focus; false when it never gets it.
bool tabTo(QWidget *window, QWidget *target)
{
    for (int i = 0; i < 20 && QApplication::focusWidget() != target; ++i)
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window,
                        Qt::Key_Tab);
    return QApplication::focusWidget() == target;
}

enum class Press { Mouse, Keyboard, Mnemonic, Escape };

} // namespace

Q_DECLARE_METATYPE(Press)
Q_DECLARE_METATYPE(KivConsent)

// The consent dialog, the settings widget and the list of what was sent, over the built plugin
// and the stand-in transport delivering to a server on 127.0.0.1 of the test: the answers
// reach KivControl and are kept for the next start, by mouse and by keyboard; the widget shows
// the consent and changes it; the list shows exactly what the server received, newest first,
// and erasing empties it.
class tst_KivConsent : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void dialogAnswers_data();
    void dialogAnswers();
    void askIfUnknown();
    void privacyLink();
    void widgetShowsAndChanges();
    void sentShowsWhatWasDelivered();
    void sentWithoutARecord();
    void translated();

private:
    // Loads the plugin anew and calls init(), as a start of the application does.
    void start();
    void stop();
    QObject *plugin() const { return loader ? loader->instance() : nullptr; }
    KivControl *control() const { return qobject_cast<KivControl *>(plugin()); }
    KivInterface *kiv() const { return qobject_cast<KivInterface *>(plugin()); }

    std::unique_ptr<TransportSandbox> sandbox;
    std::unique_ptr<LocalHttpServer> server;
    std::unique_ptr<QPluginLoader> loader;
    PageCatcher browser;
};

void tst_KivConsent::initTestCase()
{
    LocalHttpServer::bypassProxies();
    // The user has to be asked first.
    qputenv("KIV_CONSENT_DEFAULT", "unknown");
}

void tst_KivConsent::init()
{
    TestEnvironment::clearSettings();
    sandbox = std::make_unique<TransportSandbox>();
    QVERIFY(sandbox->isValid());
    server = std::make_unique<LocalHttpServer>();
    QVERIFY(server->listen());
    qputenv("AMBERVANE_REPORT_URL", server->url("/report"));
    qputenv("AMBERVANE_GA4_URL", server->url("/mp/collect"));
    qputenv("AMBERVANE_GA4_API_SECRET", apiSecret);
    browser.pages.clear();
    start();
    QVERIFY(kiv());
}

void tst_KivConsent::cleanup()
{
    stop();
    server.reset();
    sandbox.reset();
}

void tst_KivConsent::start()
{
    stop();
    loader = std::make_unique<QPluginLoader>(QStringLiteral(KIV_PLUGIN_FILE));
    KivInterface *interface = kiv();
    QVERIFY2(interface, qPrintable(loader->errorString()));
    interface->init(QString(), QStringLiteral("G-WIDGETS"), product, QStringLiteral("1.0"), QUrl(),
                    QUrl());
}

void tst_KivConsent::stop()
{
    if (loader)
        loader->unload();
    loader.reset();
}

void tst_KivConsent::dialogAnswers_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<Press>("press");
    QTest::addColumn<KivConsent>("expected");
    QTest::newRow("Allow, mouse") << "&Allow" << Press::Mouse << KivConsent::Granted;
    QTest::newRow("Don't allow, mouse") << "&Don't allow" << Press::Mouse << KivConsent::Denied;
    QTest::newRow("Allow, Tab and Space") << "&Allow" << Press::Keyboard << KivConsent::Granted;
    QTest::newRow("Don't allow, Tab and Space")
        << "&Don't allow" << Press::Keyboard << KivConsent::Denied;
    QTest::newRow("Don't allow, Alt+D") << "&Don't allow" << Press::Mnemonic << KivConsent::Denied;
    QTest::newRow("Escape: asked again later") << QString() << Press::Escape << KivConsent::Unknown;
}

void tst_KivConsent::dialogAnswers()
{
    QFETCH(QString, answer);
    QFETCH(Press, press);
    QFETCH(KivConsent, expected);
    QCOMPARE(control()->consent(), KivConsent::Unknown);

    KivConsentDialog dialog(plugin(), product, hostPrivacyPage);
    QSignalSpy chosen(&dialog, &KivConsentDialog::consentChosen);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    dialog.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    // Neither answer is the default: Enter presses only a button that has the focus.
    for (QPushButton *each : dialog.findChildren<QPushButton *>())
        QVERIFY(!each->isDefault() || each->hasFocus());

    QPushButton *target = answer.isEmpty() ? nullptr : button(&dialog, answer);
    QVERIFY(answer.isEmpty() || target);
    switch (press) {
    case Press::Mouse:
        QTest::mouseClick(target, Qt::LeftButton);
        break;
    case Press::Keyboard:
        QVERIFY(tabTo(&dialog, target));
        QTest::keyClick(target, Qt::Key_Space);
        break;
    case Press::Mnemonic:
        QTest::keyClick(&dialog, Qt::Key_D, Qt::AltModifier);
        break;
    case Press::Escape:
        QTest::keyClick(&dialog, Qt::Key_Escape);
        break;
    }
    QTRY_VERIFY(!dialog.isVisible());
    QCOMPARE(dialog.choice(), expected);
    QCOMPARE(control()->consent(), expected);
    QCOMPARE(chosen.size(), expected == KivConsent::Unknown ? 0 : 1);
    if (!chosen.isEmpty()) {
        QCOMPARE(chosen.first().at(0).value<KivConsent>(), expected);
        QVERIFY(chosen.first().at(1).toBool()); // kept for the next start
        QVERIFY(dialog.choiceKept());
    }
    QCOMPARE(dialog.result(),
             int(expected == KivConsent::Granted ? QDialog::Accepted : QDialog::Rejected));

    // The next start reads the answer back.
    start();
    QCOMPARE(control()->consent(), expected);
}

void tst_KivConsent::askIfUnknown()
{
    // Unknown: asked, modally; answered here by the first control it is given.
    QTimer::singleShot(0, this, [] {
        QWidget *modal = QApplication::activeModalWidget();
        if (QPushButton *allow = modal ? button(modal, QStringLiteral("&Allow")) : nullptr)
            QTest::mouseClick(allow, Qt::LeftButton);
        else if (modal)
            modal->close();
    });
    QCOMPARE(KivConsentDialog::askIfUnknown(plugin(), product, hostPrivacyPage),
             KivConsent::Granted);
    QCOMPARE(control()->consent(), KivConsent::Granted);

    // Answered: not asked again, at this start or the next; nothing is shown.
    bool shown = false;
    const auto watch = [&shown] {
        shown = shown || QApplication::activeModalWidget();
    };
    QTimer::singleShot(0, this, watch);
    QCOMPARE(KivConsentDialog::askIfUnknown(plugin(), product, hostPrivacyPage),
             KivConsent::Granted);
    start();
    QCOMPARE(KivConsentDialog::askIfUnknown(plugin(), product, hostPrivacyPage),
             KivConsent::Granted);
    QTest::qWait(10);
    QVERIFY(!shown);

    // No plugin (it did not load): nothing to ask, nothing shown.
    QCOMPARE(KivConsentDialog::askIfUnknown(nullptr, product, hostPrivacyPage),
             KivConsent::Unknown);
}

void tst_KivConsent::privacyLink()
{
    KivConsentDialog dialog(plugin(), product, hostPrivacyPage);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    dialog.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    QPushButton *link = button(&dialog, QStringLiteral("Privacy policy of Consenting"));
    QVERIFY(link);
    // The first focus is on neither answer.
    QCOMPARE(QApplication::focusWidget(), button(&dialog, QStringLiteral("&Show what is sent")));
    // By keyboard: the link is one stop of the tab order; Space opens it, by mouse a click.
    QVERIFY(tabTo(&dialog, link));
    QTest::keyClick(link, Qt::Key_Space);
    QCOMPARE(browser.pages, QList<QUrl>{hostPrivacyPage});
    QTest::mouseClick(link, Qt::LeftButton);
    QCOMPARE(browser.pages, QList<QUrl>({hostPrivacyPage, hostPrivacyPage}));
    QVERIFY(dialog.isVisible());
    QCOMPARE(dialog.choice(), KivConsent::Unknown);

    // Without a page there is no link.
    KivConsentDialog without(plugin(), product, QUrl());
    QVERIFY(button(&without, QStringLiteral("Privacy policy of Consenting"))->isHidden());
}

void tst_KivConsent::widgetShowsAndChanges()
{
    KivConsentWidget widget(plugin(), product, hostPrivacyPage);
    QSignalSpy chosen(&widget, &KivConsentWidget::consentChosen);
    widget.show();
    QVERIFY(QTest::qWaitForWindowExposed(&widget));
    widget.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&widget));
    QRadioButton *allow = radio(&widget, QStringLiteral("&Allow sending usage statistics"));
    QRadioButton *deny = radio(&widget, QStringLiteral("&Don't allow sending usage statistics"));
    QVERIFY(allow && deny);

    // Not asked yet: neither is checked.
    QCOMPARE(widget.shownConsent(), KivConsent::Unknown);
    QVERIFY(!allow->isChecked() && !deny->isChecked());

    QTest::mouseClick(allow, Qt::LeftButton);
    QCOMPARE(control()->consent(), KivConsent::Granted);
    QCOMPARE(widget.shownConsent(), KivConsent::Granted);
    QCOMPARE(chosen.size(), 1);

    // By keyboard: Tab reaches the checked choice, an arrow key the other one, which it picks.
    QVERIFY(tabTo(&widget, allow));
    QTest::keyClick(allow, Qt::Key_Down);
    QCOMPARE(QApplication::focusWidget(), deny);
    QCOMPARE(control()->consent(), KivConsent::Denied);
    QCOMPARE(widget.shownConsent(), KivConsent::Denied);
    QVERIFY(deny->isChecked());

    // The dialog's answer shows here at once.
    KivConsentDialog dialog(plugin(), product, hostPrivacyPage);
    QTest::mouseClick(button(&dialog, QStringLiteral("&Allow")), Qt::LeftButton);
    QCOMPARE(widget.shownConsent(), KivConsent::Granted);

    // A change made elsewhere, straight through KivControl: shown once looked at again.
    control()->setConsent(KivConsent::Denied);
    widget.refresh();
    QCOMPARE(widget.shownConsent(), KivConsent::Denied);
    control()->setConsent(KivConsent::Unknown);
    widget.hide();
    widget.show();
    QCOMPARE(widget.shownConsent(), KivConsent::Unknown);

    // Kept: the next start shows it.
    QTest::mouseClick(allow, Qt::LeftButton);
    start();
    KivConsentWidget later(plugin(), product, hostPrivacyPage);
    QCOMPARE(later.shownConsent(), KivConsent::Granted);
}

void tst_KivConsent::sentShowsWhatWasDelivered()
{
    control()->setConsent(KivConsent::Granted);
    // Three reports, each delivered before the next: a GA4 event and a document each.
    for (int i = 1; i <= 3; ++i) {
        KivBag report;
        report.category = QStringLiteral("Menu");
        report.action = QStringLiteral("Action%1").arg(i);
        kiv()->dataReport(report);
        QVERIFY(control()->flush(scaled(5000)));
        QVERIFY(serveUntil([&] { return control()->sentRecord().payloads.size() == 2 * i; },
                           scaled(20000)));
    }
    const QVector<LocalHttpServer::Request> received = server->requests();
    QCOMPARE(received.size(), 6);

    KivConsentDialog dialog(plugin(), product, hostPrivacyPage);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QTest::mouseClick(button(&dialog, QStringLiteral("&Show what is sent")), Qt::LeftButton);
    auto *sent = dialog.findChild<KivSentDialog *>();
    QVERIFY(sent);
    QTRY_VERIFY(sent->isVisible());
    QVERIFY(dialog.isVisible()); // still waiting for the answer

    // Exactly what the server received, each request once.
    const QList<KivSentPayload> shown = sent->shownPayloads();
    QCOMPARE(shown.size(), received.size());
    QMultiMap<QByteArray, QString> expected;
    for (const LocalHttpServer::Request &request : received) {
        const QByteArray path = request.target.left(request.target.indexOf('?'));
        expected.insert(request.body, QString::fromUtf8(server->url(path)));
    }
    QStringList documents;
    for (int i = 0; i < shown.size(); ++i) {
        const KivSentPayload &payload = shown.at(i);
        const QByteArray body = payload.body.toUtf8();
        QVERIFY2(expected.contains(body), qPrintable(payload.body));
        QVERIFY(payload.destination.startsWith(expected.value(body)));
        expected.remove(body, expected.value(body));
        QVERIFY(!payload.destination.contains(QString::fromUtf8(apiSecret)));
        QVERIFY(!payload.body.contains(QString::fromUtf8(apiSecret)));
        // Newest first.
        if (i > 0)
            QVERIFY(shown.at(i - 1).sentAt >= payload.sentAt);
        if (payload.operation == QLatin1String("sendReportJson"))
            documents.append(payload.body.mid(payload.body.indexOf(QLatin1String("Action")), 7));
    }
    QVERIFY(expected.isEmpty());
    QCOMPARE(documents, QStringList({"Action3", "Action2", "Action1"}));

    // The list shows them in that order, and the one selected shows what it carried.
    auto *list = sent->findChild<QTreeWidget *>();
    QVERIFY(list);
    QCOMPARE(list->topLevelItemCount(), 6);
    auto *content = sent->findChild<QPlainTextEdit *>();
    QVERIFY(content);
    for (int i = 0; i < 6; ++i) {
        QCOMPARE(list->topLevelItem(i)->toolTip(2), shown.at(i).destination);
        QVERIFY(shown.at(i).destination.startsWith(list->topLevelItem(i)->text(2)));
        list->setCurrentItem(list->topLevelItem(i));
        QVERIFY(content->toPlainText().startsWith(QLatin1String("To: ") + shown.at(i).destination));
        if (shown.at(i).operation == QLatin1String("sendReportJson"))
            QVERIFY(content->toPlainText().contains(QStringLiteral("\"event_action\": \"Action")));
    }

    // Erasing empties the list and the record.
    QSignalSpy erased(sent, &KivSentDialog::recordErased);
    QPushButton *erase = button(sent, QStringLiteral("&Erase this record"));
    QVERIFY(erase && erase->isEnabled());
    QTest::mouseClick(erase, Qt::LeftButton);
    QCOMPARE(erased.size(), 1);
    QVERIFY(erased.first().at(0).toBool());
    QCOMPARE(list->topLevelItemCount(), 0);
    QVERIFY(sent->shownPayloads().isEmpty());
    QVERIFY(!erase->isEnabled());
    const KivSentRecord after = control()->sentRecord();
    QVERIFY(after.kept);
    QVERIFY(after.payloads.isEmpty());
    bool saysNothing = false;
    for (QLabel *label : sent->findChildren<QLabel *>())
        saysNothing = saysNothing || label->text() == QLatin1String("Nothing has been sent yet.");
    QVERIFY(saysNothing);

    // Closed with Escape, the consent dialog still waits for its answer.
    QTest::keyClick(sent, Qt::Key_Escape);
    QTRY_VERIFY(!sent->isVisible());
    QVERIFY(dialog.isVisible());
}

void tst_KivConsent::sentWithoutARecord()
{
    // Not the plugin (a host whose plugin did not load): nothing to show, nothing to erase.
    QObject notAPlugin;
    for (QObject *object : {static_cast<QObject *>(nullptr), &notAPlugin}) {
        KivSentDialog sent(object, product);
        QVERIFY(sent.shownPayloads().isEmpty());
        QPushButton *erase = button(&sent, QStringLiteral("&Erase this record"));
        QVERIFY(erase && !erase->isEnabled());
        bool says = false;
        for (QLabel *label : sent.findChildren<QLabel *>())
            says = says
                || label->text() == QLatin1String("Consenting keeps no record of what it sends.");
        QVERIFY(says);
    }
    // The record turned off in the transport's settings.
    qputenv("AMBERVANE_SENT_RECORD_ENTRIES", "0");
    KivSentDialog off(plugin(), product);
    qunsetenv("AMBERVANE_SENT_RECORD_ENTRIES");
    QVERIFY(!button(&off, QStringLiteral("&Erase this record"))->isEnabled());
}

void tst_KivConsent::translated()
{
    QVERIFY(KivWidgetsTranslation::languages().contains(QStringLiteral("de")));
    QVERIFY(KivWidgetsTranslation::install(QLocale(QLocale::German, QLocale::Germany)));
    KivConsentDialog german(plugin(), product, hostPrivacyPage);
    KivWidgetsTranslation::remove();
    QVERIFY(button(&german, QStringLiteral("&Erlauben")));
    QVERIFY(button(&german, QStringLiteral("&Nicht erlauben")));
    QVERIFY(!button(&german, QStringLiteral("&Allow")));
    QVERIFY(german.collectedText().contains(QStringLiteral("Nutzungsstatistik")));
    // No translation for the language: English, and nothing installed.
    QVERIFY(!KivWidgetsTranslation::install(QLocale(QLocale::Japanese, QLocale::Japan)));
    KivConsentDialog english(plugin(), product, hostPrivacyPage);
    QVERIFY(button(&english, QStringLiteral("&Allow")));
}

QTEST_MAIN(tst_KivConsent)
#include "tst_kivconsent.moc"
