#ifndef HTTPLIBEXCHANGE_H
#define HTTPLIBEXCHANGE_H

// Between cpp-httplib's requests and answers and the HTTP layer's own: a request as the
// handler reads it, its body read within the limit, the handler's answer written back, and the
// plain-text reason of each error status the layer answers itself.

#include "httprequest.h"
#include "httpresponse.h"

#include <httplib.h>

namespace HttplibExchange {

// The one line that explains an error status.
const char *reasonOf(int status);
// The status's reason as the answer's text.
void answerWithReason(httplib::Response &response);
// The connection closes after this answer.
void announceClose(httplib::Response &response);

// The request without its body: the first of repeated query parameters, header names in lower
// case, none of the headers httplib adds itself.
HttpRequest requestOf(const httplib::Request &request);
// The request's headers announce a body (chunked, or a Content-Length above 0).
bool hasBody(const httplib::Request &request);
// Reads the body through the reader into *body: Complete, TooLarge past limit bytes, Broken
// when the reading stopped otherwise (a timeout among them: the caller tells which).
HttpRequest::Body readBody(const httplib::ContentReader &reader, size_t limit, QByteArray *body);
// The handler's answer as httplib writes it; close: with "Connection: close".
void writeAnswer(const HttpResponse &answer, bool close, httplib::Response &response);

} // namespace HttplibExchange

#endif // HTTPLIBEXCHANGE_H
