/*
 * Supplies the translated sentences about usage statistics and makes the two buttons that go with
 * them. Each function builds its result from its arguments and keeps nothing between calls. The
 * buttons belong to the given parent; showSentButton() leaves the click for the caller to connect,
 * while privacyLink() connects its own.
 */
#include "kivconsenttext.h"

#include <QDesktopServices>
#include <QPushButton>

QString KivConsentText::collected(const QString &productName)
{
    // %1 stands here twice, and the single arg() fills in both.
    return tr("If you allow it, %1 sends usage statistics: which of its features you use and "
              "when, its version, the name and version of your operating system, and a random "
              "number that tells this installation apart from others. They go to the maker of "
              "%1 and to Google Analytics. Nothing is sent before you allow it, and your "
              "documents are never sent.")
        .arg(productName);
}

QString KivConsentText::changeable(const QString &productName)
{
    return tr("You can change your choice at any time in the settings of %1.").arg(productName);
}

QString KivConsentText::granted(const QString &productName)
{
    return tr("%1 sends usage statistics.").arg(productName);
}

QString KivConsentText::denied(const QString &productName)
{
    return tr("%1 sends no usage statistics.").arg(productName);
}

QPushButton *KivConsentText::showSentButton(const QString &productName, QWidget *parent)
{
    auto *button = new QPushButton(tr("&Show what is sent"), parent);
    button->setAccessibleDescription(
        tr("Lists the requests %1 has sent from this computer").arg(productName));
    return button;
}

QPushButton *KivConsentText::privacyLink(const QString &productName, const QUrl &page,
                                         QWidget *parent)
{
    auto *link = new QPushButton(tr("Privacy policy of %1").arg(productName), parent);
    link->setFlat(true);
    // Keeps a dialog from taking the link as its default button.
    link->setAutoDefault(false);
    link->setCursor(Qt::PointingHandCursor);
    QFont underlined = link->font();
    underlined.setUnderline(true);
    link->setFont(underlined);
    QPalette palette = link->palette();
    // The link colour comes from the button's own palette, so it agrees with the colours in use.
    palette.setColor(QPalette::ButtonText, palette.color(QPalette::Link));
    link->setPalette(palette);
    link->setAccessibleDescription(tr("Opens %1 in the browser").arg(page.toDisplayString()));
    // An empty page leaves the button in place but hidden. Otherwise this is setVisible(true),
    // which with a null parent would open the button as a window of its own.
    link->setVisible(!page.isEmpty());
    // The lambda holds a copy of page, as the reference may be gone by the time of a click.
    QObject::connect(link, &QPushButton::clicked, link,
                     [page] { QDesktopServices::openUrl(page); });
    return link;
}
