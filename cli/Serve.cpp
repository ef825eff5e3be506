// remotesql serve: holds the machine's channel port (or stands by as a client until it can) and
// answers statements, until SIGINT or SIGTERM.
#include "Commands.h"
#include "ChannelOptions.h"
#include "Output.h"

#include "Application.h"
#include "BDERemoteSQLS.h"
#include "Database.h"
#include "Executor.h"
#include "Sandbox.h"
#include "ServerRole.h"
#include "SignalWatcher.h"
#include "TempSpace.h"
#include "WorkerRuntime.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLoggingCategory>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace remotesql::cli {

namespace {
void say(const QString &line)
{
    writeText(stdout, line + QLatin1Char('\n'));
}

void complain(const QString &what)
{
    writeText(stderr, QStringLiteral("remotesql serve: %1\n").arg(what));
}

// What confines the statements, as the start line says it; empty `worker`: none of the
// process's confinement holds.
QString confinementLine(const QString &worker, const Confinement &kernel, int statementTimeoutMs)
{
    if (worker.isEmpty())
        return QStringLiteral("none: statements run on threads of this process, without the worker's "
                              "limits, filter or Landlock (no remotesql-worker program; --unconfined)");
    // The figure is whole seconds of the time-out plus 2: 1500 ms gives 1 + 2 = 3, 30000 ms gives
    // 32. Zero or less means no time-out, and the ceiling for the whole worker is shown instead.
    const int cpuSeconds = statementTimeoutMs > 0 ? statementTimeoutMs / 1000 + 2 : worker::CpuSecondsCeiling;
    return QStringLiteral("worker processes (%1); %2; limits: address space %3 MiB above start, CPU %4 s a "
                          "statement and %5 s in all, %6 descriptors, no new process or thread, %7 MB of "
                          "temporary files a statement")
            .arg(worker,
                 kernel.seccomp ? kernel.describe()
                                : kernel.describe().replace(QLatin1String("no seccomp"),
                                                            QLatin1String("NO seccomp filter (--unconfined)")))
            .arg(worker::AddressSpaceHeadroomBytes / (1024 * 1024))
            .arg(cpuSeconds)
            .arg(worker::CpuSecondsCeiling)
            .arg(worker::MaxOpenFiles)
            .arg(tempspace::DefaultLimitBytes / (1024 * 1024));
}
} // namespace

