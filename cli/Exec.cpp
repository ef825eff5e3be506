// remotesql exec: sends statements to a machine and prints its answers.
//
// Streams and exit status, for scripts: a result set or the rows affected go to standard
// output (0); the far end's error text goes to standard error (3); a local failure (time-out,
// network, size, a write that failed) goes to standard error (1); bad usage to standard error
// (2); --help and --version to standard output (0); interrupted, 130; the reader of standard
// output gone, 141.
#include "Commands.h"
#include "ChannelOptions.h"
#include "ExecDefaults.h"
#include "ExitStatus.h"
#include "Output.h"
#include "ReadableText.h"
#include "ScriptInput.h"
#include "ResultFormat.h"
#ifdef REMOTESQL_FULL_PROGRAM
#include "Shell.h"
#else
#include "FullProgram.h"
#endif
#include "StatementRunner.h"

#include "Application.h"
#include "BDERemoteSQLS.h"
#include "Batch.h"
#include "SignalWatcher.h"
#include "SqlText.h"

#include <QCoreApplication>
#include <QFile>
#include <QLoggingCategory>

#include <cstdio>
#include <unistd.h>

namespace remotesql::cli {

namespace {
int usage(const QString &why)
{
    writeText(stderr, QStringLiteral("remotesql exec: %1\nusage: remotesql exec [options] [HOST[:PORT]] [SQL] "
                                     "(remotesql help exec)\n").arg(why));
    return BadUsage;
}

bool hasBlank(const QString &text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isSpace(); });
}

// "HOST:PORT" -> HOST and PORT; a HOST alone keeps the port. (No regular expression: its
// compilation would be a good part of a short run's time.)
bool splitHostPort(QString *host, std::optional<quint16> *port, QString *error)
{
    const qsizetype colon = host->indexOf(QLatin1Char(':'));
    if (colon < 0)
        return true;
    const QString name = host->left(colon);
    const QString digits = host->mid(colon + 1);
    if (digits.isEmpty()) {
        *error = QStringLiteral("no port after ':' in '%1'").arg(*host);
        return false;
    }
    bool ok = false;
    const uint n = digits.toUInt(&ok);
    if (name.isEmpty() || !ok || n == 0 || n > 65535 || digits.front() == QLatin1Char('+')) {
        *error = QStringLiteral("not a port number: '%1'").arg(digits);
        return false;
    }
    *host = name;
    *port = quint16(n);
    return true;
}

