#ifndef KIVCONSENTTEXT_H
#define KIVCONSENTTEXT_H

#include <QCoreApplication>
#include <QString>
#include <QUrl>

class QPushButton;
class QWidget;

// The words the consent dialog and the settings widget share, in one place for the
// translators: what is collected, the link to the host's privacy page.
class KivConsentText
{
    Q_DECLARE_TR_FUNCTIONS(KivConsentText)
public:
    // What the analytics collect, in plain words, for the product.
    static QString collected(const QString &productName);
    // That the choice can be changed later, and where.
    static QString changeable(const QString &productName);
    // What each answer means, for the accessible descriptions of the controls that give it.
    static QString granted(const QString &productName);
    static QString denied(const QString &productName);
    // The button that opens KivSentDialog, with what it does.
    static QPushButton *showSentButton(const QString &productName, QWidget *parent);
    // The link to the privacy page: a flat button drawn as a link, one stop of the tab order,
    // opening the page in the browser when clicked or pressed (Space, Enter while it has the
    // focus); hidden when there is no page.
    static QPushButton *privacyLink(const QString &productName, const QUrl &page, QWidget *parent);
};

#endif // KIVCONSENTTEXT_H
