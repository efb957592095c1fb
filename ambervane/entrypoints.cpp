/*
 * Creates and destroys the transport object for a caller, and lets it visit or erase the record of
 * sent payloads. Settings are read from the environment at each call that needs them, so visiting
 * and erasing work without an object.
 */
#include "exportobj.h"
#include "sentrecordexports.h"

#include "sentrecordbook.h"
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

// Returns the number of payloads read, also for a null visitor, which makes that a plain count; -1
// when no record is kept or something throws.
int AmbervaneVisitSent(AmbervaneSentVisitor visitor, void *context)
{
    try {
        // The record of this application, as an object made now would keep it.
        const Ambervane::SentRecord::Settings settings =
            Ambervane::TransportSettings::fromEnvironment().sentRecord;
        if (!settings.keeps())
            return -1;
        const QVector<Ambervane::SentRecord::Payload> payloads =
            Ambervane::SentRecordBook::read(settings);
        if (visitor) {
            for (const Ambervane::SentRecord::Payload &payload : payloads) {
                // The strings are temporaries that end with this statement, so a visitor must copy
                // what it wants to keep.
                visitor(context, payload.sentAt.toString(Qt::ISODateWithMs).toUtf8().constData(),
                        payload.operation.toUtf8().constData(),
                        payload.destination.toUtf8().constData(),
                        payload.body.toUtf8().constData());
            }
        }
        return int(payloads.size());
    } catch (...) {
        return -1;
    }
}

// 0 when erased, 1 when erasing failed or threw, -1 when the settings name no path. Unlike the
// visit, this does not ask keeps().
int AmbervaneEraseSent()
{
    try {
        const Ambervane::SentRecord::Settings settings =
            Ambervane::TransportSettings::fromEnvironment().sentRecord;
        if (settings.path.isEmpty())
            return -1;
        return Ambervane::SentRecordBook::erase(settings) ? 0 : 1;
    } catch (...) {
        return 1;
    }
}
