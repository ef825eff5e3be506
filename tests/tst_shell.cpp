// The interactive shell of `remotesql exec HOST`, driven through a pseudo-terminal as a person
// would: a statement, one over several lines, \d and \d NAME, \x, history recalled after a
// restart, Ctrl-C at the prompt and during a statement that runs long; a shell idle at its
// prompt goes on relaying the answers of its machine's other processes.
#include "ServeProcess.h"
#include "TestDatabases.h"
#include "TestNet.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace remotesql;

namespace {
// A program on the slave side of a pseudo-terminal (its controlling terminal), the test on the
// master side.
class PtyProcess
{
public:
    PtyProcess(const QString &program, const QStringList &args, const QProcessEnvironment &env)
    {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0)
            return;
        const QByteArray slaveName(::ptsname(m_master));
        winsize size = {};
        size.ws_col = 200;
        size.ws_row = 50;
        ::ioctl(m_master, TIOCSWINSZ, &size);
        QList<QByteArray> argBytes{QFile::encodeName(program)};
        for (const QString &a : args)
            argBytes << a.toUtf8();
        QList<QByteArray> envBytes;
        for (const QString &e : env.toStringList())
            envBytes << e.toUtf8();
        std::vector<char *> argv, envp;
        for (QByteArray &a : argBytes)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (QByteArray &e : envBytes)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::setsid();
            const int slave = ::open(slaveName.constData(), O_RDWR);
            if (slave < 0)
                ::_exit(127);
            ::ioctl(slave, TIOCSCTTY, 0);
            ::dup2(slave, 0);
            ::dup2(slave, 1);
            ::dup2(slave, 2);
            if (slave > 2)
                ::close(slave);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~PtyProcess()
    {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_master >= 0)
            ::close(m_master);
    }

    bool started() const { return m_pid > 0; }
    void send(const QByteArray &bytes) { [[maybe_unused]] auto n = ::write(m_master, bytes.constData(), size_t(bytes.size())); }

    // Reads until the output since the last mark matches `pattern`; what was read on the way is
    // kept, and the mark moves past the match.
    bool waitFor(const QString &pattern, int timeoutMs = 15000)
    {
        const QRegularExpression re(pattern);
        const QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            const QString text = QString::fromUtf8(m_output.mid(m_mark));
            if (const QRegularExpressionMatch m = re.match(text); m.hasMatch()) {
                m_mark += text.left(m.capturedEnd()).toUtf8().size();
                return true;
            }
            if (deadline.hasExpired())
                return false;
            pollfd fd{m_master, POLLIN, 0};
            if (::poll(&fd, 1, int(std::max<qint64>(1, deadline.remainingTime()))) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(m_master, buffer, sizeof buffer);
            if (n <= 0)
                return false; // the program ended and its terminal closed
            m_output.append(buffer, n);
        }
    }

    // Waits for the program to end; its exit status, or -1.
    int wait(int timeoutMs = 15000)
    {
        const QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            if (readSome(50))
                continue;
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_reaped = true;
                while (readSome(0)) { } // what it wrote last
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        return -1;
    }

    QString output() const { return QString::fromUtf8(m_output); }

    // Waits until the program's terminal is in canonical mode (no line editor reading it),
    // or out of it (the line editor has it: keys typed now reach it as keys).
    bool waitForCanonicalMode(bool canonical = true, int timeoutMs = 15000)
    {
        const QDeadlineTimer deadline(timeoutMs);
        termios t = {};
        while (!deadline.hasExpired()) {
            if (::tcgetattr(m_master, &t) == 0 && bool(t.c_lflag & ICANON) == canonical)
                return true;
            readSome(5);
        }
        return false;
    }

    // The prompt, with the line editor reading the terminal.
    bool waitForPrompt(const QString &pattern = QStringLiteral("=> "))
    {
        return waitFor(pattern) && waitForCanonicalMode(false);
    }

private:
    // Adds what the terminal has to the output; false when nothing came within the time.
    bool readSome(int timeoutMs)
    {
        pollfd fd{m_master, POLLIN, 0};
        if (::poll(&fd, 1, timeoutMs) <= 0)
            return false;
        char buffer[4096];
        const ssize_t n = ::read(m_master, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        m_output.append(buffer, n);
        return true;
    }

private:
    int m_master = -1;
    pid_t m_pid = -1;
    bool m_reaped = false;
    QByteArray m_output;
    qsizetype m_mark = 0;
};
} // namespace

