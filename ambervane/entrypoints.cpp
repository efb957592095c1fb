#include "exportobj.h"

#include "transportobject.h"
#include "transportsettings.h"

#include <new>

ExportObj *CreateExportObj()
{
    // Nothing may escape into the caller; it copes with no object.
    try {
        return new Ambervane::TransportObject(Ambervane::TransportSettings::fromEnvironment());
    } catch (...) {
        return nullptr;
    }
}

void DestroyExportObj(ExportObj *object)
{
    // Only objects made by CreateExportObj() come back here.
    delete static_cast<Ambervane::TransportObject *>(object);
}
