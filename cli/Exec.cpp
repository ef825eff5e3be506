// remotesql exec: sends one statement to a machine and prints its answer.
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
enum ExitStatus { Done = 0, LocalFailure = 1, BadUsage = 2, RemoteMessage = 3, Interrupted = 130 };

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

} // namespace

int exec(const QStringList &args)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Run a statement on another machine and print its answer."));
    parser.addHelpOption();
    addChannelOptions(parser);
    parser.addOption({QStringLiteral("format"), QStringLiteral("How to print a result set: table, csv or json."),
                      QStringLiteral("FORMAT"), QStringLiteral("table")});
    parser.addPositionalArgument(QStringLiteral("HOST"), QStringLiteral("The machine that runs the statement."));
    parser.addPositionalArgument(QStringLiteral("SQL"), QStringLiteral("The statement, or - to read it from standard input."));
    if (!parser.parse(args)) {
        writeText(stderr, QStringLiteral("remotesql exec: %1\n").arg(parser.errorText()));
        return BadUsage;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        writeText(stdout, parser.helpText());
        return Done;
    }
    const QStringList positional = parser.positionalArguments().mid(1); // after "exec"
    if (positional.size() != 2) {
        writeText(stderr, QStringLiteral("usage: remotesql exec [options] HOST SQL\n"));
        return BadUsage;
    }
    QString error;
    const std::optional<ChannelSettings> settings = channelSettings(parser, &error);
    const std::optional<Format> format = parseFormat(parser.value(QStringLiteral("format")));
    if (!settings || !format) {
        writeText(stderr, QStringLiteral("remotesql exec: %1\n")
                              .arg(settings ? QStringLiteral("--format: table, csv or json") : error));
        return BadUsage;
    }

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
            if (data.size() == 0) {
                writeText(stdout, text);
                status = isRowsAffected(text) ? Done : RemoteMessage;
                return;
            }
            const Result<DataTable> table = decodePacket(data.readAll());
            if (!table)
                throw Error(table.errorString());
            writeText(stdout, formatTable(table.value(), *format));
            status = Done;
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
