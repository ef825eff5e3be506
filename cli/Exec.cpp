// remotesql exec: sends one statement to a machine and prints its answer.
//
// Streams and exit status, for scripts: a result set or the rows-affected text goes to standard
// output (0); the far end's error text goes to standard error (3); a local failure (time-out,
// network, size) goes to standard error (1); bad usage to standard error (2); --help and
// --version to standard output (0); interrupted, 130; the reader of standard output gone, 141.
#include "Commands.h"
#include "ChannelOptions.h"
#include "Output.h"
#include "ResultFormat.h"

#include "Application.h"
#include "BDERemoteSQLS.h"
#include "SignalWatcher.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

namespace remotesql::cli {

namespace {
enum ExitStatus {
    Done = 0,
    LocalFailure = 1,
    BadUsage = 2,
    RemoteMessage = 3,
    Interrupted = 130,
    OutputClosed = 141,
};

// The rows-affected message, followed by the line break every message text ends with.
bool isRowsAffected(const QString &text)
{
    const QString format = QString::fromUtf8(texts::RowsAffected);
    const qsizetype at = format.indexOf(QLatin1String("%d"));
    const QString before = format.left(at);
    const QString after = format.mid(at + 2) + QLatin1String("\r\n");
    if (!text.startsWith(before) || !text.endsWith(after) || text.size() <= before.size() + after.size())
        return false;
    bool number = false;
    text.mid(before.size(), text.size() - before.size() - after.size()).toLongLong(&number);
    return number;
}

int usage(const QString &why)
{
    writeText(stderr, QStringLiteral("remotesql exec: %1\nusage: remotesql exec [options] HOST SQL "
                                     "(remotesql exec --help)\n").arg(why));
    return BadUsage;
}
} // namespace

int exec(const QStringList &args)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
            "Run one statement on another machine and print its answer.\n\n"
            "A result set or the rows-affected text goes to standard output (exit 0); the other\n"
            "machine's error text to standard error (exit 3); a local failure to standard error\n"
            "(exit 1: time-out, network, a destination where nothing holds the port, size);\n"
            "bad usage exits 2, an interruption 130. Options come before HOST; everything after\n"
            "HOST is the statement, so it may start with '-' ('--' also ends the options)."));
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    parser.addHelpOption();
    parser.addVersionOption();
    addChannelOptions(parser);
    parser.addOption({QStringLiteral("format"),
                      QStringLiteral("How to print a result set: table, csv, tsv or json (default: table). "
                                     "json: {\"columns\": [{\"name\", \"type\"}], \"rows\": [[...]]}."),
                      QStringLiteral("FORMAT"), QStringLiteral("table")});
    parser.addOption({QStringLiteral("null"), QStringLiteral("How the table shows NULL (default: (null))."),
                      QStringLiteral("TEXT"), QStringLiteral("(null)")});
    parser.addOption({{QStringLiteral("t"), QStringLiteral("no-header")},
                      QStringLiteral("Rows only: no header line, and no row count in a table.")});
    parser.addPositionalArgument(QStringLiteral("HOST"), QStringLiteral("The machine that runs the statement."));
    parser.addPositionalArgument(QStringLiteral("SQL"), QStringLiteral("The statement, or - to read it from standard input."));

    // The command's own arguments: the program, then everything after "exec".
    QStringList own{args.value(0)};
    own += args.mid(2);
    if (!parser.parse(own))
        return usage(parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        QString help = parser.helpText();
        help.replace(QStringLiteral("Usage: %1 [options]").arg(own.first()),
                     QStringLiteral("Usage: remotesql exec [options]"));
        return writeText(stdout, help) ? Done : OutputClosed;
    }
    if (parser.isSet(QStringLiteral("version")))
        return writeText(stdout, QStringLiteral("remotesql %1\n").arg(QCoreApplication::applicationVersion()))
                ? Done : OutputClosed;
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 2)
        return usage(positional.size() < 2 ? QStringLiteral("HOST and SQL are needed")
                                           : QStringLiteral("one statement only; quote it"));
    if (positional.at(0).trimmed().isEmpty())
        return usage(QStringLiteral("HOST is empty"));
    QString error;
    const std::optional<ChannelSettings> settings = channelSettings(parser, &error);
    if (!settings)
        return usage(error);
    FormatOptions format;
    if (const std::optional<Format> f = parseFormat(parser.value(QStringLiteral("format"))))
        format.format = *f;
    else
        return usage(QStringLiteral("--format: table, csv, tsv or json"));
    format.header = !parser.isSet(QStringLiteral("no-header"));
    format.null = parser.value(QStringLiteral("null"));

    const QString host = positional.at(0);
    QString sql = positional.at(1);
    if (sql == QLatin1String("-")) {
        QFile in;
        if (!in.open(stdin, QIODevice::ReadOnly)) {
            writeText(stderr, QStringLiteral("remotesql exec: cannot read standard input\n"));
            return LocalFailure;
        }
        sql = QString::fromUtf8(in.readAll());
    }

    // Interrupted, the wait ends and the channel still goes down in order (a serving exec
    // hands its port on).
    bool interrupted = false;
    SignalWatcher signals;
    QObject::connect(&signals, &SignalWatcher::terminationRequested, qApp, [&interrupted] {
        interrupted = true;
        QCoreApplication::exit(Interrupted);
    });

    SetRemoteSQLSettings(*settings);
    int status = LocalFailure;
    try {
        TMyBDERemoteSQL *channel = RemoteSQL();
        channel->setAfterReceiveResult([&](QObject *, QIODevice &data, const QString &text) {
            bool written = true;
            if (data.size() == 0) {
                status = isRowsAffected(text) ? Done : RemoteMessage;
                written = writeText(status == Done ? stdout : stderr, text);
            } else {
                const Result<DataTable> table = decodePacket(data.readAll());
                if (!table)
                    throw Error(table.errorString());
                written = writeText(stdout, formatTable(table.value(), format));
                status = Done;
            }
            if (!written)
                status = OutputClosed;
        });
        channel->ExecuteRemoteSQL(host, sql);
    } catch (const Error &e) {
        writeText(stderr, QStringLiteral("remotesql exec: %1\n").arg(interrupted ? QStringLiteral("interrupted") : e.message()));
        status = interrupted ? Interrupted : LocalFailure;
    }
    Application::instance().freeComponents();
    return status;
}

} // namespace remotesql::cli
