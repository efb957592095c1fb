#ifndef TRANSPORTOBJECT_H
#define TRANSPORTOBJECT_H

#include "deliveryhub.h"
#include "exportobj.h"
#include "ga4session.h"
#include "httppost.h"
#include "journal.h"
#include "transportsettings.h"

#include <QByteArray>
#include <QMutex>

namespace Ambervane {

// What CreateExportObj() hands out: each operation is journalled, or, when the environment
// named a URL for it when the object was created, stored in the outbox for the sender to POST
// (posted at once when the outbox cannot take it). A GA4 URL of the Measurement Protocol
// ("/mp/collect") gets GA4 events as JSON, in sessions of this installation.
class TransportObject final : public ExportObj
{
public:
    // The GA4 session is kept beside the client id.
    explicit TransportObject(const TransportSettings &settings);
    // With a session of the caller's: one that lives in memory only, or runs on a clock.
    TransportObject(const TransportSettings &settings, const Ga4Session &session);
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
    int sendMeasurement(const QByteArray &query);
    // Stores url (never with a secret) for the sender; posts to postUrl when the outbox cannot
    // take it. An empty postUrl is url.
    int deliver(const char *operation, const QByteArray &url, const QByteArray &contentType,
                const QByteArray &body, const QByteArray &postUrl = QByteArray());
    QByteArray clientId();

    const TransportSettings settings;
    const Journal journal;
    const HttpPost http;
    // Null when every operation journals, or when no outbox location is known.
    DeliveryHub *const hub;
    // The outbox every application shared before, while it is there: its entries go out too.
    DeliveryHub *const legacyHub;
    // The GA4 URL is one of the Measurement Protocol: read once, not at every send.
    const bool measurementProtocol;

    QMutex idLock;
    QByteArray id;
    Ga4Session session;
};

} // namespace Ambervane

#endif // TRANSPORTOBJECT_H