class tst_Shell : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void statementsAndCommands();
    void historyAfterRestart();
    void upRecallsAWholeStatement();
    void beginToCommitIsOneTransaction();
    void filesEditorAndListings();
    void tabCompletesKeywordsAndNames();
    void ctrlCCancelsTheStatementNotTheShell();
    void displayOnATerminal_data();
    void displayOnATerminal();
    void describeOnEitherDatabase_data();
    void describeOnEitherDatabase();
    void idleShellServesItsMachine();

private:
    // `env`: NAME=VALUE pairs added to the shell's environment.
    std::unique_ptr<PtyProcess> shell(const QHostAddress &host = {}, const QStringList &env = {});
    std::unique_ptr<PtyProcess> onTerminal(const QStringList &execArgs, const QString &pager);

    std::unique_ptr<test::TestAliases> m_aliases;
    QTemporaryDir m_tmp;
    quint16 m_port = 0;
    QHostAddress m_a, m_b;
    std::unique_ptr<test::ServeProcess> m_server;
};

void tst_Shell::initTestCase()
{
    m_aliases = std::make_unique<test::TestAliases>();
    m_port = test::randomPort();
    m_a = test::randomLoopback();
    m_b = test::randomLoopback();
    // The far end gives up a statement after 3 s: the one Ctrl-C stops waiting for is not
    // told to stop, and must not hold up the statements after it for long.
    m_server = std::make_unique<test::ServeProcess>(m_b, m_port, QStringList{QStringLiteral("--timeout"), QStringLiteral("20000"),
                                                                          QStringLiteral("--statement-timeout"), QStringLiteral("3000")},
                                                    test::machineEnvironment(m_tmp.filePath(QStringLiteral("runB"))));
    QVERIFY2(m_server->started(), qPrintable(m_server->output()));
}

std::unique_ptr<PtyProcess> tst_Shell::onTerminal(const QStringList &execArgs, const QString &pager)
{
    QProcessEnvironment env = test::machineEnvironment(m_tmp.filePath(QStringLiteral("runA")));
    env.insert(QStringLiteral("HOME"), m_tmp.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_STATE_HOME"), m_tmp.filePath(QStringLiteral("state")));
    env.insert(QStringLiteral("TERM"), QStringLiteral("xterm"));
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("PAGER"), pager);
    return std::make_unique<PtyProcess>(test::programPath(QStringLiteral("cli/remotesql")),
                                        QStringList{QStringLiteral("exec"), QStringLiteral("--bind"), m_a.toString(),
                                                    QStringLiteral("--port"), QString::number(m_port)}
                                                + execArgs,
                                        env);
}

std::unique_ptr<PtyProcess> tst_Shell::shell(const QHostAddress &host, const QStringList &extra)
{
    QProcessEnvironment env = test::machineEnvironment(m_tmp.filePath(QStringLiteral("runA")));
    // The history goes to the test's own folders, never the user's.
    env.insert(QStringLiteral("HOME"), m_tmp.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_STATE_HOME"), m_tmp.filePath(QStringLiteral("state")));
    env.insert(QStringLiteral("TERM"), QStringLiteral("xterm"));
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("PAGER"), QString());
    for (const QString &pair : extra)
        env.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
    return std::make_unique<PtyProcess>(test::programPath(QStringLiteral("cli/remotesql")),
                                        QStringList{QStringLiteral("exec"), QStringLiteral("--bind"), m_a.toString(),
                                                    QStringLiteral("--port"), QString::number(m_port),
                                                    QStringLiteral("--timeout"), QStringLiteral("20000"),
                                                    (host.isNull() ? m_b : host).toString()},
                                        env);
}

