/*
 * Splits versions at the dots and compares the parts from the left, the first difference deciding;
 * entryKind() builds on that result.
 */
#include "versioncheck.h"

#include <QStringList>

namespace {

constexpr int comparedParts = 4;

QStringList versionParts(const QString &version)
{
    QStringList parts = version.split(QLatin1Char('.'), Qt::KeepEmptyParts, Qt::CaseSensitive);
    // Padding keeps at(i) in range for short versions: "2.1" becomes 2, 1, 0, 0.
    while (parts.size() < comparedParts)
        parts.append(QStringLiteral("0"));
    return parts;
}

} // namespace

namespace KivVersion {

int compare(const QString &current, const QString &stored)
{
    const QStringList currentParts = versionParts(current);
    const QStringList storedParts = versionParts(stored);
    for (int i = 0; i < comparedParts; ++i) {
        // Compared as numbers, 1.10 is above 1.9 because 10 > 9; as text it would be below.
        const int a = currentParts.at(i).toInt(nullptr, 10);
        const int b = storedParts.at(i).toInt(nullptr, 10);
        if (a != b)
            return a > b ? 1 : -1;
    }
    return 0;
}

KivEntryKind entryKind(const QString &stored, const QString &current)
{
    if (stored.isEmpty())
        return KivEntryInstall;
    return compare(current, stored) > 0 ? KivEntryUpdate : KivEntryIcon;
}

} // namespace KivVersion
