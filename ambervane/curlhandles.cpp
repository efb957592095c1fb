// libcurl's handles owned once, and the write callback every request uses.
#include "curlhandles.h"

#include "httppost.h"

namespace Ambervane {

bool CurlHeaders::append(const QByteArray &header)
{
    curl_slist *longer = curl_slist_append(list.get(), header.constData());
    if (!longer)
        return false;
    // curl_slist_append returns the list it was given, now one longer (or a new one).
    list.release();
    list.reset(longer);
    return true;
}

namespace CurlCallbacks {

size_t keepOrDrop(char *data, size_t size, size_t count, void *kept)
{
    if (kept)
        HttpPost::keep(static_cast<QByteArray *>(kept), data, size * count);
    return size * count;
}

} // namespace CurlCallbacks

} // namespace Ambervane
