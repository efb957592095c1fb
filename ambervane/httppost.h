#ifndef HTTPPOST_H
#define HTTPPOST_H

#include <QByteArray>

#include <curl/curl.h>

namespace Ambervane {

// One synchronous POST per call, bounded by its own timeouts.
class HttpPost
{
public:
    HttpPost(int connectTimeoutMs, int timeoutMs);

    // Answers a Result code: Ok for a 2xx answer.
    int post(const QByteArray &url, const QByteArray &contentType, const QByteArray &body) const;

    // libcurl set up once for the process; false when it cannot be.
    static bool globalInit();

    // The Result code for a finished transfer and the HTTP status it received.
    static int resultCode(CURLcode code, long httpStatus);

private:
    long connectTimeoutMs;
    long timeoutMs;
};

} // namespace Ambervane

#endif // HTTPPOST_H
