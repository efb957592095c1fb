// kivwidgetshots FOLDER [LANGUAGE]: draws the consent dialog, the settings widget and the list
// of what was sent at the platform's default font, as a user first sees them, into
// FOLDER/consent-dialog.png, consent-widget.png and sent-dialog.png, and checks that nothing
// in them is cut off: every label and button lies inside its window, and has the room its
// words need. Exits 1, naming what is cut off, when anything is. LANGUAGE ("de"): with that
// translation installed.

#include "fakeplugin.h"
#include "kivconsentdialog.h"
#include "kivconsentwidget.h"
#include "kivsentdialog.h"
#include "kivwidgetstranslation.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QTextStream>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cstdio>

namespace {

// Shows three windows one after another, measures each for text that is cut off and saves a
// picture of it. Each goes through shoot(), which lets the window settle at its size, has cutOff()
// compare what its labels, buttons and lists got with what they need, prints the problems and
// writes the file. All three windows share one fake plugin, whose record is filled before the
// first and whose consent is changed before the second, so the order of the blocks in main()
// matters. The exit code is 0 when everything fits and is written, 2 without a folder argument,
// and 1 for other failures.
QStringList cutOff(QWidget *window)
{
    QStringList problems;
    const QRect inside = window->rect();
    const auto named = [](QWidget *widget, const QString &text) {
        return QStringLiteral("%1 \"%2\"")
            .arg(QLatin1String(widget->metaObject()->className()), text.left(40));
    };
    for (QTreeWidget *list : window->findChildren<QTreeWidget *>()) {
        for (int column = 0; column < list->columnCount(); ++column) {
            // Public where the view declares it; the tree's own answer all the same.
            const QAbstractItemView *view = list;
            // Wider than the contents is fine, narrower is not: contents that ask for 120 pixels
            // are cut short in a column of 100 and fit in one of exactly 120.
            if (list->columnWidth(column) < view->sizeHintForColumn(column))
                problems.append(QStringLiteral("the list's column \"%1\" is cut short")
                                    .arg(list->headerItem()->text(column)));
        }
        // The header's length is the sum of its columns, the viewport's width what shows without
        // scrolling sideways, so columns that each fit can still fail here together.
        if (list->header()->length() > list->viewport()->width())
            problems.append(QStringLiteral("the list is wider than it is shown"));
    }
    for (QWidget *widget : window->findChildren<QWidget *>()) {
        // Relative to the window, so a widget hidden on purpose is skipped: it shows no words to
        // cut off.
        if (!widget->isVisibleTo(window))
            continue;
        QString text;
        bool fits = true;
        if (auto *label = qobject_cast<QLabel *>(widget)) {
            text = label->text();
            if (text.isEmpty())
                continue;
            // A wrapping label trades width for height, so it is asked what height it needs at the
            // width it got. One that does not wrap must have both its minimum width and its
            // minimum height; the height test after && belongs to that case alone.
            fits = label->wordWrap() ? label->height() >= label->heightForWidth(label->width())
                                     : label->width() >= label->minimumSizeHint().width()
                    && label->height() >= label->minimumSizeHint().height();
        } else if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
            text = button->text();
            // The width is held to the full size hint, the height only to the minimum one, so a
            // button pressed a little flat still passes.
            fits = button->width() >= button->sizeHint().width()
                && button->height() >= button->minimumSizeHint().height();
        } else {
            continue;
        }
        // A widget's own position is relative to its parent, so it is mapped first: at (10, 10) in
        // a parent at (20, 0) of the window, it lies at (30, 10). A widget outside the window is
        // reported for that alone, even if it also lacks room.
        const QRect where(widget->mapTo(window, QPoint(0, 0)), widget->size());
        if (!inside.contains(where))
            problems.append(named(widget, text) + QStringLiteral(" lies outside its window"));
        else if (!fits)
            problems.append(named(widget, text) + QStringLiteral(" has too little room"));
    }
    return problems;
}

bool shoot(QWidget *window, const QString &path, QTextStream &err)
{
    window->show();
    // The events of showing are handled before the size hint is read, and those of the resize
    // before cutOff() measures; otherwise it could judge a layout that is not finished. The resize
    // only grows: 400x300 with a hint of 420x280 becomes 420x300.
    QApplication::processEvents();
    // As the window manager would size it: its layout's minimum, at least the hint.
    window->resize(window->size().expandedTo(window->sizeHint()));
    QApplication::processEvents();
    const QStringList problems = cutOff(window);
    for (const QString &problem : problems)
        err << "kivwidgetshots: " << QFileInfo(path).fileName() << ": " << problem << '\n';
    // Saved even when there are problems, so that the picture shows what the messages name.
    if (!window->grab().save(path)) {
        err << "kivwidgetshots: " << path << " could not be written\n";
        return false;
    }
    return problems.isEmpty();
}

