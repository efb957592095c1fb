#ifndef JOURNALFIELDS_H
#define JOURNALFIELDS_H

// The names of the fields of a journal line, as the transport writes them and kivhost and the
// collector read them. Only names: what a line is stands in journal.h.

namespace Ambervane {
namespace JournalFields {

// Every line.
inline constexpr char time[] = "time";
inline constexpr char operation[] = "operation";

// A GA3 event: its strings, in the order of sendGa3Event()'s parameters.
inline constexpr char trackingId[] = "trackingId";
inline constexpr char productName[] = "productName";
inline constexpr char productVersion[] = "productVersion";
inline constexpr char category[] = "category";
inline constexpr char action[] = "action";
inline constexpr char label[] = "label";
inline constexpr char dimension[] = "dimension";
inline constexpr const char *ga3Event[] = {trackingId, productName, productVersion, category,
                                           action,     label,       dimension};

// A GA4 hit, a report.
inline constexpr char query[] = "query";
inline constexpr char json[] = "json";

// The answer of a Measurement Protocol validation server.
inline constexpr char url[] = "url";
inline constexpr char status[] = "status";
inline constexpr char events[] = "events";
inline constexpr char validationMessages[] = "validationMessages";
inline constexpr char error[] = "error";

} // namespace JournalFields
} // namespace Ambervane

#endif // JOURNALFIELDS_H