void tst_Shell::statementsAndCommands()
{
    const auto p = shell();
    QVERIFY(p->started());
    const QString prompt = QRegularExpression::escape(m_b.toString() + QStringLiteral("=> "));
    QVERIFY2(p->waitForPrompt(prompt), qPrintable(p->output()));
    p->send("select 41 + 1 as answer;\r");
    QVERIFY2(p->waitFor(QStringLiteral("answer\\s*\\r\\n-+\\r\\n\\s*42\\r\\n\\(1 row\\)")), qPrintable(p->output()));
    QVERIFY(p->waitForPrompt(prompt));
    // Over three lines: the prompt says the statement goes on.
    p->send("select\r");
    const QString more = QRegularExpression::escape(m_b.toString() + QStringLiteral("-> "));
    QVERIFY2(p->waitForPrompt(more), qPrintable(p->output()));
    p->send("  'two' as lines\r");
    QVERIFY(p->waitForPrompt(more));
    p->send(";\r");
    QVERIFY2(p->waitFor(QStringLiteral("lines\\s*\\r\\n-+\\r\\n\\s*two")), qPrintable(p->output()));
    // The far end's catalogue.
    QVERIFY(p->waitForPrompt(prompt));
    p->send("\\d\r");
    QVERIFY2(p->waitFor(QStringLiteral("name\\s*\\|\\s*type[\\s\\S]*customer\\s*\\|\\s*table[\\s\\S]*orders\\s*\\|\\s*table")),
             qPrintable(p->output()));
    QVERIFY(p->waitForPrompt(prompt));
    p->send("\\d orders\r");
    QVERIFY2(p->waitFor(QStringLiteral("OrderNo\\s*\\|[\\s\\S]*CustNo\\s*\\|")), qPrintable(p->output()));
    QVERIFY(p->waitForPrompt(prompt));
    p->send("\\d nosuchtable\r");
    QVERIFY2(p->waitFor(QStringLiteral("No table or view named \"nosuchtable\"")), qPrintable(p->output()));
    // Expanded display on.
    QVERIFY(p->waitForPrompt(prompt));
    p->send("\\x\r");
    QVERIFY(p->waitFor(QStringLiteral("Expanded display is on")));
    QVERIFY(p->waitForPrompt(prompt));
    p->send("select 1 as a, 2 as b;\r");
    QVERIFY2(p->waitFor(QStringLiteral("-\\[ RECORD 1 \\]-*\\r\\na \\| 1\\r\\nb \\| 2")), qPrintable(p->output()));
    // An error, and the shell goes on.
    QVERIFY(p->waitForPrompt(prompt));
    p->send("selec 1;\r");
    QVERIFY2(p->waitFor(QStringLiteral("syntax error")), qPrintable(p->output()));
    QVERIFY(p->waitForPrompt(prompt));
    p->send("\\q\r");
    QCOMPARE(p->wait(), 0);
}