const QString Description = QStringLiteral(
        "Run statements on another machine and print its answers.\n\n"
        "  remotesql exec [options] HOST SQL      one statement\n"
        "  remotesql exec [options] HOST -f FILE  a script: its statements one by one\n"
        "  remotesql exec [options] HOST -        a script from standard input\n"
        "  remotesql exec [options] HOST          an interactive shell on a terminal (a script\n"
        "                                         from standard input elsewhere; so does an\n"
        "                                         empty SQL)\n\n"
        "Standard input and files are read to their end before anything is sent; a statement\n"
        "over 204800 bytes is refused before anything is sent (from a script: the whole script).\n\n"
        "A script is cut into statements at every ';' outside quotes and comments, and they run\n"
        "in order, each its own transaction: one that fails does not undo those before it. The\n"
        "first error stops the script (its line is told; --continue goes on).\n\n"
        "A result set too large for one packet comes in pages, each written as it arrives and\n"
        "flushed, so that memory stays one page whatever the result: csv, tsv and ndjson give the\n"
        "same bytes as one packet would (the header once), json one document (its columns' types\n"
        "from the first page). A table is held back up to %1 rows and shown whole when the result\n"
        "ends within them; past them those rows are printed and every later row as it comes, in\n"
        "the same column widths: a later value wider than its column is cut to it and ends with\n"
        "'…', so that every line stays aligned (--format csv shows every value whole). On a\n"
        "terminal a result longer than it goes through the pager as it comes; leaving the pager\n"
        "cancels the rest. --max-rows N writes N rows and cancels the rest; a reader of the output\n"
        "that goes away (| head) or Ctrl-C cancels the call too, and the other machine stops\n"
        "reading. A page whose number does not follow the one before or whose columns are not the\n"
        "first page's ends the call before any of its rows is written. --timeout bounds each wait\n"
        "(for the next page too, and so for a pager not read on); --max-time bounds the whole\n"
        "statement, its pages included.\n\n"
        "HOST may be HOST:PORT (the same as --port: the channel uses one port on every machine),\n"
        "or remotesql://HOST[:PORT].\n"
        "Options may come anywhere before '--'; after '--' everything is HOST and SQL, so a\n"
        "statement may begin with '-' (one that opens with a comment, '-- ...', needs no '--').\n\n"
        "Environment: REMOTESQL_HOST (HOST when none is given; then a lone argument with a blank\n"
        "in it is the statement, and '-' or '' standard input), REMOTESQL_PORT, REMOTESQL_BIND,\n"
        "REMOTESQL_TIMEOUT, REMOTESQL_MAX_RESULT_MB (as --port, --bind, --timeout,\n"
        "--max-result-mb; options win), and below them the user's remotesql.conf (host, port,\n"
        "timeout, format, key_file in its [exec] section; README says where it lives),\n"
        "PAGER (for results longer than the terminal; default 'less -S', empty for none), LANG /\n"
        "LC_MESSAGES (zh_TW: the channel's texts in their original Traditional Chinese; English\n"
        "otherwise).\n\n"
        "A result set or the rows affected go to standard output (exit 0); the other machine's\n"
        "error text to standard error (exit 3); a local failure to standard error (exit 1:\n"
        "time-out, network, a destination where nothing holds the port, size, a write that\n"
        "failed); bad usage exits 2, an interruption 130, a reader of the output gone 141.");
} // namespace

