#ifndef HTTPPOST_H
#define HTTPPOST_H

#include "resultcode.h"

#include <QByteArray>

#include <curl/curl.h>

namespace Ambervane {

// One synchronous POST per call, bounded by its own timeouts.
class HttpPost
{
public:
    // What came back, for callers that need more than the Result code.
    struct Answer
    {
        CURLcode code = CURLE_FAILED_INIT; // of the transfer
        long status = 0; // the HTTP status, when code is CURLE_OK
        QByteArray body; // only when asked for, at most maxAnswerBytes
    };

    // The most of an answer's body that is kept; the rest is read and dropped.
    static constexpr int maxAnswerBytes = 256 * 1024;

    HttpPost(int connectTimeoutMs, int timeoutMs);

    // Answers a Result code: Ok for a 2xx answer. Every request carries UserAgent::text().
    Result post(const QByteArray &url, const QByteArray &contentType, const QByteArray &body,
                Answer *answer = nullptr, bool keepBody = false) const;

    // libcurl set up once for the process; false when it cannot be.
    static bool globalInit();

    // The Result code for a finished transfer and the HTTP status it received.
    static Result resultCode(CURLcode code, long httpStatus);

    // Sets what every POST of the transport is made with, on a fresh or a kept handle: the URL,
    // http and https only, no signals, nothing printed, both timeouts, UserAgent::text().
    // False when libcurl refused one of them.
    static bool setCommonOptions(CURL *handle, const QByteArray &url, long connectTimeoutMs,
                                 long timeoutMs);

    // Appends what a write callback got to an answer's body, up to maxAnswerBytes.
    static void keep(QByteArray *body, const char *data, size_t size);

private:
    long connectTimeoutMs;
    long timeoutMs;
};

} // namespace Ambervane

#endif // HTTPPOST_H
