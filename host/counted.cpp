/*
 * Picks singular or plural by comparing the count with exactly 1, so 0 and negative counts take
 * the plural, as in "0 records".
 */
#include "counted.h"

namespace Counted {

QString records(qint64 count)
{
    return count == 1 ? QStringLiteral("1 record") : QStringLiteral("%1 records").arg(count);
}

QString entries(qint64 count)
{
    return count == 1 ? QStringLiteral("1 entry") : QStringLiteral("%1 entries").arg(count);
}

QString requests(qint64 count)
{
    return count == 1 ? QStringLiteral("1 request") : QStringLiteral("%1 requests").arg(count);
}

} // namespace Counted
