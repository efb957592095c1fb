#ifndef RESULTCODE_H
#define RESULTCODE_H

namespace Ambervane {

// What every send answers. Callers rely on the numbers, which README.md lists.
enum Result : int {
    Ok = 0,
    InvalidArgument = 1, // a null argument
    JournalFailed = 2, // the journal line was not completely written, or the file was refused
    ConnectFailed = 3, // connection refused, host or proxy not resolvable
    TimedOut = 4, // the connect or the total timeout ran out
    HttpError = 5, // the server answered with a status other than 2xx
    TransferFailed = 6, // any other transfer error
    NoClientId = 7, // the client id could neither be read nor stored, or its file was refused
    Unsupported = 8, // a reserved operation
    EntryTooLarge = 9, // the request is larger than the outbox takes; nothing was stored or sent
    NoApiSecret = 10, // a Measurement Protocol URL without an API secret; nothing stored or sent
    EventTooLarge = 11, // the event is larger than a Measurement Protocol request may be
};

} // namespace Ambervane

#endif // RESULTCODE_H
