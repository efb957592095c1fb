/*
 * Shows the plugin's consent as two radio buttons and a status line, and writes the user's pick
 * back. A click goes through choose() to KivPluginAccess::setConsent(), which announces the
 * change; the widgets of this class on the same plugin, this one included, then run refresh().
 * showState() draws from the consent read back, so the buttons show what the plugin holds rather
 * than what was clicked.
 */
#include "kivconsentwidget.h"

#include "kivconsenttext.h"
#include "kivpluginaccess.h"
#include "kivsentdialog.h"

#include <QButtonGroup>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

KivConsentWidget::KivConsentWidget(QObject *plugin, const QString &productName,
                                   const QUrl &privacyPage, QWidget *parent)
    : QWidget(parent)
    , access(new KivPluginAccess(plugin, this))
    , productName(productName)
    , collected(new QLabel(KivConsentText::collected(productName), this))
    , allowButton(new QRadioButton(tr("&Allow sending usage statistics"), this))
    , denyButton(new QRadioButton(tr("&Don't allow sending usage statistics"), this))
    , choices(new QButtonGroup(this))
    , state(new QLabel(this))
{
    auto *box = new QGroupBox(tr("Usage statistics"), this);
    collected->setWordWrap(true);
    // A wrapping label can be squeezed very narrow; this keeps room for about 50 average
    // characters a line, 350 pixels if one takes 7.
    collected->setMinimumWidth(collected->fontMetrics().averageCharWidth() * 50);
    state->setWordWrap(true);
    QPushButton *privacy = KivConsentText::privacyLink(productName, privacyPage, this);
    QPushButton *showSentButton = KivConsentText::showSentButton(productName, this);
    allowButton->setAccessibleDescription(KivConsentText::granted(productName));
    denyButton->setAccessibleDescription(KivConsentText::denied(productName));
    choices->addButton(allowButton);
    choices->addButton(denyButton);
    // clicked() rather than toggled(): the setChecked() calls in showState() do not emit it, so
    // redrawing never leads back into choose().
    connect(allowButton, &QRadioButton::clicked, this, [this] { choose(KivConsent::Granted); });
    connect(denyButton, &QRadioButton::clicked, this, [this] { choose(KivConsent::Denied); });
    connect(showSentButton, &QPushButton::clicked, this, &KivConsentWidget::showSent);
    // The announcer speaks for all accesses in the process, so changes to another plugin object
    // are skipped.
    connect(KivPluginAccess::announcer(), &KivPluginAccess::consentChanged, this,
            [this](QObject *changed) {
                if (changed == access->object())
                    refresh();
            });

    auto *links = new QHBoxLayout;
    links->addWidget(privacy);
    links->addStretch(1);
    links->addWidget(showSentButton);
    auto *inner = new QVBoxLayout(box);
    inner->addWidget(collected);
    inner->addWidget(allowButton);
    inner->addWidget(denyButton);
    inner->addWidget(state);
    inner->addLayout(links);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(box);

    // Each call puts its second widget after its first, so the three must form a chain in this
    // order.
    setTabOrder(allowButton, denyButton);
    setTabOrder(denyButton, privacy);
    setTabOrder(privacy, showSentButton);
    box->setAccessibleName(box->title());
    box->setAccessibleDescription(collected->text());
    refresh();
}

void KivConsentWidget::setCollectedText(const QString &text)
{
    collected->setText(text);
}

QString KivConsentWidget::collectedText() const
{
    return collected->text();
}

KivConsent KivConsentWidget::shownConsent() const
{
    if (allowButton->isChecked())
        return KivConsent::Granted;
    if (denyButton->isChecked())
        return KivConsent::Denied;
    // Neither is checked after showState() was given Unknown.
    return KivConsent::Unknown;
}

void KivConsentWidget::refresh()
{
    // Passes true because a mere reading has no failed save to report; this also drops a note left
    // by choose().
    showState(access->consent(), true);
}

void KivConsentWidget::showEvent(QShowEvent *event)
{
    // Catches a consent that changed without an announcement while the widget was hidden.
    refresh();
    QWidget::showEvent(event);
}

void KivConsentWidget::choose(KivConsent consent)
{
    // Clicking the checked button emits clicked() again; without this the same consent would be
    // set and announced anew.
    if (consent == access->consent())
        return;
    const bool kept = access->setConsent(consent);
    // setConsent() announces before it returns, so refresh() has already drawn the state with kept
    // as true. This call has to come after it, or the note about a failed save would be lost.
    showState(access->consent(), kept);
    emit consentChosen(consent, kept);
}

void KivConsentWidget::showState(KivConsent consent, bool kept)
{
    // An exclusive group keeps one button checked: neither is, only while it is not exclusive.
    choices->setExclusive(false);
    allowButton->setChecked(consent == KivConsent::Granted);
    denyButton->setChecked(consent == KivConsent::Denied);
    // Exclusive again, so that the next click on one button unchecks the other.
    choices->setExclusive(true);
    // Without KivControl there is nothing to set: both buttons are disabled and the text says so.
    const bool known = access->control() != nullptr;
    allowButton->setEnabled(known);
    denyButton->setEnabled(known);

    QString text;
    if (!known)
        text = tr("Usage statistics are not available.");
    else if (consent == KivConsent::Granted)
        text = KivConsentText::granted(productName);
    else if (consent == KivConsent::Denied)
        text = KivConsentText::denied(productName);
    else
        text = tr("You have not decided yet: nothing is sent until you allow it.");
    if (!kept)
        text += QLatin1Char(' ')
            + tr("Your choice holds until %1 quits: it could not be saved.").arg(productName);
    state->setText(text);
    state->setAccessibleName(text);
}

void KivConsentWidget::showSent()
{
    // open() returns at once, so the dialog lives on the heap and deletes itself when closed. As a
    // child it also goes with this widget.
    auto *sent = new KivSentDialog(access->object(), productName, this);
    sent->setAttribute(Qt::WA_DeleteOnClose);
    sent->open();
}
