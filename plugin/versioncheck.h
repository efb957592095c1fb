#ifndef VERSIONCHECK_H
#define VERSIONCHECK_H

#include "kivinterface.h"

#include <QString>

namespace KivVersion {

// Compares two dotted versions on their first four parts, each read as a base-10 int (a
// missing, empty or non-numeric part counts as 0). Returns -1, 0 or 1 as current is lower,
// equal or higher.
int compare(const QString &current, const QString &stored);

// The entry kind of a start: install when no version is stored, update when the current
// version is higher than the stored one, else an ordinary start (icon).
KivEntryKind entryKind(const QString &stored, const QString &current);

} // namespace KivVersion

#endif // VERSIONCHECK_H
