#ifndef KIVCONSENTDIALOG_H
#define KIVCONSENTDIALOG_H

#include "kivcontrol.h"

#include <QDialog>
#include <QUrl>

class KivPluginAccess;
class QLabel;
class QPushButton;

// Asks the user whether the application may send usage statistics: the product's name, what
// is collected in plain words, a link to the host's privacy page, "Allow" and "Don't allow"
// (of equal weight: neither is the default), and "Show what is sent". The answer goes to the
// plugin's KivControl::setConsent(), which keeps it for the next starts. Closing the dialog
// without an answer (Escape, the window's close button) changes nothing: the user is asked
// again next time.
//
// Every text goes through tr() (context KivConsentDialog, KivConsentText); see
// KivWidgetsTranslation for the translations that come with the library.
class KivConsentDialog : public QDialog
{
    Q_OBJECT
public:
    // plugin: the object QPluginLoader::instance() gave; null, or one without KivControl,
    // leaves the answer nowhere. productName: the name the user knows the application by.
    // privacyPage: the host's page on what it collects; empty: no link.
    KivConsentDialog(QObject *plugin, const QString &productName, const QUrl &privacyPage,
                     QWidget *parent = nullptr);

    // Asks, modally, only when the user has not answered yet (KivConsent::Unknown), and answers
    // the consent in force afterwards. Call it after KivInterface::init(), which reads the
    // answer given at an earlier start.
    static KivConsent askIfUnknown(QObject *plugin, const QString &productName,
                                   const QUrl &privacyPage, QWidget *parent = nullptr);

    // Replaces the words on what is collected (KivConsentText::collected() by default), for a
    // host whose reports carry more or less than the default says.
    void setCollectedText(const QString &text);
    QString collectedText() const;

    // The answer given: Granted or Denied; Unknown while none is.
    KivConsent choice() const { return chosen; }
    // Whether the answer was kept for the next starts (KivControl::setConsent()'s answer).
    bool choiceKept() const { return kept; }

signals:
    void consentChosen(KivConsent consent, bool kept);

private:
    void choose(KivConsent consent);
    void showSent();

    KivPluginAccess *access;
    const QString productName;
    QLabel *collected;
    QPushButton *showSentButton;
    QPushButton *denyButton;
    QPushButton *allowButton;
    KivConsent chosen = KivConsent::Unknown;
    bool kept = false;
};

#endif // KIVCONSENTDIALOG_H
