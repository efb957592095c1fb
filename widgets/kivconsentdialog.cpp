/*
 * Builds the dialog that asks for consent and carries the answer to the plugin. Both answer
 * buttons lead to choose(), which stores the answer, hands it to the plugin, announces it and
 * closes the dialog, while the third button opens the list of what was sent on top and leaves the
 * question open. askIfUnknown() wraps this for a host: it reads the consent from the plugin before
 * and after, and not from the dialog's result.
 */
#include "kivconsentdialog.h"

#include "kivconsenttext.h"
#include "kivpluginaccess.h"
#include "kivsentdialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

KivConsentDialog::KivConsentDialog(QObject *plugin, const QString &productName,
                                   const QUrl &privacyPage, QWidget *parent)
    : QDialog(parent)
    , access(new KivPluginAccess(plugin, this))
    , productName(productName)
    , collected(new QLabel(KivConsentText::collected(productName), this))
    , showSentButton(KivConsentText::showSentButton(productName, this))
    , denyButton(new QPushButton(tr("&Don't allow"), this))
    , allowButton(new QPushButton(tr("&Allow"), this))
{
    setWindowTitle(tr("Usage statistics for %1").arg(productName));

    auto *question = new QLabel(tr("May %1 send usage statistics?").arg(productName), this);
    QFont bigger = question->font();
    bigger.setBold(true);
    // Relative to the user's font: 10 points become 11.5.
    bigger.setPointSizeF(bigger.pointSizeF() * 1.15);
    question->setFont(bigger);
    question->setWordWrap(true);

    collected->setWordWrap(true);
    // About sixty characters a line, whatever the font.
    collected->setMinimumWidth(collected->fontMetrics().averageCharWidth() * 60);
    auto *changeable = new QLabel(KivConsentText::changeable(productName), this);
    changeable->setWordWrap(true);
    QPushButton *privacy = KivConsentText::privacyLink(productName, privacyPage, this);

    // Both answers alike: neither is the default, Enter presses the one that has the focus.
    for (QPushButton *button : {showSentButton, denyButton, allowButton}) {
        button->setAutoDefault(true);
        button->setDefault(false);
    }
    denyButton->setAccessibleDescription(KivConsentText::denied(productName));
    allowButton->setAccessibleDescription(KivConsentText::granted(productName));
    connect(allowButton, &QPushButton::clicked, this, [this] { choose(KivConsent::Granted); });
    connect(denyButton, &QPushButton::clicked, this, [this] { choose(KivConsent::Denied); });
    connect(showSentButton, &QPushButton::clicked, this, &KivConsentDialog::showSent);

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(showSentButton);
    buttons->addStretch(1);
    buttons->addWidget(denyButton);
    buttons->addWidget(allowButton);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(question);
    layout->addWidget(collected);
    layout->addWidget(changeable);
    layout->addWidget(privacy, 0, Qt::AlignLeft);
    layout->addSpacing(layout->spacing());
    layout->addLayout(buttons);
    // Keeps the dialog from being made smaller than its texts and buttons need.
    layout->setSizeConstraint(QLayout::SetMinimumSize);

    setTabOrder(privacy, showSentButton);
    setTabOrder(showSentButton, denyButton);
    setTabOrder(denyButton, allowButton);
    // The first focus on neither answer, so that Enter at once answers nothing; Tab goes on
    // to them and then round to the link.
    showSentButton->setFocus();
    setAccessibleName(windowTitle());
    // Assistive tools read the description and not the label, so setCollectedText() has to set
    // both.
    setAccessibleDescription(collected->text());
}

KivConsent KivConsentDialog::askIfUnknown(QObject *plugin, const QString &productName,
                                          const QUrl &privacyPage, QWidget *parent)
{
    KivPluginAccess access(plugin);
    // A plugin without the control interface is never asked about, as the answer could go nowhere;
    // Denied counts as an answer just as Granted does.
    if (!access.control() || access.consent() != KivConsent::Unknown)
        return access.consent();
    KivConsentDialog dialog(plugin, productName, privacyPage, parent);
    dialog.exec();
    // Read anew from the plugin: after Escape nothing was set, so the consent is still what the
    // plugin holds.
    return access.consent();
}

void KivConsentDialog::setCollectedText(const QString &text)
{
    collected->setText(text);
    setAccessibleDescription(collected->text());
}

QString KivConsentDialog::collectedText() const
{
    return collected->text();
}

void KivConsentDialog::choose(KivConsent consent)
{
    // Both members are set before the signal, so a slot that calls choice() or choiceKept() sees
    // the new answer.
    chosen = consent;
    kept = access->setConsent(consent);
    emit consentChosen(consent, kept);
    if (consent == KivConsent::Granted)
        accept();
    else
        reject();
}

void KivConsentDialog::showSent()
{
    auto *sent = new KivSentDialog(access->object(), productName, this);
    // Each click makes a new list; deleted on closing, they do not pile up until this dialog goes.
    sent->setAttribute(Qt::WA_DeleteOnClose);
    // Over this dialog, which stays open for the answer.
    sent->open();
}
