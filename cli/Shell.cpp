#include "Shell.h"

#include "CollectedTransaction.h"
#include "Describer.h"
#include "ExitStatus.h"
#include "Output.h"
#include "ScriptInput.h"
#include "StatementRunner.h"

#include "Aliases.h"
#include "FileDescriptor.h"
#include "SqlCompletion.h"
#include "SqlText.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QObject>
#include <QSocketNotifier>
#include <QTemporaryFile>

#include <histedit.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace remotesql::cli {

namespace {
// Entries the history keeps, in memory and in its file.
constexpr int HistorySize = 1000;
// Most a statement typed at the prompt may grow to before it is dropped.
constexpr qsizetype MaxStatementChars = 1024 * 1024;

// Signals that arrive while the shell waits at its prompt: their number, written to a pipe
// that the line reader watches beside the terminal.
int g_promptSignalWrite = -1;
extern "C" void onPromptSignal(int signal)
{
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t n = ::write(g_promptSignalWrite, &byte, 1);
}

// While it lives, SIGINT, SIGTERM and SIGHUP go to the shell's pipe instead of the program's
// signal watcher, for the whole shell: the line reader watches the pipe at the prompt, a
// socket notifier while a statement runs. One handler throughout leaves no moment in which a
// Ctrl-C could reach the wrong one.
class PromptSignals
{
public:
    explicit PromptSignals(int writeEnd)
    {
        g_promptSignalWrite = writeEnd;
        struct sigaction sa = {};
        sa.sa_handler = onPromptSignal;
        sigemptyset(&sa.sa_mask);
        for (int i = 0; i < 3; ++i)
            ::sigaction(Signals[i], &sa, &m_previous[i]);
    }
    ~PromptSignals()
    {
        for (int i = 0; i < 3; ++i)
            ::sigaction(Signals[i], &m_previous[i], nullptr);
    }
    PromptSignals(const PromptSignals &) = delete;
    PromptSignals &operator=(const PromptSignals &) = delete;

private:
    static constexpr int Signals[3] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction m_previous[3] = {};
};

struct ShellState {
    QString host;
    bool continuation = false;
    bool transaction = false; // statements are being collected for one transaction
    QByteArray prompt;
    FileDescriptor signalRead, signalWrite;
    int lastSignal = 0; // a signal that ended the line being read
    // While the editor waits for a key: the event loop that runs meanwhile (the channel goes on
    // serving its machine from it), ended by a key or a signal.
    QEventLoop *waiting = nullptr;
    FILE *terminal = nullptr;            // where the editor writes
    std::function<QStringList()> names;  // the catalogue's names, for completion
};

ShellState *stateOf(EditLine *el)
{
    void *data = nullptr;
    el_get(el, EL_CLIENTDATA, &data);
    return static_cast<ShellState *>(data);
}

char *prompt(EditLine *el)
{
    ShellState *state = stateOf(el);
    state->prompt = (state->host + (state->transaction ? QStringLiteral("*") : QString())
                     + (state->continuation ? QStringLiteral("-> ") : QStringLiteral("=> ")))
                            .toUtf8();
    return state->prompt.data();
}

// Reads one character for the line editor, from the terminal or, when a signal comes first,
// nothing (-1: the line ends unfinished). UTF-8 is decoded here so that the editor's wide
// characters do not depend on the C library's locale.
int readCharacter(EditLine *el, wchar_t *out)
{
    ShellState *state = stateOf(el);
    char32_t code = 0;
    int needed = 0;
    for (;;) {
        if (state->lastSignal != 0)
            return -1;
        // A person may take their time: meanwhile the event loop runs, so that a shell that
        // holds its machine's port goes on relaying the answers of the machine's other
        // processes. The signal pipe's own notifier ends the wait for a signal.
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (::poll(&input, 1, 0) == 0) {
            QEventLoop loop;
            QSocketNotifier key(STDIN_FILENO, QSocketNotifier::Read);
            QObject::connect(&key, &QSocketNotifier::activated, &loop, &QEventLoop::quit);
            state->waiting = &loop;
            loop.exec();
            state->waiting = nullptr;
            continue;
        }
        if (!(input.revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        unsigned char byte = 0;
        const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0 ? 0 : -1;
        if (needed == 0) {
            if (byte < 0x80) {
                *out = wchar_t(byte);
                return 1;
            }
            needed = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : byte >= 0xC0 ? 1 : 0;
            if (needed == 0) {
                *out = wchar_t(0xFFFD);
                return 1;
            }
            code = byte & (0x3F >> needed);
            continue;
        }
        code = (code << 6) | (byte & 0x3F);
        if (--needed == 0) {
            *out = wchar_t(code);
            return 1;
        }
    }
}

// The shell's backslash commands, for completion.
const QStringList ShellCommands{QStringLiteral("\\d"), QStringLiteral("\\dt"), QStringLiteral("\\e"),
                                QStringLiteral("\\i"), QStringLiteral("\\o"), QStringLiteral("\\q"),
                                QStringLiteral("\\timing"), QStringLiteral("\\x"), QStringLiteral("\\?")};
// Most candidates listed under the line; past it, only their number.
constexpr qsizetype MaxListedCandidates = 100;

// Tab: completes the word before the cursor as far as its candidates agree, or lists them.
unsigned char completeAtCursor(EditLine *el, int)
{
    ShellState *state = stateOf(el);
    const LineInfo *line = el_line(el);
    const QString before = QString::fromUtf8(line->buffer, int(line->cursor - line->buffer));
    const Completion c = completeWord(before, state->names ? state->names() : QStringList(), ShellCommands);
    if (c.candidates.isEmpty())
        return CC_REFRESH_BEEP;
    QString add = c.common.mid(before.size() - c.wordStart);
    if (c.candidates.size() == 1)
        add += QLatin1Char(' ');
    if (!add.isEmpty())
        return el_insertstr(el, add.toUtf8().constData()) == 0 ? CC_REFRESH : CC_ERROR;
    writeText(state->terminal, c.candidates.size() <= MaxListedCandidates
                                       ? QLatin1Char('\n') + c.candidates.join(QLatin1String("  ")) + QLatin1Char('\n')
                                       : QStringLiteral("\n%1 possibilities\n").arg(c.candidates.size()));
    return CC_REDISPLAY;
}

// RAII for the editor and its history.
struct Editor {
    EditLine *el = nullptr;
    History *history = nullptr;
    ~Editor()
    {
        if (el)
            el_end(el);
        if (history)
            history_end(history);
    }
};

// The terminal the shell talks on, kept apart from standard output, which \o may send to a
// file: the prompt, what is typed and the shell's own messages stay on the terminal.
struct ShellTerminal {
    FILE *stream = nullptr;
    int savedOutput = -1; // standard output as it was, while \o sends it to a file

    bool open()
    {
        const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (fd < 0)
            return false;
        stream = ::fdopen(fd, "w");
        if (!stream)
            ::close(fd);
        return stream != nullptr;
    }
    ~ShellTerminal()
    {
        sendOutputTo(QString());
        if (stream)
            std::fclose(stream);
    }
    ShellTerminal() = default;
    ShellTerminal(const ShellTerminal &) = delete;
    ShellTerminal &operator=(const ShellTerminal &) = delete;

    // \o FILE: standard output goes to FILE (made, or emptied) from now on; \o alone: back to
    // where it went before. Returns the error text, or nothing.
    QString sendOutputTo(const QString &file)
    {
        std::fflush(stdout);
        if (file.isEmpty()) {
            if (savedOutput >= 0) {
                ::dup2(savedOutput, STDOUT_FILENO);
                ::close(savedOutput);
                savedOutput = -1;
                outputMoved();
            }
            return {};
        }
        const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0)
            return QStringLiteral("Cannot write %1: %2").arg(file, QString::fromLocal8Bit(std::strerror(errno)));
        if (savedOutput < 0)
            savedOutput = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
        outputMoved();
        return {};
    }
};

// Most a statement written in the editor may hold when read back.
constexpr qint64 MaxEditedBytes = 1024 * 1024;

// \e: `text` in $VISUAL or $EDITOR (default vi) on the terminal, in a file of the user's own;
// what the editor left, or nothing when it failed (said on standard error). The event loop
// runs meanwhile: the channel goes on serving the machine.
std::optional<QString> editText(const QString &text)
{
    QTemporaryFile file(QDir::tempPath() + QStringLiteral("/remotesql-XXXXXX.sql"));
    if (!file.open() || file.write(text.toUtf8() + (text.isEmpty() ? "" : "\n")) < 0 || !file.flush()) {
        writeText(stderr, QStringLiteral("Cannot make a file to edit: %1\n").arg(file.errorString()));
        return std::nullopt;
    }
    QByteArray editor = qgetenv("VISUAL");
    if (editor.trimmed().isEmpty())
        editor = qgetenv("EDITOR");
    if (editor.trimmed().isEmpty())
        editor = "vi";
    QByteArray path = QFile::encodeName(file.fileName());
    path.replace('\'', "'\\''");
    // The editor talks to the terminal even while \o sends results to a file.
    const QByteArray command = editor + " '" + path + "' </dev/tty >/dev/tty";
    const int status = runWhileServing([&command] { return std::system(command.constData()); });
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        writeText(stderr, QStringLiteral("The editor (%1) did not end well; nothing runs.\n").arg(QString::fromLocal8Bit(editor)));
        return std::nullopt;
    }
    const Result<QByteArray> edited = readScript(file.fileName(), MaxEditedBytes);
    if (!edited) {
        writeText(stderr, edited.errorString() + QLatin1Char('\n'));
        return std::nullopt;
    }
    QString result = QString::fromUtf8(edited.value());
    while (result.endsWith(QLatin1Char('\n')))
        result.chop(1);
    return result;
}

const QString HelpText = QStringLiteral(
        "Statements end with ';' and may span lines. Each is its own transaction, except\n"
        "between begin; and commit;: those are collected (the prompt shows *) and sent at\n"
        "commit as one transaction, all or nothing; rollback; drops them.\n"
        "  \\d          tables and views\n"
        "  \\dt         tables\n"
        "  \\d NAME     the columns of NAME (or SCHEMA.NAME, \"Quoted\"), its indexes and foreign keys\n"
        "  \\i FILE     run the statements of FILE (stops at the first that fails)\n"
        "  \\o FILE     send results to FILE from now on; \\o alone: back to the terminal\n"
        "  \\e          edit the statement being typed, or the last one, in $VISUAL or $EDITOR;\n"
        "              it runs when the editor ends and it ends with ';'\n"
        "  \\x          expanded display on/off (automatic when a row is wider than the terminal)\n"
        "  \\timing     the round-trip time of each statement on/off\n"
        "  \\q          quit (also Ctrl-D)\n"
        "  \\? or help  this help\n"
        "Ctrl-C drops the line being typed, or stops waiting for a running statement.\n");
} // namespace

