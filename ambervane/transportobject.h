#ifndef TRANSPORTOBJECT_H
#define TRANSPORTOBJECT_H

#include "exportobj.h"
#include "httppost.h"
#include "journal.h"
#include "transportsettings.h"

#include <QByteArray>
#include <QMutex>

namespace Ambervane {

// What CreateExportObj() hands out: each operation is journalled, or POSTed when the
// environment named a URL for it when the object was created.
class TransportObject final : public ExportObj
{
public:
    explicit TransportObject(const TransportSettings &settings);
    ~TransportObject() = default;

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
    QByteArray clientId();

    const TransportSettings settings;
    const Journal journal;
    const HttpPost http;

    QMutex idLock;
    QByteArray id;
};

} // namespace Ambervane

#endif // TRANSPORTOBJECT_H