int exec(const QStringList &args)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(Description.arg(PagedResultWriter::TableBufferRows));
    parser.addHelpOption();
    parser.addVersionOption();
    addChannelOptions(parser);
    parser.addOption({QStringLiteral("format"),
                      QStringLiteral("How to print a result set: table, csv, tsv, json or ndjson (default: "
                                     "table). json: {\"columns\": [{\"name\", \"type\"}], \"rows\": [[...]]}; "
                                     "ndjson: one JSON array per row; both answer a statement without a "
                                     "result set with {\"rows_affected\": N}."),
                      QStringLiteral("FORMAT"), QStringLiteral("table")});
    parser.addOption({QStringLiteral("null"),
                      QStringLiteral("How NULL shows in table, csv and tsv (default: (null), an empty field, \\N)."),
                      QStringLiteral("TEXT")});
    parser.addOption({{QStringLiteral("t"), QStringLiteral("no-header")},
                      QStringLiteral("Rows only: no header line, and no row count in a table.")});
    parser.addOption({{QStringLiteral("x"), QStringLiteral("expanded")},
                      QStringLiteral("A table a record at a time, a line per column (on a terminal this "
                                     "happens by itself when a row is wider than it, unless --format "
                                     "was given).")});
    parser.addOption({QStringLiteral("max-rows"),
                      QStringLiteral("Write only the first N rows of a result set; a result that comes in pages "
                                     "is cancelled once they are out (the other machine stops reading), and "
                                     "standard error says it stopped. Exit 0."),
                      QStringLiteral("N")});
    parser.addOption({QStringLiteral("max-time"),
                      QStringLiteral("The most one statement may take, from sending it to its last page, in "
                                     "seconds (default: %1; 0: no bound). Past it the call is cancelled, the "
                                     "rows written stay, and standard error says the call's limit ended it "
                                     "(exit 1, as a time-out). --timeout bounds each wait for the next "
                                     "datagram or page; this bounds the whole of a result that never ends.")
                              .arg(DefaultMaxCallMs / 1000),
                      QStringLiteral("SECONDS")});
    parser.addOption(resultWindowOption());
    parser.addOption({QStringLiteral("no-pager"), QStringLiteral("Never page a long result.")});
    parser.addOption({QStringLiteral("timing"), QStringLiteral("Print each statement's round-trip time to standard error.")});
    parser.addOption({{QStringLiteral("f"), QStringLiteral("file")},
                      QStringLiteral("Run the statements of a script file (- for standard input)."), QStringLiteral("FILE")});
    parser.addOption({QStringLiteral("continue"), QStringLiteral("In a script, go on after a statement that fails.")});
    parser.addOption({{QStringLiteral("1"), QStringLiteral("single-transaction")},
                      QStringLiteral("Run the script (or the statement) as one transaction on the other machine: "
                                     "every statement applied, or none when one fails (at most %1 statements, "
                                     "%2 bytes in all).")
                              .arg(batch::MaxStatements)
                              .arg(SharedSectionSize)});
    parser.addOption({QStringLiteral("verbose"),
                      QStringLiteral("Also the channel's warnings and debug lines on standard error (late answers "
                                     "dropped, datagrams refused, ...).")});
    parser.addPositionalArgument(QStringLiteral("HOST"), QStringLiteral("The machine that runs the statements (HOST or HOST:PORT)."));
    parser.addPositionalArgument(QStringLiteral("SQL"), QStringLiteral("The statement, or - to read a script from standard input."));

    // Everything after "exec". A statement that opens with an SQL comment ("-- note\nselect
    // ...") is no option: an option never has a blank after its dashes. It ends the options as
    // '--' would.
    QStringList given = args.mid(2);
    for (qsizetype i = 0; i < given.size(); ++i) {
        const QString &a = given.at(i);
        if (a == QLatin1String("--"))
            break;
        if (a.size() > 2 && a.startsWith(QLatin1String("--")) && a.at(2).isSpace()) {
            given.insert(i, QStringLiteral("--"));
            break;
        }
    }
    // Help and the version come from the command line alone: the settings file and the
    // environment are read only for a run.
    if (parser.parse(QStringList{args.value(0)} + given)) {
        if (parser.isSet(QStringLiteral("help"))) {
            QString help = parser.helpText();
            help.replace(QStringLiteral("Usage: %1 [options]").arg(args.value(0)),
                         QStringLiteral("Usage: remotesql exec [options]"));
            return writeText(stdout, help) ? Done : OutputClosed;
        }
        if (parser.isSet(QStringLiteral("version")))
            return writeText(stdout, QStringLiteral("remotesql %1\n").arg(QCoreApplication::applicationVersion()))
                    ? Done : OutputClosed;
    }

    QString error;
    const std::optional<ExecDefaults> defaults = execDefaults(&error);
    if (!defaults)
        return usage(error);
    // The command's own arguments: the program, what the file and the environment set, then
    // the command line's, which win.
    QStringList own{args.value(0)};
    own += defaults->options;
    own += given;
    if (!parser.parse(own))
        return usage(parser.errorText());

    QStringList positional = parser.positionalArguments();
    if (const QString &defaultHost = defaults->host; !defaultHost.isEmpty()) {
        // A host never holds a blank, and is never '-' (standard input) or empty (a script on
        // standard input, or the shell); a statement nearly always holds a blank.
        const auto noHost = [](const QString &a) {
            return hasBlank(a) || a == QLatin1String("-") || a.trimmed().isEmpty();
        };
        if (positional.isEmpty() || (positional.size() == 1 && noHost(positional.at(0))))
            positional.prepend(defaultHost);
    }
    if (positional.isEmpty())
        return usage(QStringLiteral("HOST is needed (or REMOTESQL_HOST, or host= in %1)").arg(execConfigPath()));
    if (positional.size() > 2)
        return usage(QStringLiteral("one statement only; quote it"));
    QString host = hostFromUrl(positional.at(0));
    if (host.trimmed().isEmpty())
        return usage(QStringLiteral("HOST is empty"));
    if (hasBlank(host))
        return usage(QStringLiteral("'%1' is no host (HOST comes first, or set REMOTESQL_HOST)").arg(host));
    std::optional<quint16> hostPort;
    if (!splitHostPort(&host, &hostPort, &error))
        return usage(error);
    // The file's key when neither the command line nor the environment names one.
    if (!defaults->keyFile.isEmpty() && !parser.isSet(QStringLiteral("key-file"))
        && qEnvironmentVariableIsEmpty("REMOTESQL_KEY_FILE"))
        qputenv("REMOTESQL_KEY_FILE", QFile::encodeName(defaults->keyFile));
    std::optional<ChannelSettings> settings = channelSettings(parser, &error);
    if (!settings)
        return usage(error);
    // What exec holds whole (the shell's listings) stays within it; a result written as it
    // comes is not held, and a table holds back a bounded number of rows.
    if (const std::optional<qint64> window = resultWindow(parser, &error))
        settings->maxResultBytes = *window;
    else
        return usage(error);
    if (parser.isSet(QStringLiteral("max-time"))) {
        const QString text = parser.value(QStringLiteral("max-time"));
        bool ok = false;
        const double seconds = text.toDouble(&ok);
        if (!ok || !(seconds >= 0) || seconds > 86400.0 * 365 || text.startsWith(QLatin1Char('+')))
            return usage(QStringLiteral("--max-time: not a number of seconds: '%1'").arg(text));
        // A bound of less than a millisecond is still a bound.
        settings->maxCallMs = seconds == 0 ? 0 : std::max<qint64>(1, qint64(seconds * 1000.0 + 0.5));
    }
    if (hostPort) {
        const QStringList given = args.mid(2);
        const bool portOption = std::any_of(given.begin(), given.end(), [](const QString &a) {
            return a == QLatin1String("--port") || a.startsWith(QLatin1String("--port="));
        });
        if (portOption && settings->port != *hostPort)
            return usage(QStringLiteral("two ports: %1 in HOST and %2 in --port").arg(*hostPort).arg(settings->port));
        settings->port = *hostPort;
    }

    DisplayOptions display;
    if (const std::optional<Format> f = parseFormat(parser.value(QStringLiteral("format"))))
        display.format.format = *f;
    else
        return usage(QStringLiteral("--format: table, csv, tsv, json or ndjson"));
    display.format.header = !parser.isSet(QStringLiteral("no-header"));
    if (parser.isSet(QStringLiteral("null")))
        display.format.null = parser.value(QStringLiteral("null"));
    // A format asked for is what is shown: only the default table turns into records when a row
    // is wider than the terminal.
    display.expanded = parser.isSet(QStringLiteral("expanded")) ? Expanded::On
            : parser.isSet(QStringLiteral("format"))            ? Expanded::Off
                                                                : Expanded::Auto;
    display.pager = !parser.isSet(QStringLiteral("no-pager"));
    display.timing = parser.isSet(QStringLiteral("timing"));
    if (parser.isSet(QStringLiteral("max-rows"))) {
        const QString text = parser.value(QStringLiteral("max-rows"));
        bool ok = false;
        const qint64 n = text.toLongLong(&ok);
        if (!ok || n < 0 || text.startsWith(QLatin1Char('+')))
            return usage(QStringLiteral("--max-rows: not a number of rows: '%1'").arg(text));
        display.maxRows = n;
    }
    const bool keepGoing = parser.isSet(QStringLiteral("continue"));
    const bool oneTransaction = parser.isSet(QStringLiteral("single-transaction"));
    if (oneTransaction && keepGoing)
        return usage(QStringLiteral("--single-transaction and --continue: one or the other (a transaction is all or nothing)"));
    // Standard error is for the answer's errors: what the channel notes on the way (a late
    // answer to another call dropped) is said only when asked for.
    QLoggingCategory::setFilterRules(parser.isSet(QStringLiteral("verbose"))
                                             ? QStringLiteral("remotesql.*.debug=true")
                                             : QStringLiteral("remotesql.*.warning=false"));

    // Where the statements come from: the argument, a script, or a person at a terminal.
    QString scriptName;
    QString sql;
    bool script = false;
    if (parser.isSet(QStringLiteral("file"))) {
        if (positional.size() > 1)
            return usage(QStringLiteral("a statement and --file: one or the other"));
        scriptName = parser.value(QStringLiteral("file"));
        script = true;
    } else if (positional.size() == 2 && !positional.at(1).trimmed().isEmpty()) {
        sql = positional.at(1);
        if (sql == QLatin1String("-")) {
            scriptName = sql;
            script = true;
        }
    } else if (!::isatty(STDIN_FILENO)) {
        // No statement (or an empty one): a script comes from standard input, as the help
        // says; only a person at a terminal gets the shell.
        scriptName = QStringLiteral("-");
        script = true;
    }
    QString scriptLabel;
    QList<ScriptStatement> statements;
    if (script) {
        // Read to its end before anything is cut or sent, whatever the pace of the pipe.
        const Result<QByteArray> bytes = readScript(scriptName);
        if (!bytes) {
            writeText(stderr, QStringLiteral("remotesql exec: %1\n").arg(bytes.errorString()));
            return LocalFailure;
        }
        sql = QString::fromUtf8(bytes.value());
        scriptLabel = scriptName == QLatin1String("-") ? QStringLiteral("standard input") : scriptName;
        statements = splitStatements(sql);
        // A statement no transfer can carry is refused before the first one is sent: a script
        // is not half run for a fault that was plain from its text.
        for (const ScriptStatement &statement : std::as_const(statements)) {
            if (statement.text.toUtf8().size() > SharedSectionSize) {
                writeText(stderr, QStringLiteral("remotesql: %1:%2: %3 (nothing of the script was sent)\n")
                                          .arg(scriptLabel).arg(statement.line).arg(readableText(tooLargeText())));
                return LocalFailure;
            }
        }
    }

    const bool shell = !script && sql.isEmpty();
    if (oneTransaction && shell)
        return usage(QStringLiteral("--single-transaction is for a script or a statement; in the shell, "
                                    "begin; ...; commit; makes one"));
    if (oneTransaction && script && statements.size() > batch::MaxStatements) {
        writeText(stderr, QStringLiteral("remotesql: %1: %2 statements; one transaction holds at most %3 (nothing "
                                         "of the script was sent)\n")
                                  .arg(scriptLabel).arg(statements.size()).arg(batch::MaxStatements));
        return LocalFailure;
    }
