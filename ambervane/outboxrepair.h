#ifndef OUTBOXREPAIR_H
#define OUTBOXREPAIR_H

#include "outboxentry.h"

#include <QString>
#include <QVector>

#include <sys/types.h>

struct sqlite3;

namespace Ambervane {

// A damaged outbox set aside: moved under another name while no connection of this process
// opens the file, and a fresh one made in its place with what SQLite can still read of the
// old one's entries.
class OutboxRepair
{
public:
    // See Outbox::replaceDamaged().
    static QString replace(const QString &path, ino_t identity, int *salvaged);
    // Moves the damaged outbox at path aside unless the file there is no longer the one of that
    // identity (another process did it meanwhile). The name it was moved to, or empty.
    static QString setAside(const QString &path, ino_t identity);
    // The entries of a damaged outbox that SQLite can still read, newest first until it cannot,
    // within the default bounds; returned oldest first.
    static QVector<OutboxEntry> salvage(const QString &damagedPath);

private:
    // Leaves out the entries whose id the outbox of db holds already.
    static void leaveOutHeld(sqlite3 *db, QVector<OutboxEntry> *entries);
};

} // namespace Ambervane

#endif // OUTBOXREPAIR_H
