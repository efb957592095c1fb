#ifndef TRANSPORTOBJECT_H
#define TRANSPORTOBJECT_H

#include "deliveryhub.h"
#include "exportobj.h"
#include "httppost.h"
#include "journal.h"
#include "transportsettings.h"

#include <QByteArray>
#include <QMutex>

namespace Ambervane {

// What CreateExportObj() hands out: each operation is journalled, or, when the environment
// named a URL for it when the object was created, stored in the outbox for the sender to POST
// (posted at once when the outbox cannot take it).
class TransportObject final : public ExportObj
{
public:
    explicit TransportObject(const TransportSettings &settings);
    ~TransportObject();

    TransportObject(const TransportObject &) = delete;
    TransportObject &operator=(const TransportObject &) = delete;

    int reserved0() override;
    int reserved1() override;
    int reserved2() override;
    int reserved3() override;
    int reserved4() override;
    int reserved5() override;
    int reserved6() override;
    int reserved7() override;
    int reserved8() override;
    int reserved9() override;

    int sendGa3Event(const char *trackingId, const char *productName, const char *productVersion,
                     const char *category, const char *action, const char *label,
                     const char *dimension) override;
    int sendReportJson(const char *json) override;
    int sendGa4Hit(const char *query) override;

private:
    int record(const QString &operation, const Journal::Fields &fields) const;
    int deliver(const char *operation, const QByteArray &url, const QByteArray &contentType,
                const QByteArray &body);
    QByteArray clientId();

    const TransportSettings settings;
    const Journal journal;
    const HttpPost http;
    // Null when every operation journals, or when no outbox location is known.
    DeliveryHub *const hub;

    QMutex idLock;
    QByteArray id;
};

} // namespace Ambervane

#endif // TRANSPORTOBJECT_H
