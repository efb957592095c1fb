/*
 * Turns the overview's JSON into a text table. All cells, titles included, are first collected as
 * strings, because a column's width is known only after its last row; then each line is padded and
 * joined. Without days, the heading and the titles are still printed.
 */
#include "overviewtable.h"

#include <QJsonArray>
#include <QStringList>

#include <algorithm>

QString OverviewTable::render(const QJsonObject &overview)
{
    struct Column
    {
        const char *key;
        const char *title;
    };
    // The order here is the order printed; the first column is the one aligned left.
    static const Column columns[] = {
        {"day", "day"},           {"active_installations", "active installations"},
        {"runs", "runs"},         {"first_starts", "first starts"},
        {"installs", "installs"}, {"updates", "updates"},
        {"events", "events"},
    };
    const QJsonArray days = overview.value(QLatin1String("days")).toArray();
    QVector<QStringList> cells;
    QStringList titles;
    for (const Column &column : columns)
        titles.append(QLatin1String(column.title));
    cells.append(titles);
    for (const QJsonValue &value : days) {
        const QJsonObject day = value.toObject();
        QStringList row;
        for (const Column &column : columns) {
            const QJsonValue cell = day.value(QLatin1String(column.key));
            // Strings are printed as they are, anything else as a whole number, so a missing
            // figure shows as 0.
            row.append(cell.isString() ? cell.toString()
                                       : QString::number(qint64(cell.toDouble())));
        }
        cells.append(row);
    }
    // Each width is that of the longest cell, title included: "runs" over 12345 makes a column of
    // 5.
    QVector<int> widths(int(std::size(columns)), 0);
    for (const QStringList &row : qAsConst(cells)) {
        for (int i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], int(row.at(i).size()));
    }
    QString out =
        QStringLiteral("%1, UTC days\n").arg(overview.value(QLatin1String("product")).toString());
    for (const QStringList &row : qAsConst(cells)) {
        QStringList line;
        for (int i = 0; i < row.size(); ++i)
            line.append(i == 0 ? row.at(i).leftJustified(widths[i])
                               : row.at(i).rightJustified(widths[i]));
        out += line.join(QStringLiteral("  ")) + QLatin1Char('\n');
    }
    return out;
}