void tst_Shell::historyAfterRestart()
{
    {
        const auto p = shell();
        QVERIFY(p->waitForPrompt());
        p->send("select 'remembered' as h;\r");
        // The answer, not the echo of the line typed; then the next prompt.
        QVERIFY2(p->waitFor(QStringLiteral("h\\s*\\r\\n-+\\r\\n\\s*remembered")), qPrintable(p->output()));
        QVERIFY(p->waitForPrompt());
        p->send("\x04"); // Ctrl-D
        QCOMPARE(p->wait(), 0);
    }
    const QString history = m_tmp.filePath(QStringLiteral("state/remotesql/history"));
    QVERIFY(QFile::exists(history));
    // Statements may hold secrets: the history is the user's alone.
    QCOMPARE(QFileInfo(history).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
    QCOMPARE(QFileInfo(QFileInfo(history).absolutePath()).permissions()
                     & (QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther),
             QFileDevice::Permissions());
    QVERIFY(!QFile::exists(m_tmp.filePath(QStringLiteral("home/.local/state/remotesql/history"))));
    const auto p = shell();
    QVERIFY(p->waitForPrompt());
    p->send("\x1b[A"); // up: the last line of the run before
    p->send("\r");
    QVERIFY2(p->waitFor(QStringLiteral("h\\s*\\r\\n-+\\r\\n\\s*remembered")), qPrintable(p->output()));
    p->send("\\q\r");
    QCOMPARE(p->wait(), 0);
}

// A statement typed on two lines is one entry of the history: Up brings both lines back, and
// Enter runs it whole again.
void tst_Shell::upRecallsAWholeStatement()
{
    const auto p = shell();
    QVERIFY(p->waitForPrompt());
    p->send("select 'two lines'\r");
    p->send("  as w;\r");
    const QString answer = QStringLiteral("w\\s*\\r\\n-+\\r\\n\\s*two lines");
    QVERIFY2(p->waitFor(answer), qPrintable(p->output()));
    QVERIFY(p->waitForPrompt());
    p->send("\x1b[A"); // up: the whole statement, not its last line
    p->send("\r");
    QVERIFY2(p->waitFor(answer), qPrintable(p->output())); // the mark is past the first answer
    QVERIFY(p->waitForPrompt());
    QVERIFY2(!p->output().contains(QLatin1String("syntax error")), qPrintable(p->output()));
    p->send("\\q\r");
    QCOMPARE(p->wait(), 0);
}

// Between begin and commit the statements are collected (the prompt says so) and sent at commit
// as one transaction: all applied, or none when one fails; rollback drops them unsent.
void tst_Shell::beginToCommitIsOneTransaction()
{
    const auto p = shell();
    const QString prompt = QRegularExpression::escape(m_b.toString() + QStringLiteral("=> "));
    const QString open = QRegularExpression::escape(m_b.toString() + QStringLiteral("*=> "));
    QVERIFY2(p->waitForPrompt(prompt), qPrintable(p->output()));
    p->send("create table if not exists shelltx (a integer primary key);\r");
    QVERIFY(p->waitForPrompt(prompt));
    p->send("begin;\r");
    QVERIFY2(p->waitFor(QStringLiteral("Transaction begun")), qPrintable(p->output()));
    QVERIFY2(p->waitForPrompt(open), qPrintable(p->output()));
    p->send("insert into shelltx values (1);\r");
    QVERIFY(p->waitForPrompt(open));
    p->send("insert into shelltx values (2);\r");
    QVERIFY(p->waitForPrompt(open));
    p->send("select count(*) as n from shelltx;\r");
    QVERIFY(p->waitForPrompt(open));
    QVERIFY2(!p->output().contains(QLatin1String("row affected")), qPrintable(p->output())); // nothing sent yet
    p->send("commit;\r");
    QVERIFY2(p->waitFor(QStringLiteral("1 row affected[\\s\\S]*1 row affected[\\s\\S]*n\\s*\\r\\n-+\\r\\n\\s*2\\r\\n")),
             qPrintable(p->output()));
    QVERIFY(p->waitForPrompt(prompt));
    // One that fails: none of it is applied.
    p->send("begin;\r");
    QVERIFY(p->waitForPrompt(open));
    p->send("insert into shelltx values (3);\r");
    QVERIFY(p->waitForPrompt(open));
    p->send("insert into shelltx values (1);\r");
    QVERIFY(p->waitForPrompt(open));
    p->send("commit;\r");
    QVERIFY2(p->waitFor(QStringLiteral("statement 2 of the transaction: UNIQUE constraint failed[\\s\\S]*rolled back")),
             qPrintable(p->output()));
    QVERIFY(p->waitForPrompt(prompt));
    // Options cannot travel with a transaction sent whole: refused, not dropped.
    p->send("begin read only;\r");
    QVERIFY2(p->waitFor(QStringLiteral("Not taken: a transaction sent whole takes no options")), qPrintable(p->output()));
    QVERIFY(p->waitForPrompt(prompt));
    // Rollback sends nothing; AND CHAIN is refused and the collection goes on.
    p->send("begin;\r");
    QVERIFY(p->waitForPrompt(open));
    p->send("insert into shelltx values (4);\r");
    QVERIFY(p->waitForPrompt(open));
    p->send("commit and chain;\r");
    QVERIFY2(p->waitFor(QStringLiteral("Not taken[^\\r\\n]*commit; alone")), qPrintable(p->output()));
    QVERIFY(p->waitForPrompt(open));
    p->send("rollback;\r");
    QVERIFY2(p->waitFor(QStringLiteral("Rolled back: 1 statement\\(s\\) dropped")), qPrintable(p->output()));
    QVERIFY(p->waitForPrompt(prompt));
    p->send("select count(*) as total from shelltx;\r");
    QVERIFY2(p->waitFor(QStringLiteral("total\\s*\\r\\n-+\\r\\n\\s*2\\r\\n")), qPrintable(p->output()));
    QVERIFY(p->waitForPrompt(prompt));
    p->send("\\q\r");
    QCOMPARE(p->wait(), 0);
}

// \i runs a file's statements and stops at the first that fails, naming its line; \o sends
// results to a file and back; \e runs what the editor left; \dt lists tables without views;
// `help` is the help.
void tst_Shell::filesEditorAndListings()
{
    const QString script = m_tmp.filePath(QStringLiteral("shell-script.sql"));
    const QString results = m_tmp.filePath(QStringLiteral("shell-results.txt"));
    const QString editor = m_tmp.filePath(QStringLiteral("editor.sh"));
    {
        QFile f(script);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("select 'from a file' as f;\nselec 2;\nselect 'not reached' as g;\n");
        QFile e(editor);
        QVERIFY(e.open(QIODevice::WriteOnly));
        // What a person would type in the editor: a statement in place of the last one.
        e.write("#!/bin/sh\nprintf \"select 'edited' || ' here' as e;\\n\" > \"$1\"\n");
        QVERIFY(e.setPermissions(e.permissions() | QFileDevice::ExeOwner));
    }
    const auto p = shell({}, {QStringLiteral("VISUAL=") + editor});
    QVERIFY(p->waitForPrompt());
    p->send(("\\i " + script + "\r").toUtf8());
    QVERIFY2(p->waitFor(QStringLiteral("f\\s*\\r\\n-+\\r\\n\\s*from a file")), qPrintable(p->output()));
    QVERIFY2(p->waitFor(QRegularExpression::escape(script) + QStringLiteral(":2: .*syntax error")), qPrintable(p->output()));
    QVERIFY2(p->waitFor(QStringLiteral("stopped at line 2")), qPrintable(p->output()));
    QVERIFY(p->waitForPrompt());
    QVERIFY(!p->output().contains(QLatin1String("not reached")));

    p->send(("\\o " + results + "\r").toUtf8());
    QVERIFY(p->waitForPrompt());
    p->send("select 'into the file' as o;\r");
    QVERIFY(p->waitForPrompt());
    p->send("\\o\r");
    QVERIFY(p->waitForPrompt());
    p->send("select 'on the terminal' as t;\r");
    QVERIFY2(p->waitFor(QStringLiteral("t\\s*\\r\\n-+\\r\\n\\s*on the terminal")), qPrintable(p->output()));
    QVERIFY(p->waitForPrompt());
    QVERIFY2(!QRegularExpression(QStringLiteral("o\\s*\\r\\n-+\\r\\n\\s*into the file")).match(p->output()).hasMatch(),
             qPrintable(p->output()));
    QFile written(results);
    QVERIFY(written.open(QIODevice::ReadOnly));
    const QString inFile = QString::fromUtf8(written.readAll());
    QVERIFY2(QRegularExpression(QStringLiteral("^ *o\\s*\\n-+\\n\\s*into the file\\n\\(1 row\\)")).match(inFile).hasMatch(),
             qPrintable(inFile));
    QVERIFY2(!inFile.contains(QLatin1String("on the terminal")), qPrintable(inFile));

    p->send("\\e\r");
    QVERIFY2(p->waitFor(QStringLiteral("e\\s*\\r\\n-+\\r\\n\\s*edited here")), qPrintable(p->output()));
    QVERIFY(p->waitForPrompt());

    p->send("create view if not exists shell_view as select 1 as one;\r");
    QVERIFY(p->waitForPrompt());
    p->send("\\dt\r");
    QVERIFY2(p->waitFor(QStringLiteral("orders\\s*\\|\\s*table")), qPrintable(p->output()));
    QVERIFY(p->waitForPrompt());
    p->send("\\d\r");
    QVERIFY2(p->waitFor(QStringLiteral("shell_view\\s*\\|\\s*view")), qPrintable(p->output()));
    QVERIFY(p->waitForPrompt());
    const QString listings = p->output();
    const qsizetype dt = listings.lastIndexOf(QLatin1String("\\dt"));
    const qsizetype d = listings.lastIndexOf(QLatin1String("\\d\r"));
    QVERIFY(dt >= 0 && d > dt);
    QVERIFY2(!listings.mid(dt, d - dt).contains(QLatin1String("shell_view")), qPrintable(listings.mid(dt)));

    p->send("help\r");
    QVERIFY2(p->waitFor(QStringLiteral("\\\\i FILE")), qPrintable(p->output()));
    QVERIFY(p->waitForPrompt());
    p->send("\\q\r");
    QCOMPARE(p->wait(), 0);
}

// Tab completes a keyword and a table name from the far end's catalogue, and lists the names a
// word may become when they part ways; a table made since is offered too.
void tst_Shell::tabCompletesKeywordsAndNames()
{
    const auto p = shell();
    QVERIFY(p->waitForPrompt());
    // The line as typed would fail ("sel", "custo"); its answer says what Tab made of it (the
    // editor redraws the line with cursor moves, so the echo is no plain text).
    p->send("sel\t count(*) as n from custo\t;\r");
    QVERIFY2(p->waitFor(QStringLiteral("n\\s*\\r\\n-+\\r\\n\\s*\\d+\\r\\n\\(1 row\\)")), qPrintable(p->output()));
    QVERIFY(p->waitForPrompt());
    p->send("select cus\t"); // as far as the names agree: cust
    p->send("\t");           // then what it may become
    QVERIFY2(p->waitFor(QStringLiteral("\\r\\nCustNo  customer\\r\\n")), qPrintable(p->output()));
    p->send("\x15"); // drop the line
    p->send("create table completion_made (completion_column integer);\r");
    QVERIFY(p->waitForPrompt());
    p->send("select completion_c\t from completion_m\t;\r");
    QVERIFY2(p->waitFor(QStringLiteral("completion_column\\s*\\r\\n-+\\r\\n\\(0 rows\\)")), qPrintable(p->output()));
    QVERIFY(p->waitForPrompt());
    p->send("\\q\r");
    QCOMPARE(p->wait(), 0);
}

void tst_Shell::ctrlCCancelsTheStatementNotTheShell()
{
    const auto p = shell();
    QVERIFY(p->waitForPrompt());
    // At the prompt: the line typed so far is dropped.
    p->send("select 'dropped'");
    p->send("\x03");
    QVERIFY2(p->waitFor(QStringLiteral("\\^C")), qPrintable(p->output()));
    QVERIFY(p->waitForPrompt());
    // A statement that runs for seconds: Ctrl-C ends the wait, the shell stays. Ctrl-C goes
    // once the prompt has let go of the terminal (canonical mode again); should it still come
    // before the line has left the prompt, the line is dropped (^C) and tried again.
    bool cancelled = false;
    for (int attempt = 0; attempt < 3 && !cancelled; ++attempt) {
        p->send("select count(*) from (with recursive n(i) as (select 1 union all select i + 1 from n "
                "where i < 300000000) select i from n);\r");
        QVERIFY(p->waitFor(QStringLiteral("\\r\\n")));
        QVERIFY(p->waitForCanonicalMode());
        QElapsedTimer clock;
        clock.start();
        p->send("\x03");
        // Cancelled, or the line dropped at the prompt (which prints ^C and a line break).
        QVERIFY2(p->waitFor(QStringLiteral("Cancelled: stopped|\\^C\\r\\n")), qPrintable(p->output()));
        cancelled = p->output().contains(QStringLiteral("Cancelled"));
        QVERIFY2(clock.elapsed() < 10000, "the wait went on after Ctrl-C");
        QVERIFY(p->waitForPrompt());
    }
    QVERIFY2(cancelled, qPrintable(p->output()));
    p->send("select 'still here' as s;\r");
    QVERIFY2(p->waitFor(QStringLiteral("s\\s*\\r\\n-+\\r\\n\\s*still here"), 30000), qPrintable(p->output()));
    p->send("\\q\r");
    QCOMPARE(p->wait(), 0);
}

void tst_Shell::displayOnATerminal_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("pager");
    QTest::addColumn<QString>("shown");    // a pattern the terminal shows
    QTest::addColumn<QString>("notShown"); // and one it must not
    QTest::addColumn<QStringList>("options");

    // The terminal is 200 columns by 50 lines.
    const QString wide = QStringLiteral("select 1 as id, printf('%.300c', 'w') as wide");
    QTest::newRow("longer than the terminal: paged") << "select * from orders" << "sed s/^/paged:/"
                                                     << "paged:\\(1200 rows\\)" << "(?!)" << QStringList{};
    QTest::newRow("short: not paged") << "select 1 as one" << "sed s/^/paged:/" << "one\\r\\n-+\\r\\n +1" << "paged:" << QStringList{};
    QTest::newRow("PAGER empty: not paged") << "select * from orders" << "" << "\\(1200 rows\\)" << "paged:" << QStringList{};
    QTest::newRow("a pager that is not there: shown all the same")
            << "select * from orders" << "/nonexistent/pager" << "\\(1200 rows\\)" << "(?!)" << QStringList{};
    QTest::newRow("wider than the terminal: a record at a time") << wide << "" << "-\\[ RECORD 1 \\]-*\\r\\nid   \\| 1\\r\\nwide \\| w{300}"
                                                                 << "id \\| wide" << QStringList{};
    QTest::newRow("wider, but the table asked for: a table") << wide << "" << "id \\| wide" << "RECORD"
                                                             << QStringList{"--format", "table"};
    QTest::newRow("narrower: a table") << "select 1 as id, 'n' as narrow" << "" << "id \\| narrow" << "RECORD" << QStringList{};

    // Results that come in pages: more values, or more bytes, than one packet may hold.
    const auto numbers = [](int n, const QString &select) {
        return QStringLiteral("with recursive n(i) as (select 1 union all select i + 1 from n where i < %1) %2 from n")
                .arg(n)
                .arg(select);
    };
    QTest::newRow("in pages: paged as it comes")
            << numbers(70000, "select i, 'row ' || i as name") << "sed s/^/paged:/" << "paged:i,name\\s+paged:1,row 1\\s[\\s\\S]*paged:70000,row 70000"
            << "(^|\\n)[0-9]+,row" << QStringList{"--format", "csv"};
    // Few lines, but more bytes than one packet may hold.
    QTest::newRow("in pages, short: not paged")
            << numbers(30000, "select i, printf('%.40000c', 'v') as v") + " where i % 1000 = 0" << "sed s/^/paged:/"
            << "\\n30000,v{40000}\\s" << "paged:" << QStringList{"--format", "csv"};
    QTest::newRow("in pages, the pager left early: the rest cancelled, no failure")
            << numbers(300000, "select i, 'row ' || i as name") << "head -3" << "i,name\\s+1,row 1\\s+2,row 2"
            << "\\b3,row 3|remotesql:" << QStringList{"--format", "csv"};
    // Past the rows a table is held for, its widths stay: a wider value is cut, never pushes
    // the columns after it out of line.
    QTest::newRow("a table past its buffer: paged, a wider value cut")
            << numbers(50000, "select i, case when i = 45000 then 'a much wider word' else 'w' end as word, 't' as tail")
            << "sed s/^/paged:/" << "paged:45000 \\| a m… \\| t\\r\\n[\\s\\S]*paged:\\(50000 rows\\)" << "a much"
            << QStringList{};
    QTest::newRow("in pages, wider than the terminal: a record at a time")
            << numbers(600, "select i, printf('%.2100c', 'w') as wide") << "" << "-\\[ RECORD 600 \\]" << "i +\\| wide"
            << QStringList{};
    QTest::newRow("in pages, wider, but the table asked for: a table")
            << numbers(600, "select i, printf('%.2100c', 'w') as wide") << "" << "i +\\| wide" << "RECORD"
            << QStringList{"--format", "table"};
}

