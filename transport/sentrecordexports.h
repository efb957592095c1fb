#ifndef SENTRECORDEXPORTS_H
#define SENTRECORDEXPORTS_H

// Entry points a transport library may export beside CreateExportObj() and DestroyExportObj():
// its record of what it delivered, for the user to see. They are optional: the plugin looks
// them up at run time in the library its transport objects come from, by these names, so a
// transport without them still loads and only keeps no record.
//
// Every string is NUL-terminated UTF-8, owned by the library and valid only during the call.

#include "exportobj.h"

extern "C" {

// One request a server accepted: when (ISO 8601 in UTC with milliseconds), the operation
// (sendGa3Event, sendGa4Hit, sendReportJson), where it went (the URL without an API secret or
// a password) and its body.
typedef void (*AmbervaneSentVisitor)(void *context, const char *sentAt, const char *operation,
                                     const char *destination, const char *body);

// Hands each entry of the record to the visitor, newest first, on the calling thread. Answers
// how many, or -1 when the library keeps no record (turned off, or no place for one).
typedef int (*AmbervaneVisitSentFunction)(AmbervaneSentVisitor visitor, void *context);
AMBERVANE_EXPORT int AmbervaneVisitSent(AmbervaneSentVisitor visitor, void *context);

// Removes the record: 0 when none is left, -1 when the library keeps none, 1 when it could not
// be removed.
typedef int (*AmbervaneEraseSentFunction)();
AMBERVANE_EXPORT int AmbervaneEraseSent();
}

inline constexpr char AmbervaneVisitSentName[] = "AmbervaneVisitSent";
inline constexpr char AmbervaneEraseSentName[] = "AmbervaneEraseSent";

#endif // SENTRECORDEXPORTS_H
