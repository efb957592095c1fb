#ifndef OPERATIONNAMES_H
#define OPERATIONNAMES_H

#include "kivnames.h"

namespace Ambervane {

// The names of the three send operations, as the journal and the outbox record them.
namespace OperationNames = KivNames;

} // namespace Ambervane

#endif // OPERATIONNAMES_H
