// Standard output as a terminal: its size, and a pager for text longer than it.
#pragma once

#include <QString>

#include <optional>

namespace remotesql::cli {

struct TerminalSize {
    int columns = 0;
    int rows = 0;
};

// The size of the terminal standard output writes to; nullopt when it is no terminal.
std::optional<TerminalSize> outputTerminal();

// Writes the text to standard output; through $PAGER (default "less -S", none when $PAGER is
// set empty) when `mayPage` and standard output is a terminal the text has more lines than.
// Returns 0 or the errno of a failed write (a pager that quits early is no failure).
int showText(const QString &text, bool mayPage);

} // namespace remotesql::cli
