#ifndef EXPORTOBJPTR_H
#define EXPORTOBJPTR_H

// The one owner of a transport object: it goes back to the library through DestroyExportObj()
// when its owner goes, and never when the library gave none.

#include "exportobj.h"

#include <memory>

struct ExportObjDeleter
{
    void operator()(ExportObj *object) const { DestroyExportObj(object); }
};

using ExportObjPtr = std::unique_ptr<ExportObj, ExportObjDeleter>;

// A new object of the library; null when it gives none.
inline ExportObjPtr createExportObj()
{
    return ExportObjPtr(CreateExportObj());
}

#endif // EXPORTOBJPTR_H
