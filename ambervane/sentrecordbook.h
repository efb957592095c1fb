#ifndef SENTRECORDBOOK_H
#define SENTRECORDBOOK_H

#include "sentrecord.h"

#include <QByteArray>
#include <QVector>

namespace Ambervane {

// The process's records of what was delivered, one SentRecord per file, shared by the sender
// threads and the sends that post at once: each call takes the book's lock for one record.
// Kept for the whole process, never destroyed: a sender may still deliver while static
// destructors run.
class SentRecordBook
{
public:
    // Notes a request its server accepted (as posted: an API secret in its URL is taken out).
    // Nothing when the settings keep no record; a record that cannot be written is said once a
    // process in ambervane.delivery, and the delivery goes on.
    static void note(const SentRecord::Settings &settings, const QByteArray &operation,
                     const QByteArray &url, const QByteArray &body);
    // What the record holds now, newest first.
    static QVector<SentRecord::Payload> read(const SentRecord::Settings &settings);
    // Removes the record. True when none is left.
    static bool erase(const SentRecord::Settings &settings);
};

} // namespace Ambervane

#endif // SENTRECORDBOOK_H
