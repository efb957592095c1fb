#ifndef CURLHANDLES_H
#define CURLHANDLES_H

#include <QByteArray>

#include <curl/curl.h>

#include <memory>

namespace Ambervane {

// Owners of libcurl's handles, for the direct post and the sender alike: each frees its handle
// once, and none can be copied.
struct CurlEasyCleanup
{
    void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;

// A request's header list.
class CurlHeaders
{
public:
    CurlHeaders() = default;
    CurlHeaders(CurlHeaders &&) = default;
    CurlHeaders &operator=(CurlHeaders &&) = default;

    // False when libcurl could not take it; the list is then as it was.
    bool append(const QByteArray &header);
    curl_slist *get() const { return list.get(); }

private:
    struct Free
    {
        void operator()(curl_slist *list) const { curl_slist_free_all(list); }
    };
    std::unique_ptr<curl_slist, Free> list;
};

namespace CurlCallbacks {

// A write callback: appends what came to the QByteArray the data points to (at most
// HttpPost::maxAnswerBytes), or drops it when that is null. Without one libcurl would print
// the answer on stdout.
size_t keepOrDrop(char *data, size_t size, size_t count, void *kept);

} // namespace CurlCallbacks

} // namespace Ambervane

#endif // CURLHANDLES_H