void tst_Shell::displayOnATerminal()
{
    QFETCH(QString, sql);
    QFETCH(QString, pager);
    QFETCH(QString, shown);
    QFETCH(QString, notShown);
    QFETCH(QStringList, options);
    const auto p = onTerminal(options + QStringList{m_b.toString(), sql}, pager);
    QVERIFY(p->started());
    QCOMPARE(p->wait(), 0);
    QVERIFY2(QRegularExpression(shown).match(p->output()).hasMatch(), qPrintable(p->output().right(2000)));
    QVERIFY2(!QRegularExpression(notShown).match(p->output()).hasMatch(), qPrintable(p->output().right(2000)));
}

void tst_Shell::describeOnEitherDatabase_data()
{
    QTest::addColumn<QString>("alias");
    QTest::newRow("sqlite") << QStringLiteral("sqlitetest");
    QTest::newRow("postgres") << QStringLiteral("pgtest");
}

void tst_Shell::describeOnEitherDatabase()
{
    QFETCH(QString, alias);
    if (alias == QLatin1String("pgtest") && !test::postgresUnavailable().isEmpty())
        QSKIP(qPrintable(test::postgresUnavailable()));
    // A machine of its own serving the alias; the shell does not know which database it is.
    const QHostAddress host = test::randomLoopback();
    test::ServeProcess server(host, m_port, {QStringLiteral("--alias"), alias},
                              test::machineEnvironment(m_tmp.filePath(QStringLiteral("run-") + alias)));
    QVERIFY2(server.started(), qPrintable(server.output()));
    const auto p = shell(host);
    const QString prompt = QRegularExpression::escape(host.toString() + QStringLiteral("=> "));
    QVERIFY2(p->waitForPrompt(prompt), qPrintable(p->output()));
    p->send("drop table if exists shell_items;\r");
    QVERIFY2(p->waitForPrompt(prompt), qPrintable(p->output()));
    p->send("create table shell_items (item_no integer not null primary key, label varchar(20));\r");
    QVERIFY2(p->waitFor(QStringLiteral("SQL done")), qPrintable(p->output()));
    QVERIFY(p->waitForPrompt(prompt));
    p->send("\\d\r");
    QVERIFY2(p->waitFor(QStringLiteral("name[^\\r]*\\|[^\\r]*type[\\s\\S]*shell_items\\s*\\|\\s*table")), qPrintable(p->output()));
    QVERIFY(p->waitForPrompt(prompt));
    p->send("\\d shell_items\r");
    QVERIFY2(p->waitFor(QStringLiteral("(?i)item_no\\s*\\|\\s*integer\\s*\\|\\s*not null[\\s\\S]*label\\s*\\|\\s*(character )?var")),
             qPrintable(p->output()));
    QVERIFY(p->waitForPrompt(prompt));

    // A table in another schema with the same name, a quoted name, its declared lengths, its
    // index and its foreign key.
    const bool pg = alias == QLatin1String("pgtest");
    // (SQLite has no other schema to offer: its temporary one is refused to requesters.)
    const QByteArray other = pg ? "shell_other" : "main";
    for (const QByteArray &statement :
         {QByteArray("drop table if exists \"Shell Orders\";"),
          QByteArray(pg ? "create schema if not exists shell_other;" : "select 1;"),
          QByteArray(pg ? "create table shell_other.shell_items (other_column text);" : "select 2;"),
          QByteArray("create table \"Shell Orders\" (order_no integer primary key, item integer references "
                     "shell_items (item_no), note varchar(40));"),
          QByteArray("create index \"Shell Orders by note\" on \"Shell Orders\" (note, item);")}) {
        p->send(statement + "\r");
        QVERIFY2(p->waitForPrompt(prompt), qPrintable(p->output()));
    }
    QVERIFY2(!p->output().contains(QLatin1String("error"), Qt::CaseInsensitive), qPrintable(p->output()));
    p->send("\\d \"Shell Orders\"\r");
    QVERIFY2(p->waitFor(QStringLiteral("(?i)note\\s*\\|\\s*(character )?varying\\(40\\)|note\\s*\\|\\s*varchar\\(40\\)")),
             qPrintable(p->output()));
    QVERIFY2(p->waitFor(QStringLiteral("Indexes:\\r\\n[\\s\\S]*Shell Orders by note[^\\r]*\\(note, item\\)")),
             qPrintable(p->output()));
    QVERIFY2(p->waitFor(QStringLiteral("Foreign keys:\\r\\n\\s*[^\\r]*\\(item\\) (REFERENCES|references) shell_items\\(item_no\\)")),
             qPrintable(p->output()));
    QVERIFY(p->waitForPrompt(prompt));
    // Each schema's table alone.
    p->send("\\d " + other + ".shell_items\r");
    QVERIFY2(p->waitFor(pg ? QStringLiteral("other_column") : QStringLiteral("item_no")), qPrintable(p->output()));
    QVERIFY(p->waitForPrompt(prompt));
    if (pg)
        QVERIFY2(!p->output().mid(p->output().lastIndexOf(QLatin1String("shell_items\r"))).contains(QLatin1String("item_no")),
                 qPrintable(p->output()));
    p->send("\\d shell_items\r");
    QVERIFY2(p->waitFor(QStringLiteral("item_no")), qPrintable(p->output()));
    QVERIFY(p->waitForPrompt(prompt));
    QVERIFY2(!p->output().mid(p->output().lastIndexOf(QLatin1String("\\d shell_items"))).contains(QLatin1String("other_column")),
             qPrintable(p->output()));
    p->send("\\d \"no such\r");
    // (PostgreSQL reads the name itself and says what is wrong with it.)
    QVERIFY2(p->waitFor(QStringLiteral("is no table name|invalid name syntax")), qPrintable(p->output()));
    QVERIFY(p->waitForPrompt(prompt));

    for (const QByteArray &statement : {QByteArray("drop table \"Shell Orders\";"),
                                        QByteArray(pg ? "drop table shell_other.shell_items;" : "delete from shell_items;"),
                                        QByteArray("drop table shell_items;")}) {
        p->send(statement + "\r");
        QVERIFY2(p->waitFor(QStringLiteral("SQL done")), qPrintable(p->output()));
        QVERIFY(p->waitForPrompt(prompt));
    }
    p->send("\\q\r");
    QCOMPARE(p->wait(), 0);
}

