#ifndef COUNTED_H
#define COUNTED_H

#include <QString>

// How kivhost says a number of things: "1 record", "3 records", "0 entries".
namespace Counted {

QString records(qint64 count);
QString entries(qint64 count);
// "1 request", "2 requests": what the transport's servers accepted.
QString requests(qint64 count);

} // namespace Counted

#endif // COUNTED_H
