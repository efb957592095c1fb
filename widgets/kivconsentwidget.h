#ifndef KIVCONSENTWIDGET_H
#define KIVCONSENTWIDGET_H

#include "kivcontrol.h"

#include <QUrl>
#include <QWidget>

class KivPluginAccess;
class QButtonGroup;
class QLabel;
class QRadioButton;

// The user's choice on a settings page: the same choice as KivConsentDialog's, shown as it
// stands and changeable at any time. "Allow" or "Don't allow" is checked as the plugin's
// consent is, neither while the user has not answered; picking one sets it through
// KivControl::setConsent() at once. Follows changes made by the dialog or another such widget,
// and reads the consent again whenever it is shown. "Show what is sent" opens KivSentDialog.
class KivConsentWidget : public QWidget
{
    Q_OBJECT
public:
    // As KivConsentDialog's.
    KivConsentWidget(QObject *plugin, const QString &productName, const QUrl &privacyPage,
                     QWidget *parent = nullptr);

    void setCollectedText(const QString &text);
    QString collectedText() const;

    // The consent as the widget shows it.
    KivConsent shownConsent() const;

public slots:
    // Shows the plugin's consent as it is now.
    void refresh();

signals:
    // The user picked a choice here; kept: whether it was kept for the next starts.
    void consentChosen(KivConsent consent, bool kept);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void choose(KivConsent consent);
    void showSent();
    void showState(KivConsent consent, bool kept);

    KivPluginAccess *access;
    const QString productName;
    QLabel *collected;
    QRadioButton *allowButton;
    QRadioButton *denyButton;
    QButtonGroup *choices;
    QLabel *state;
};

#endif // KIVCONSENTWIDGET_H
