// Standard output as a terminal: its size, and a pager for text longer than it (whole, or as it
// comes).
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

namespace remotesql::cli {

struct TerminalSize {
    int columns = 0;
    int rows = 0;
};

// The size of the terminal standard output writes to; nullopt when it is no terminal. Whether
// it is one is asked once (a script asks for every statement's result), until outputMoved().
std::optional<TerminalSize> outputTerminal();
// Standard output was pointed elsewhere (dup2): whether it is a terminal is asked again.
void outputMoved();

// The pager to start: $PAGER, "less -S" when it is unset; empty when it is set empty.
QByteArray pagerCommand();

// A pager that reads a pipe, for text that is still being made (a result that comes in pages):
// written through fd(), and waited for by close(), which returns once the person has left it.
// Ctrl-C belongs to the pager while it lives: this process ignores SIGINT meanwhile.
class Pager
{
public:
    // The pager, when standard output is a terminal and pagerCommand()'s program can be found
    // (a command that cannot be started would take the text and show nothing); null otherwise.
    static std::unique_ptr<Pager> start();
    ~Pager();
    Pager(const Pager &) = delete;
    Pager &operator=(const Pager &) = delete;

    int fd() const;
    // Closes the pipe and waits for the pager to end; its exit status as the shell gives it.
    // Blocks for as long as the pager is read.
    int close();

private:
    struct Parts;
    explicit Pager(std::unique_ptr<Parts> parts);
    std::unique_ptr<Parts> m_parts;
};

// Writes the text to standard output; through $PAGER (default "less -S", none when $PAGER is
// set empty) when `mayPage` and standard output is a terminal the text has more lines than.
// Returns 0 or the errno of a failed write (a pager that quits early is no failure).
int showText(const QString &text, bool mayPage);

} // namespace remotesql::cli
