#ifndef DIRECTPOSTGATE_H
#define DIRECTPOSTGATE_H

#include "resultcode.h"

#include <QByteArray>

#include <chrono>

namespace Ambervane {

// Keeps a caller's thread from waiting out the same dead server again and again: after a
// direct post to a URL found no server or no answer in time, the posts to that URL in the next
// SendBudget::quietAfterFailureMs answer the same at once. One gate for the process.
class DirectPostGate
{
public:
    using Clock = std::chrono::steady_clock;

    // The result a post to the URL gets without being made, or Ok when it may be made.
    static Result shut(const QByteArray &url, Clock::time_point now = Clock::now());
    // What a post to the URL answered.
    static void note(const QByteArray &url, Result result, Clock::time_point now = Clock::now());
    // Opens every URL again, for the tests.
    static void reset();
};

} // namespace Ambervane

#endif // DIRECTPOSTGATE_H
