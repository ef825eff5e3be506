// The interactive shell of `remotesql exec HOST` on a terminal: a prompt with line editing
// and a history of whole statements kept across runs, statements that may span lines and end
// with ';', and a few backslash commands (\d, \dt, \i, \o, \e, \x, \timing, \q, \?). Ctrl-C
// at the prompt drops the line being typed; while a statement runs it ends the wait for it,
// and the shell goes on.
#pragma once

#include <QString>

namespace remotesql::cli {

class StatementRunner;

// Where the history is kept: $XDG_STATE_HOME/remotesql/history, else
// ~/.local/state/remotesql/history.
QString historyPath();

// Runs the shell until \q, end of input (Ctrl-D), SIGTERM or SIGHUP; returns the exit status
// (0, or 130 for a signal that ended it). The shell takes SIGINT, SIGTERM and SIGHUP itself
// while it runs.
int runShell(const QString &host, StatementRunner &runner);

} // namespace remotesql::cli
