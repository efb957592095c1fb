/*
 * Lists the requests the plugin recorded as sent and shows the content of the selected one.
 * refresh() copies the record into payloads and makes one row for each; selecting a row runs
 * showCurrent(), which finds the payload by the row's number and formats its body with readable().
 * Rows and payloads must therefore keep the same order. Erasing goes through the plugin and then
 * reads the record again.
 */
#include "kivsentdialog.h"

#include "kivnames.h"
#include "kivpluginaccess.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QJsonDocument>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QTreeWidget>
#include <QUrlQuery>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The widest the dialog makes itself for its list.
constexpr int mostWidth = 1100;

} // namespace

KivSentDialog::KivSentDialog(QObject *plugin, const QString &productName, QWidget *parent)
    : QDialog(parent)
    , access(new KivPluginAccess(plugin, this))
    , productName(productName)
    , status(new QLabel(this))
    , list(new QTreeWidget(this))
    , content(new QPlainTextEdit(this))
    , erase(new QPushButton(tr("&Erase this record"), this))
{
    setWindowTitle(tr("What %1 has sent").arg(productName));

    auto *intro = new QLabel(
        tr("These requests left this computer, the newest first. The record of them stays on "
           "this computer; erasing it does not take back what was sent."),
        this);
    intro->setWordWrap(true);

    status->setWordWrap(true);
    list->setColumnCount(3);
    list->setHeaderLabels({tr("Sent"), tr("What"), tr("Where to")});
    list->setRootIsDecorated(false);
    list->setUniformRowHeights(true);
    list->setAllColumnsShowFocus(true);
    list->header()->setStretchLastSection(true);
    list->setAccessibleName(tr("Requests sent, the newest first"));
    content->setReadOnly(true);
    content->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    content->setAccessibleName(tr("Content of the selected request"));
    content->setPlaceholderText(tr("Select a request to see what it carried."));
    auto *split = new QSplitter(Qt::Vertical, this);
    split->addWidget(list);
    split->addWidget(content);
    split->setChildrenCollapsible(false);

    // Keeps Enter in this dialog from falling to the erase button by default.
    erase->setAutoDefault(false);
    erase->setAccessibleDescription(tr("Removes the record on this computer"));
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // The action role leaves the dialog open after a click; only Close leads to reject().
    buttons->addButton(erase, QDialogButtonBox::ActionRole);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(erase, &QPushButton::clicked, this, &KivSentDialog::eraseRecord);
    connect(list, &QTreeWidget::currentItemChanged, this, &KivSentDialog::showCurrent);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(intro);
    layout->addWidget(status);
    layout->addWidget(split, 1);
    layout->addWidget(buttons);
    // Must come before refresh(), which compares the width the list wants with the current one.
    resize(640, 520);
    refresh();
}

QList<KivSentPayload> KivSentDialog::shownPayloads() const
{
    return payloads;
}

void KivSentDialog::refresh()
{
    const KivSentRecord record = access->sentRecord();
    // Set before the list is filled, since selecting a row makes showCurrent() read it.
    payloads = record.payloads;
    list->clear();
    // With an empty record no row gets selected, so the old content has to be cleared here.
    content->clear();
    // qAsConst keeps the loop from detaching the list, whose data is shared with record.
    for (const KivSentPayload &payload : qAsConst(payloads)) {
        auto *item = new QTreeWidgetItem(list);
        item->setText(0, QLocale().toString(payload.sentAt.toLocalTime(), QLocale::ShortFormat));
        item->setText(1, describe(payload.operation));
        // Where it went, without the query; the whole address in the tip and below the list.
        item->setText(2,
                      QUrl(payload.destination)
                          .adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment)
                          .toDisplayString());
        item->setToolTip(2, payload.destination);
    }
    // Every column as wide as its text, the window as wide as they are together (within
    // reason: a longer address scrolls), so that nothing in the list is cut short.
    int wanted = 2 * list->frameWidth() + list->verticalScrollBar()->sizeHint().width();
    // Each column is fitted first and measured after, so that the sum counts the fitted widths. It
    // adds to the room for the frame and the vertical scroll bar.
    for (int column = 0; column < list->columnCount(); ++column) {
        list->resizeColumnToContents(column);
        wanted += list->columnWidth(column);
    }
    const QMargins margins = layout()->contentsMargins();
    const int extra = margins.left() + margins.right();
    // Widens the dialog only while it is not visible, so an erase does not change a size the user
    // has set. A wanted width of 900 with margins of 22 gives 922; 1400 with the same margins
    // gives 1422 and is held to 1100.
    if (!isVisible() && wanted + extra > width())
        resize(std::min(wanted + extra, mostWidth), height());
    // A plugin without the record and one that does not keep it get the same message; "nothing
    // sent yet" is said only where a record is kept.
    if (!access->offersSentRecord() || !record.kept)
        status->setText(tr("%1 keeps no record of what it sends.").arg(productName));
    else if (payloads.isEmpty())
        status->setText(tr("Nothing has been sent yet."));
    else
        status->setText(payloads.size() == 1 ? tr("1 request sent.")
                                             : tr("%1 requests sent.").arg(payloads.size()));
    erase->setEnabled(record.kept && !payloads.isEmpty());
    // Making the newest request current emits currentItemChanged(), and so fills the content
    // through showCurrent().
    if (!payloads.isEmpty())
        list->setCurrentItem(list->topLevelItem(0));
}

void KivSentDialog::eraseRecord()
{
    const bool erased = access->eraseSentRecord();
    // Runs after a failure too, and sets the status itself, so the error message has to be written
    // after it.
    refresh();
    if (!erased)
        status->setText(tr("The record could not be erased."));
    emit recordErased(erased);
}

void KivSentDialog::showCurrent()
{
    // Without a current item the index is -1, which the range check below turns into an empty
    // content.
    const int row = list->indexOfTopLevelItem(list->currentItem());
    if (row < 0 || row >= payloads.size()) {
        content->clear();
        return;
    }
    const KivSentPayload &payload = payloads.at(row);
    // The body is appended with + instead of a second arg(): a percent-encoded address may hold
    // "%20", which arg() would take for a place marker.
    content->setPlainText(tr("To: %1").arg(payload.destination) + QLatin1String("\n\n")
                          + readable(payload.body));
}

QString KivSentDialog::readable(const QString &body)
{
    QJsonParseError error;
    // Anything that does not parse as a JSON object or array, an empty body included, falls
    // through to the next form. Object keys come out sorted, not in the order they were sent.
    const QJsonDocument json = QJsonDocument::fromJson(body.toUtf8(), &error);
    if (error.error == QJsonParseError::NoError && !json.isNull())
        return QString::fromUtf8(json.toJson(QJsonDocument::Indented)).trimmed();
    // A form: name=value pairs joined with "&", each percent-encoded.
    if (body.contains(QLatin1Char('=')) && !body.contains(QLatin1Char(' '))) {
        QStringList lines;
        const QUrlQuery form(body);
        for (const auto &item : form.queryItems(QUrl::FullyDecoded))
            lines.append(item.first + QLatin1String(" = ") + item.second);
        return lines.join(QLatin1Char('\n'));
    }
    return body;
}

QString KivSentDialog::describe(const QString &operation)
{
    if (operation == QLatin1String(KivNames::ga4Hit))
        return tr("Google Analytics 4");
    if (operation == QLatin1String(KivNames::ga3Event))
        return tr("Google Analytics (Universal)");
    if (operation == QLatin1String(KivNames::reportJson))
        return tr("Usage report to the maker");
    // An operation not known here is shown by its own name, so its row is never blank.
    return operation;
}
