#pragma once

// The standard streams that are a terminal, given descriptions of their own.
namespace corvalen::host {

// Reopens each standard stream that is a terminal (not a pseudo-terminal's master, whose reopening
// would make a new one) through /proc/self/fd, with the same access and status flags, in place of
// the description the process was started with, which the shell and the programs after the run
// share: what the module then sets on its streams' descriptions (non-blocking, O_ASYNC, their
// owner) stays its own. Where a stream cannot be reopened (a terminal in exclusive use, one of
// another user's, no /proc), it keeps the description it has.
void ownTerminalStreams() noexcept;

}  // namespace corvalen::host