// Returns 2 for a bad command line, 1 when serving cannot start, 0 after help or version, else the
// event loop's status. The order matters: options and confinement are settled before the database
// is opened, and the database and its role are checked before RemoteSQL() is called, so a refusal
// comes before this function has asked for a channel.
int serve(const QStringList &args)
{
    // From the start: a signal that comes before the event loop runs still ends it cleanly.
    SignalWatcher signals;
    QObject::connect(&signals, &SignalWatcher::terminationRequested, qApp,
                     [] { QCoreApplication::exit(0); });

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
            "Hold the channel's port and answer statements from other machines.\n\n"
            "Writes a line per statement to standard output: time, source address, requester\n"
            "id and request number, the statement's first 80 characters, the outcome and how\n"
            "long it took. Ends on SIGINT or SIGTERM, handing the port on."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("serve"), QStringLiteral("The command."));
    addChannelOptions(parser);
    parser.addOption(aliasOption(QStringLiteral("Database alias to answer statements against")));
    parser.addOption({QStringLiteral("statement-timeout"),
                      QStringLiteral("Cancel a statement that runs longer than MS milliseconds (default: "
                                     "the alias's statement_timeout, else the time-out)."),
                      QStringLiteral("MS")});
    parser.addOption({QStringLiteral("read-only"),
                      QStringLiteral("Serve the database so that no statement can change it.")});
    parser.addOption({QStringLiteral("unconfined"),
                      QStringLiteral("Serve even where statements cannot be confined (no remotesql-worker "
                                     "program, or a kernel without seccomp filters).")});
    parser.addOption({{QStringLiteral("q"), QStringLiteral("quiet")},
                      QStringLiteral("No line per statement; only start, take-over, warnings and end.")});
    parser.addOption({QStringLiteral("verbose"),
                      QStringLiteral("Also the channel's debug lines (datagrams refused, answers lost, ...).")});
    parser.addVersionOption();
    // parse() rather than process(), which would print its own messages and exit the program by
    // itself. Here errors go through complain() with status 2, and help and version are therefore
    // answered by hand below.
    if (!parser.parse(args)) {
        complain(parser.errorText());
        return 2;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        QString help = parser.helpText();
        // Puts the command where a user types it, directly after the program's name. If the parser
        // words its usage line in another way, the replacement finds nothing and the help is
        // printed as it was.
        help.replace(QStringLiteral("Usage: %1 [options] serve").arg(args.value(0)),
                     QStringLiteral("Usage: remotesql serve [options]"));
        writeText(stdout, help);
        return 0;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        writeText(stdout, QStringLiteral("remotesql %1\n").arg(QCoreApplication::applicationVersion()));
        return 0;
    }
    // Set before the channel exists, so that debug lines from its start are shown too.
    if (parser.isSet(QStringLiteral("verbose")))
        QLoggingCategory::setFilterRules(QStringLiteral("remotesql.*.debug=true"));
    // The word `serve` is itself a positional argument, so exactly one is expected: `serve extra`
    // has two and is refused.
    if (parser.positionalArguments().size() != 1) {
        complain(QStringLiteral("unexpected argument"));
        return 2;
    }
    QString error;
    std::optional<ChannelSettings> settings = channelSettings(parser, &error);
    if (!settings) {
        complain(error);
        return 2;
    }
    if (parser.isSet(QStringLiteral("statement-timeout"))) {
        bool ok = false;
        settings->statementTimeoutMs = parser.value(QStringLiteral("statement-timeout")).toInt(&ok);
        // toInt() clears `ok` for text that is no number and for one too large for an int. Zero is
        // refused too, because further down 0 stands for "not set" and would let the alias's value
        // take over.
        if (!ok || settings->statementTimeoutMs <= 0) {
            complain(QStringLiteral("--statement-timeout: not a positive number of milliseconds: '%1'")
                             .arg(parser.value(QStringLiteral("statement-timeout"))));
            return 2;
        }
    }

    // Statements run confined, or not at all unless asked for.
    const bool unconfined = parser.isSet(QStringLiteral("unconfined"));
    const QString worker = Executor::workerProgram();
    const Confinement kernel = confinementAvailable();
    // Either lack is enough to refuse. When both hold, the missing worker program is the one
    // reported, so a second start may then fail on the kernel.
    if (!unconfined && (worker.isEmpty() || !kernel.seccomp)) {
        complain(worker.isEmpty()
                         ? QStringLiteral("no remotesql-worker program beside this one (or in $REMOTESQL_WORKER): "
                                          "statements would run unconfined inside serve. Install it, or give "
                                          "--unconfined to serve anyway.")
                         : QStringLiteral("this kernel has no seccomp filters: statements would run without their "
                                          "system call filter. Give --unconfined to serve anyway."));
        return 1;
    }
    // Child processes get a copy of the environment when they start, so this has to be in place
    // before the first worker does.
    if (unconfined)
        qputenv("REMOTESQL_UNCONFINED", "1"); // the workers go on without what the kernel lacks

    // The effective user id is the one that counts for access to files. This only warns; serving
    // goes on.
    if (::geteuid() == 0)
        complain(QStringLiteral("warning: running as root. Every statement a peer sends runs with root's "
                                "reach over the files the database can touch; run serve as an ordinary "
                                "user (see README: running as a service)."));

    // A headless program's main form: the object that owns its database component.
    QObject mainForm;
    mainForm.setObjectName(QStringLiteral("MainForm"));
    // Owned by mainForm, so the early returns below need no delete.
    auto *database = new TDatabase(&mainForm);
    database->setObjectName(QStringLiteral("Database1"));
    database->setAliasName(parser.value(QStringLiteral("alias")));
    database->setDatabaseName(QStringLiteral("remotesql-serve"));
    if (Status s = database->Open(); !s) {
        complain(QStringLiteral("cannot open database %1: %2").arg(database->AliasName(), s.errorString()));
        return 1;
    }
    // A role with the server's own reach would give it to every allowed peer.
    if (database->alias()->driver == QLatin1String("QPSQL")) {
        const Result<QStringList> rights = serverReachingRights(database->connection());
        // When the rights cannot be read, serving is refused: an unanswered question is not taken
        // as "none".
        if (!rights) {
            complain(QStringLiteral("alias %1: %2").arg(database->AliasName(), rights.errorString()));
            return 1;
        }
        if (!rights->isEmpty()) {
            // Built once for both outcomes: the refusal and the warning differ only in what is put
            // around it. An alias without a user shows "(default)", since the role is then not
            // named there.
            const QString what = QStringLiteral(
                    "alias %1: its role %2 has %3, which runs programs and reads and writes files as the "
                    "database server's own user (copy ... to program, pg_read_file); every allowed peer "
                    "would have that")
                    .arg(database->AliasName(), database->alias()->user.isEmpty() ? QStringLiteral("(default)")
                                                                                   : database->alias()->user,
                         rights->join(QStringLiteral(", ")));
            // Without allow_superuser in the alias the rights end the start with status 1; with it
            // the same finding is only a warning. No command line option lifts this refusal,
            // --unconfined included.
            if (!database->alias()->allowSuperuser) {
                complain(what + QStringLiteral(". Serve it through a role without these rights, or put "
                                               "allow_superuser=yes in the alias if that is meant "
                                               "(docs/databases.md)."));
                return 1;
            }
            complain(QStringLiteral("warning: ") + what + QStringLiteral(" (allow_superuser=yes)."));
        }
    }
    Application::instance().setMainForm(&mainForm);
    // Either source is enough, so leaving out --read-only cannot make an alias writable that is
    // marked read-only.
    settings->readOnly = parser.isSet(QStringLiteral("read-only")) || database->alias()->readOnly;
    // The option wins over the alias: 5000 on the command line and 60000 in the alias gives 5000,
    // and without the option 60000. If neither is set the value stays 0.
    if (settings->statementTimeoutMs == 0 && database->alias()->statementTimeoutMs > 0)
        settings->statementTimeoutMs = database->alias()->statementTimeoutMs;

    // Stored before RemoteSQL() is called, which takes no arguments; changing the order would ask
    // for the channel before these settings were given.
    SetRemoteSQLSettings(*settings);
    TMyBDERemoteSQL *channel = nullptr;
    try {
        channel = RemoteSQL();
    } catch (const Error &e) {
        // The exception ends here as a message and status 1, like the other failures to start.
        complain(e.message());
        return 1;
    }

    const QString where = QStringLiteral("%1:%2")
            .arg(settings->bindAddress.isNull() ? QStringLiteral("0.0.0.0")
                                                : settings->bindAddress.toString())
            .arg(settings->port);
    say(QStringLiteral("remotesql: database %1 (%2)%3")
                .arg(database->AliasName(), database->alias()->describe(),
                     settings->readOnly ? QStringLiteral(", read-only") : QString()));
    // With no statement time-out the receive time-out is passed on, as the help for
    // --statement-timeout says. A receive time-out of 10000 ms would show 12 s a statement.
    say(QStringLiteral("remotesql: confinement: %1")
                .arg(confinementLine(worker, kernel,
                                     settings->statementTimeoutMs > 0 ? settings->statementTimeoutMs
                                                                      : settings->receiveTimeoutMs)));
    // Not holding the port is no failure: the process enters the event loop either way, and the
    // servingChanged connection below reports a later take-over.
    if (channel->IsServer())
        say(QStringLiteral("remotesql: serving on %1%2").arg(where, channel->keyed() ? QStringLiteral(", keyed") : QString()));
    else
        say(QStringLiteral("remotesql: port %1 is held by another process; standing by as a client")
                    .arg(where));

    // Only the line per statement depends on --quiet; the start, take-over and stop lines are
    // written regardless.
    if (!parser.isSet(QStringLiteral("quiet"))) {
        QObject::connect(channel, &TMyBDERemoteSQL::statementAnswered, channel,
                         [](const QHostAddress &source, quint32 handle, quint16 request,
                            const QString &statement, const QString &outcome, qint64 ms) {
                             // simplified() turns line breaks and runs of blanks into single
                             // blanks, so a statement over several lines stays on one. Past 80
                             // characters it is cut to 79 and an ellipsis, 80 in all: a statement
                             // of 200 shows its first 79.
                             QString head = statement.simplified();
                             if (head.size() > 80)
                                 head = head.left(79) + QChar(0x2026);
                             say(QStringLiteral("%1 %2 %3#%4 %5 -> %6 (%7 ms)")
                                         .arg(QDateTime::currentDateTime().toString(Qt::ISODate),
                                              source.toString())
                                         .arg(handle)
                                         .arg(request)
                                         .arg(head, outcome)
                                         .arg(ms));
                         });
    }

    // Only the change to serving is reported; the signal with false prints nothing. `where` is
    // captured by copy, so the handler does not depend on this function's local.
    QObject::connect(channel, &TMyBDERemoteSQL::servingChanged, channel, [where](bool serving) {
        if (serving)
            say(QStringLiteral("remotesql: took over %1; serving").arg(where));
    });

    // Blocks until something calls exit(); the termination handler connected at the top does so
    // with 0, which makes an ordinary stop a success.
    const int status = QCoreApplication::exec();
    // Done while mainForm and its database still exist, as both are destroyed only when this
    // function returns. The check for workers left behind comes after it, so it sees the state
    // that remains once the components are freed.
    Application::instance().freeComponents();
    say(QStringLiteral("remotesql: stopped"));
    if (Executor::workersLeftBehind()) {
        // A statement stuck inside one SQL function call holds a worker thread and its
        // connection: nothing may be torn down under it, so the process ends here, at once (the
        // port is already handed on, the database closes with the process).
        std::fflush(stdout);
        std::fflush(stderr);
        // _Exit() runs no destructors and no atexit handlers, so mainForm and the database stay
        // untouched. It need not write out buffered output either, hence the two flushes before
        // it: without them the "stopped" line could be lost when output goes to a file or pipe.
        std::_Exit(status);
    }
    // The ordinary way out: the locals are destroyed in reverse order, mainForm with its database
    // before the signal watcher.
    return status;
}

} // namespace remotesql::cli
