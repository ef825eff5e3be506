// Reads a script (a file, or standard input) whole, to its end, before anything of it is cut
// into statements or sent: a pipe delivers what its writer has written so far, in pieces of
// any size and with pauses, so one read() is never "the text". A statement that is only the
// beginning of what was meant (an update whose `where` had not arrived yet) must never run.
#pragma once

#include "Result.h"

#include <QByteArray>
#include <QString>

namespace remotesql::cli {

// Most a script may hold: it is read whole before its first statement runs.
inline constexpr qint64 MaxScriptBytes = 64 * 1024 * 1024;

// Everything readable from `fd` until end of file (a read interrupted by a signal is resumed).
// Fails with a text when the descriptor cannot be read, or when it holds more than `limit`
// bytes (nothing is returned then: a script cut short is no script).
Result<QByteArray> readToEnd(int fd, qint64 limit = MaxScriptBytes);

// The script named `name`: "-" is standard input, anything else a file opened for reading.
// The error text names what could not be read.
Result<QByteArray> readScript(const QString &name, qint64 limit = MaxScriptBytes);

} // namespace remotesql::cli