QString historyPath()
{
    return xdgFolder("XDG_STATE_HOME", ".local/state") + QStringLiteral("/remotesql/history");
}

int runShell(const QString &host, StatementRunner &runner)
{
    ShellState state;
    state.host = host;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        writeText(stderr, QStringLiteral("remotesql: cannot make a pipe for the prompt\n"));
        return LocalFailure;
    }
    state.signalRead = FileDescriptor(fds[0]);
    state.signalWrite = FileDescriptor(fds[1]);

    // While a statement runs, Ctrl-C ends its wait; SIGTERM and SIGHUP also end the shell.
    PromptSignals shellSignals(state.signalWrite.get());
    int endingSignal = 0;
    QSocketNotifier signalNotifier(state.signalRead.get(), QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, qApp, [&] {
        for (unsigned char sig = 0; ::read(state.signalRead.get(), &sig, 1) == 1;) {
            if (state.waiting) {
                // At the prompt: the line being read ends (dropped for Ctrl-C).
                if (state.lastSignal == 0 || sig != SIGINT)
                    state.lastSignal = sig;
                state.waiting->quit();
                continue;
            }
            if (sig != SIGINT)
                endingSignal = sig;
            runner.interrupt();
        }
    });

    // The terminal keeps its own stream: \o sends results elsewhere, never the prompt, what is
    // typed, or the shell's own messages.
    ShellTerminal terminal; // before the editor, which writes to it until it ends
    if (!terminal.open()) {
        writeText(stderr, QStringLiteral("remotesql: cannot keep the terminal apart from the output\n"));
        return LocalFailure;
    }
    Editor editor;
    editor.history = history_init();
    HistEvent event;
    history(editor.history, &event, H_SETSIZE, HistorySize);
    history(editor.history, &event, H_SETUNIQUE, 1);
    const QString path = historyPath();
    // Statements may hold what others should not read: the folder and the file (libedit
    // writes it 0600) are the user's alone.
    const QString folder = QFileInfo(path).absolutePath();
    if (!QFileInfo::exists(folder) && QDir().mkpath(folder))
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QByteArray pathBytes = QFile::encodeName(path);
    history(editor.history, &event, H_LOAD, pathBytes.constData());

    editor.el = el_init("remotesql", stdin, terminal.stream, stderr);
    el_set(editor.el, EL_CLIENTDATA, &state);
    el_set(editor.el, EL_EDITOR, "emacs");
    el_set(editor.el, EL_PROMPT, prompt);
    el_set(editor.el, EL_HIST, history, editor.history);
    el_set(editor.el, EL_GETCFN, readCharacter);
    el_set(editor.el, EL_ADDFN, "remotesql-complete", "Complete the word before the cursor", completeAtCursor);
    el_set(editor.el, EL_BIND, "^I", "remotesql-complete", nullptr);
    el_source(editor.el, nullptr); // the user's ~/.editrc

    Describer describer(host, runner);
    state.terminal = terminal.stream;
    state.names = [&describer] { return describer.names(); };
    writeText(terminal.stream, QStringLiteral("remotesql %1 on %2. \\? for help, \\q to quit.\n")
                                       .arg(QCoreApplication::applicationVersion(), host));
    QString buffer;
    QString lastStatement;
    int status = Done;
    bool quit = false;

    // The history keeps whole statements (Up brings back all the lines of the last one, shown
    // on their lines) and commands; a statement is entered once it is complete.
    const auto remember = [&](const QString &entry) {
        HistEvent added;
        history(editor.history, &added, H_ENTER, entry.toUtf8().constData());
        history(editor.history, &added, H_SAVE, pathBytes.constData());
    };
    // Between begin and commit, statements are collected and sent at commit as one batch.
    CollectedTransaction transaction;
    const auto collect = [&](const ScriptStatement &statement, const QString &file, QList<ScriptStatement> *commit) {
        CollectedTransaction::Step step = transaction.take(statement, file.isEmpty());
        state.transaction = transaction.open();
        if (!step.notice.isEmpty())
            writeText(terminal.stream, step.notice + QLatin1Char('\n'));
        if (!step.refusal.isEmpty())
            writeText(stderr, step.refusal + QLatin1Char('\n'));
        *commit = std::move(step.commit);
        return step.taken;
    };
    // Runs statements one after another; `file` names the file they came from (an error then
    // shows FILE:LINE:, and the rest of the file does not run). Returns false when the shell
    // is to end.
    const auto runAll = [&](const QList<ScriptStatement> &statements, const QString &file) {
        for (const ScriptStatement &statement : statements) {
            QList<ScriptStatement> commit;
            if (collect(statement, file, &commit))
                continue;
            // A Ctrl-C pressed since Enter is still in the pipe and cancels this statement as
            // soon as its wait begins.
            runner.clearInterrupt();
            const QString where = file.isEmpty() ? QString() : QStringLiteral("%1:%2: ").arg(file).arg(statement.line);
            const int s = commit.isEmpty() ? runner.run(host, statement.text, where)
                                           : runner.runBatch(host, commit, file.isEmpty() ? QStringLiteral("the transaction") : file);
            if (s == OutputClosed) {
                status = s;
                return false;
            }
            if (runner.interrupted()) {
                if (!endingSignal)
                    writeText(stderr, QStringLiteral("Cancelled: stopped waiting for the answer.\n"));
                break;
            }
            if (s != Done && !file.isEmpty()) {
                writeText(stderr, QStringLiteral("%1: stopped at line %2; the statements after it did not run.\n")
                                          .arg(file).arg(statement.line));
                break;
            }
        }
        return !endingSignal;
    };
    // Lines typed (or written in the editor): complete statements run, the rest waits for more.
    const auto take = [&](const QString &lines) {
        buffer += lines + QLatin1Char('\n');
        if (buffer.size() > MaxStatementChars) {
            writeText(stderr, QStringLiteral("The statement is longer than %1 characters; dropped.\n").arg(MaxStatementChars));
            buffer.clear();
            return true;
        }
        const QList<ScriptStatement> statements = splitStatements(buffer);
        if (statements.isEmpty()) {
            // Only blanks and comments so far: nothing to wait for unless a comment is open.
            if (!buffer.contains(QLatin1String("/*")))
                buffer.clear();
            return true;
        }
        if (!statements.last().terminated)
            return true;
        lastStatement = buffer.trimmed();
        remember(lastStatement);
        buffer.clear();
        // A statement that may change the catalogue: completion asks for its names again.
        for (const ScriptStatement &statement : statements) {
            qsizetype letters = 0;
            while (letters < statement.text.size() && statement.text[letters].isLetter())
                ++letters;
            const QString first = statement.text.left(letters).toLower();
            if (first == QLatin1String("create") || first == QLatin1String("drop") || first == QLatin1String("alter"))
                describer.forgetNames();
        }
        return runAll(statements, QString());
    };
    const auto command = [&](const QString &line) {
        const QString trimmed = line.trimmed();
        const qsizetype blank = trimmed.indexOf(QLatin1Char(' '));
        const QString name = blank < 0 ? trimmed : trimmed.left(blank);
        const QString argument = blank < 0 ? QString() : trimmed.mid(blank + 1).trimmed();
        if (name == QLatin1String("\\q")) {
            quit = true;
        } else if (name == QLatin1String("\\?") || name == QLatin1String("\\h") || name == QLatin1String("help")) {
            writeText(terminal.stream, HelpText);
        } else if (name == QLatin1String("\\x")) {
            DisplayOptions &o = runner.options();
            o.expanded = o.expanded == Expanded::On ? Expanded::Auto : Expanded::On;
            writeText(terminal.stream, o.expanded == Expanded::On ? QStringLiteral("Expanded display is on.\n")
                                                                  : QStringLiteral("Expanded display is automatic.\n"));
        } else if (name == QLatin1String("\\timing")) {
            DisplayOptions &o = runner.options();
            o.timing = !o.timing;
            writeText(terminal.stream, o.timing ? QStringLiteral("Timing is on.\n") : QStringLiteral("Timing is off.\n"));
        } else if (name == QLatin1String("\\d") || (name == QLatin1String("\\dt") && argument.isEmpty())) {
            runner.clearInterrupt();
            describer.forgetNames();
            if (argument.isEmpty())
                describer.tables(name == QLatin1String("\\d"));
            else
                describer.columns(argument); // a quoted name may hold blanks
        } else if (name == QLatin1String("\\i") && !argument.isEmpty()) {
            const Result<QByteArray> script = readScript(argument);
            if (!script) {
                writeText(stderr, script.errorString() + QLatin1Char('\n'));
                return;
            }
            if (!runAll(splitStatements(QString::fromUtf8(script.value())), argument))
                quit = true;
        } else if (name == QLatin1String("\\o")) {
            runner.flush();
            if (const QString error = terminal.sendOutputTo(argument); !error.isEmpty())
                writeText(stderr, error + QLatin1Char('\n'));
        } else if (name == QLatin1String("\\e") && argument.isEmpty()) {
            const std::optional<QString> edited = editText(buffer.isEmpty() ? lastStatement : buffer.trimmed());
            if (!edited)
                return;
            buffer.clear();
            if (!edited->trimmed().isEmpty() && !take(*edited))
                quit = true;
        } else {
            writeText(stderr, QStringLiteral("Unknown command %1; \\? tells the ones there are.\n").arg(trimmed));
        }
    };

    for (;;) {
        state.continuation = !buffer.isEmpty();
        state.lastSignal = 0;
        int count = 0;
        const char *line = nullptr;
        line = el_gets(editor.el, &count);
        if (!line) {
            if (state.lastSignal == SIGINT) {
                // Drop what was typed, as a shell does.
                writeText(terminal.stream, QStringLiteral("^C\n"));
                buffer.clear();
                continue;
            }
            if (state.lastSignal != 0)
                status = Interrupted;
            else
                writeText(terminal.stream, QStringLiteral("\n"));
            break;
        }
        QString text = QString::fromUtf8(line);
        while (text.endsWith(QLatin1Char('\n')) || text.endsWith(QLatin1Char('\r')))
            text.chop(1);

        // A backslash command, or psql's `help`, on a line of its own.
        if (buffer.isEmpty() && (text.trimmed().startsWith(QLatin1Char('\\')) || text.trimmed() == QLatin1String("help"))) {
            remember(text.trimmed());
            command(text);
            if (quit || endingSignal || status == OutputClosed)
                break;
            continue;
        }
        if (!take(text) || status == OutputClosed)
            break;
    }
    if (transaction.size() > 0)
        writeText(stderr, QStringLiteral("The open transaction's %1 statement(s) were not sent.\n").arg(transaction.size()));
    if (endingSignal)
        status = Interrupted;
    return status;
}

} // namespace remotesql::cli
