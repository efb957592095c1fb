#ifndef HTTPHANDLER_H
#define HTTPHANDLER_H

// What serves the requests an HttpServer reads: called on the server's threads, several at
// once.

#include "httprequest.h"
#include "httpresponse.h"

class HttpHandler
{
public:
    virtual ~HttpHandler() = default;
    virtual HttpResponse handle(const HttpRequest &request) = 0;
};

#endif // HTTPHANDLER_H