KivSentRecord sampleRecord()
{
    // A fixed moment, not the clock, so that each run has the same record to draw.
    const QDateTime at(QDate(2026, 5, 4), QTime(9, 41, 7), Qt::UTC);
    KivSentRecord record;
    record.kept = true;
    KivSentPayload document;
    document.sentAt = at;
    document.operation = QStringLiteral("sendReportJson");
    document.destination = QStringLiteral("https://stats.example.org/report");
    document.body = QStringLiteral(
        "{\"actions\":{\"core_func_name\":null,\"event_action\":\"Save\",\"event_category\":"
        "\"File\",\"event_label1\":\"toolbar\",\"event_type\":\"event\",\"func_step\":null,"
        "\"key_point\":null},\"brand\":\"PC\",\"cross_end_id\":\"\",\"email\":\"\",\"is_login\":0,"
        "\"is_new\":0,\"is_vip\":0,\"model\":\"PC\",\"phone\":\"\",\"pid\":\"\",\"product\":"
        "\"Notes\",\"product_version\":\"2.4.0\",\"source_type\":\"product\"}");
    KivSentPayload event;
    // One second before the other payload, 09:41:06 UTC, which is the moment the body's
    // timestamp_micros gives too (1777887666000000).
    event.sentAt = at.addSecs(-1);
    event.operation = QStringLiteral("sendGa4Hit");
    event.destination =
        QStringLiteral("https://www.google-analytics.com/mp/collect?measurement_id=G-ABCDEF1234");
    event.body = QStringLiteral(
        "{\"client_id\":\"0b7f3d2e-1c4a-4f3e-9d2b-5a6c7e8f9a0b\",\"events\":[{\"name\":\"File\","
        "\"params\":{\"engagement_time_msec\":1,\"session_id\":1777887667,\"ts_action\":\"Save\","
        "\"ts_category\":\"File\",\"ts_label1\":\"toolbar\",\"ts_productname\":\"Notes\","
        "\"ts_productversion\":\"2.4.0\"},\"timestamp_micros\":1777887666000000}],"
        "\"timestamp_micros\":1777887666000000}");
    // Newest first, the order in which a transport hands out its record.
    record.payloads = {document, event};
    return record;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QTextStream err(stderr);
    // Read from the application, which has taken Qt's own options out by then, so the folder stays
    // at index 1 when an option such as -platform comes before it.
    const QStringList arguments = app.arguments();
    if (arguments.size() < 2) {
        err << "usage: kivwidgetshots FOLDER [LANGUAGE]\n";
        return 2;
    }
    const QDir folder(arguments.at(1));
    if (!folder.exists() && !QDir().mkpath(folder.path())) {
        err << "kivwidgetshots: " << folder.path() << " cannot be made\n";
        return 1;
    }
    // Before any window is built: the dialogs fetch their texts while they are constructed, and a
    // translation installed later would not reach those.
    if (arguments.size() > 2 && !KivWidgetsTranslation::install(QLocale(arguments.at(2)))) {
        err << "kivwidgetshots: no translation for " << arguments.at(2) << '\n';
        return 1;
    }

    FakePlugin plugin;
    plugin.record = sampleRecord();
    const QString product = QStringLiteral("Notes");
    const QUrl privacy(QStringLiteral("https://example.org/notes/privacy"));
    bool fine = true;
    {
        KivConsentDialog dialog(&plugin, product, privacy);
        // shoot() stands left of && so that it runs even after an earlier window failed; the other
        // way round, the first problem would keep the later pictures from being drawn.
        fine = shoot(&dialog, folder.filePath(QStringLiteral("consent-dialog.png")), err) && fine;
    }
    {
        // Set before the widget is constructed, so that it is drawn for a user who has already
        // agreed.
        plugin.current = KivConsent::Granted;
        // On a page of the host's settings, with its margins.
        QWidget page;
        auto *layout = new QVBoxLayout(&page);
        layout->addWidget(new KivConsentWidget(&plugin, product, privacy, &page));
        fine = shoot(&page, folder.filePath(QStringLiteral("consent-widget.png")), err) && fine;
    }
    {
        KivSentDialog sent(&plugin, product);
        fine = shoot(&sent, folder.filePath(QStringLiteral("sent-dialog.png")), err) && fine;
    }
    err.flush();
    return fine ? 0 : 1;
}