#ifndef REMOTESQL_FULL_PROGRAM
    // The line editor is remotesql-full's: a person at a terminal starts it, a script never.
    if (shell)
        return runFullProgram(args);
#endif

    StatementRunner runner(display);
    // Interrupted, the wait ends and the channel still goes down in order (a serving exec
    // hands its port on).
    SignalWatcher signals;
    QObject::connect(&signals, &SignalWatcher::terminationRequested, qApp, [&runner](int) { runner.interrupt(); });

    SetRemoteSQLSettings(*settings);
    int status = Done;
    if (shell) {
#ifdef REMOTESQL_FULL_PROGRAM
        status = runShell(host, runner);
#endif
    } else if (oneTransaction) {
        if (!script) {
            // The argument is cut like a script ("insert ...; insert ..."); its statements are
            // named by their place in the batch.
            statements = splitStatements(sql);
            for (ScriptStatement &s : statements)
                s.line = 0;
        }
        if (!statements.isEmpty())
            status = runner.runBatch(host, statements, script ? scriptLabel : QStringLiteral("the batch"));
    } else if (!script) {
        status = runner.run(host, sql);
    } else {
        int done = 0;
        for (const ScriptStatement &statement : statements) {
            const QString where = QStringLiteral("%1:%2: ").arg(scriptLabel).arg(statement.line);
            const int s = runner.interrupted() ? int(Interrupted) : runner.run(host, statement.text, where);
            if (s == Done) {
                ++done;
                continue;
            }
            if (status == Done)
                status = s;
            if (s == Interrupted || s == OutputClosed || !keepGoing) {
                if (s != OutputClosed)
                    writeText(stderr, QStringLiteral("remotesql exec: stopped at %1:%2; the %3 statement(s) before it "
                                                     "stay done (each statement is its own transaction)\n")
                                              .arg(scriptLabel).arg(statement.line).arg(done));
                break;
            }
        }
    }
    Application::instance().freeComponents();
    return status;
}

} // namespace remotesql::cli
