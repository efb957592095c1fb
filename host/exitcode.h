#ifndef EXITCODE_H
#define EXITCODE_H

// What kivhost's exit status says, the same for every command (see docs/host.md and --help).
namespace ExitCode {

constexpr int ok = 0;
// kivhost could not do its part: the plugin did not load, reports were still in the plugin
// after --timeout, a flush action did not finish, the outbox cannot be used or read, the
// settings do not allow validate, or a validation answer had messages.
constexpr int failed = 1;
// A command line kivhost cannot run (one line on stderr).
constexpr int badArguments = 2;
// The transport did not deliver: the server rejected entries, or entries still wait when
// kivhost stops waiting (the reason on one line on stderr).
constexpr int notDelivered = 3;

} // namespace ExitCode

#endif // EXITCODE_H
