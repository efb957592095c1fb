#ifndef EXPORTOBJECTPTR_H
#define EXPORTOBJECTPTR_H

#include "exportobj.h"

#include <memory>

// A transport object handed back through DestroyExportObj() however the test ends.
struct ExportObjectDeleter
{
    void operator()(ExportObj *object) const { DestroyExportObj(object); }
};

using ExportObjectPtr = std::unique_ptr<ExportObj, ExportObjectDeleter>;

inline ExportObjectPtr createExportObject()
{
    return ExportObjectPtr(CreateExportObj());
}

#endif // EXPORTOBJECTPTR_H
