// Exit statuses of the command-line program, for scripts.
#pragma once

namespace remotesql::cli {

enum ExitStatus {
    Done = 0,
    LocalFailure = 1,  // time-out, network, size, a write that failed
    BadUsage = 2,
    RemoteMessage = 3, // the far end answered with a text other than rows affected
    Interrupted = 130,
    OutputClosed = 141, // the reader of standard output went away
};

} // namespace remotesql::cli
