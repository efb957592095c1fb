#ifndef TRANSPORTRECORD_H
#define TRANSPORTRECORD_H

#include "kivcontrol.h"

// The transport's record of what it delivered, through the optional entry points of
// sentrecordexports.h, looked up in the library the dealers' transport objects come from (the
// one CreateExportObj() belongs to). A transport without them keeps no record.
namespace KivTransportRecord {

KivSentRecord read();
// True when no record is left.
bool erase();

} // namespace KivTransportRecord

#endif // TRANSPORTRECORD_H
