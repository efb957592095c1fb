#ifndef JOURNALFORMAT_H
#define JOURNALFORMAT_H

#include "kivinterface.h"

#include <QByteArray>
#include <QList>
#include <QString>

// How kivhost shows what the transport journalled.
namespace JournalFormat {

// "icon", "install" or "update" for the entry kinds init() returns.
QString entryName(KivEntryKind kind);

// The "operation" of a journal line; empty when the line is no journal record.
QString operation(const QByteArray &line);

// A journal line made readable, every line of it indented by two spaces: the fields of a GA3
// event, the query of a GA4 hit, the JSON document of a report pretty-printed, or the
// line as it is when it cannot be read.
QString record(const QByteArray &line);

// How many of the lines record a send: all but the answers of a validation server, which the
// transport journals as they come.
int sendCount(const QList<QByteArray> &lines);

// The lines of one report as kivhost prints them: GA3 event, GA4 hit, JSON document, anything
// else, each group in journal order.
QList<QByteArray> inReportOrder(const QList<QByteArray> &lines);

} // namespace JournalFormat

#endif // JOURNALFORMAT_H