void tst_Shell::idleShellServesItsMachine()
{
    // A machine of its own whose first process is the shell: after its first statement it
    // holds the machine's port, and it sits at its prompt.
    const QHostAddress a = test::randomLoopback();
    const QString runtime = m_tmp.filePath(QStringLiteral("run-idle"));
    QProcessEnvironment env = test::machineEnvironment(runtime);
    env.insert(QStringLiteral("HOME"), m_tmp.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_STATE_HOME"), m_tmp.filePath(QStringLiteral("state")));
    env.insert(QStringLiteral("TERM"), QStringLiteral("xterm"));
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("PAGER"), QString());
    PtyProcess p(test::programPath(QStringLiteral("cli/remotesql")),
                 {QStringLiteral("exec"), QStringLiteral("--bind"), a.toString(), QStringLiteral("--port"),
                  QString::number(m_port), m_b.toString()},
                 env);
    QVERIFY(p.waitForPrompt());
    p.send("select 'first' as f;\r");
    QVERIFY2(p.waitFor(QStringLiteral("f\\s*\\r\\n-+\\r\\n\\s*first")), qPrintable(p.output()));
    QVERIFY(p.waitForPrompt());
    // Another process of the machine runs 20 statements; their answers reach the shell's port.
    const QString failed = test::runNumberedStatements(runtime, a, m_port, m_b, 20, 60000);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    // The shell is still at its prompt, and still works.
    p.send("select 'after' as g;\r");
    QVERIFY2(p.waitFor(QStringLiteral("g\\s*\\r\\n-+\\r\\n\\s*after")), qPrintable(p.output()));
    QVERIFY(p.waitForPrompt());
    p.send("\\q\r");
    QCOMPARE(p.wait(), 0);
}

QTEST_GUILESS_MAIN(tst_Shell)
#include "tst_shell.moc"
