#include "Terminal.h"

#include "Output.h"

#include <QByteArray>
#include <QFile>
#include <QStandardPaths>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace remotesql::cli {

namespace {
// -1: not asked yet; else whether standard output is a terminal. A pager's thread asks too.
std::atomic<int> outputIsTerminal{-1};
} // namespace

std::optional<TerminalSize> outputTerminal()
{
    int terminal = outputIsTerminal.load(std::memory_order_relaxed);
    if (terminal < 0) {
        terminal = ::isatty(STDOUT_FILENO) ? 1 : 0;
        outputIsTerminal.store(terminal, std::memory_order_relaxed);
    }
    if (terminal == 0)
        return std::nullopt;
    // Its size is asked each time: the window may have been resized since.
    winsize size = {};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0)
        return TerminalSize{80, 24};
    return TerminalSize{size.ws_col, size.ws_row};
}

void outputMoved()
{
    outputIsTerminal.store(-1, std::memory_order_relaxed);
}

namespace {
// The pager's end of a pipe, closed (and waited for) once.
class PagerPipe
{
public:
    explicit PagerPipe(const QByteArray &command) : m_file(::popen(command.constData(), "w")) { }
    ~PagerPipe() { close(); }
    // The pager's exit status as the shell gives it (127: the command was not found).
    int close()
    {
        int status = -1;
        if (m_file)
            status = ::pclose(m_file);
        m_file = nullptr;
        return status;
    }
    PagerPipe(const PagerPipe &) = delete;
    PagerPipe &operator=(const PagerPipe &) = delete;
    FILE *get() const { return m_file; }

private:
    FILE *m_file;
};

// Ctrl-C while a pager shows belongs to the pager: this process neither ends nor cancels the
// next statement with it.
class IgnoreInterrupt
{
public:
    IgnoreInterrupt()
    {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGINT, &ignore, &m_previous);
    }
    ~IgnoreInterrupt() { ::sigaction(SIGINT, &m_previous, nullptr); }
    IgnoreInterrupt(const IgnoreInterrupt &) = delete;
    IgnoreInterrupt &operator=(const IgnoreInterrupt &) = delete;

private:
    struct sigaction m_previous = {};
};

// The program a shell command starts, when it can be found: its first word, a path or a name
// on $PATH.
bool commandFound(const QByteArray &command)
{
    const QString program = QString::fromLocal8Bit(command.trimmed()).section(QLatin1Char(' '), 0, 0, QString::SectionSkipEmpty);
    if (program.contains(QLatin1Char('/')))
        return ::access(QFile::encodeName(program).constData(), X_OK) == 0;
    return !program.isEmpty() && !QStandardPaths::findExecutable(program).isEmpty();
}
} // namespace

QByteArray pagerCommand()
{
    const char *pagerVariable = std::getenv("PAGER");
    const QByteArray pager = pagerVariable ? QByteArray(pagerVariable) : QByteArray("less -S");
    return pager.trimmed().isEmpty() ? QByteArray() : pager;
}

// Ctrl-C is ignored from before the pager starts until after it has ended (members end in the
// reverse order), as showText() does: this process is not ended by a Ctrl-C meant for the
// pager, which inherits the ignoring and sets its own handling (less does).
struct Pager::Parts {
    IgnoreInterrupt interrupt;
    PagerPipe pipe;
    explicit Parts(const QByteArray &command) : pipe(command) { }
};

Pager::Pager(std::unique_ptr<Parts> parts) : m_parts(std::move(parts)) { }

Pager::~Pager() = default;

std::unique_ptr<Pager> Pager::start()
{
    const QByteArray command = pagerCommand();
    if (!outputTerminal() || command.isEmpty() || !commandFound(command))
        return nullptr;
    std::fflush(stdout);
    auto parts = std::make_unique<Parts>(command);
    if (!parts->pipe.get())
        return nullptr;
    return std::unique_ptr<Pager>(new Pager(std::move(parts)));
}

int Pager::fd() const
{
    FILE *file = m_parts->pipe.get();
    return file ? ::fileno(file) : -1;
}

int Pager::close()
{
    return m_parts->pipe.close();
}

int showText(const QString &text, bool mayPage)
{
    const QByteArray bytes = text.toUtf8();
    if (mayPage) {
        const std::optional<TerminalSize> terminal = outputTerminal();
        const QByteArray pager = pagerCommand();
        if (terminal && !pager.isEmpty() && bytes.count('\n') >= terminal->rows) {
            std::fflush(stdout);
            IgnoreInterrupt interrupt;
            PagerPipe pipe(pager);
            if (pipe.get()) {
                const int error = writeBytes(pipe.get(), bytes);
                const int status = pipe.close();
                // A pager that could not be started shows nothing: the text goes out as it is.
                if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
                    return writeBytes(stdout, bytes);
                return error == EPIPE ? 0 : error;
            }
        }
    }
    return writeBytes(stdout, bytes);
}

} // namespace remotesql::cli
