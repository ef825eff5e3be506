// remotesql: the channel for headless machines and scripts. Built twice from these sources:
// remotesql, which asks (exec, keygen, help) and hands the rest to remotesql-full, which also
// serves, writes the sample and runs the interactive shell (FullProgram.h says why).
//
//   remotesql serve [options]                 hold the channel's port and answer statements
//   remotesql exec [options] HOST [SQL]       run statements on HOST and print the answers
//   remotesql HOST [SQL]                      the same as exec
//   remotesql sample --postgres               print the sample database as SQL for PostgreSQL
//   remotesql help [COMMAND]                  what the commands and their options are
//   remotesql keygen > FILE                   a new key for a keyed network (--key-file)
//
// Exit status: 0 done, 1 local failure, 2 bad usage, 3 the remote side answered with an error,
// 130 interrupted, 141 the reader of the output went away.
#include "Commands.h"
#include "FullProgram.h"
#include "HeapReuse.h"
#include "Output.h"

#include <QCoreApplication>

namespace {
const char Usage[] =
        "usage: remotesql serve [options]               hold the port, answer statements\n"
        "       remotesql exec [options] HOST[:PORT] [SQL | -f FILE | -]\n"
        "                                               run statements on HOST, print the answers\n"
        "                                               (no SQL on a terminal: an interactive shell)\n"
        "       remotesql [options] HOST [SQL]          the same as exec (HOST an address, a dotted\n"
        "                                               name, HOST:PORT or localhost)\n"
        "       remotesql sample --postgres             the sample database as SQL for psql\n"
        "       remotesql keygen > FILE                 a new key for --key-file\n"
        "       remotesql help [COMMAND]                the options of a command\n"
        "       remotesql --version\n"
        "Environment: REMOTESQL_HOST, REMOTESQL_PORT, REMOTESQL_BIND, REMOTESQL_TIMEOUT\n"
        "('remotesql help exec' tells what they do).\n";
} // namespace

int main(int argc, char **argv)
{
    remotesql::reuseFreedHeap();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("remotesql"));
    QCoreApplication::setApplicationVersion(QStringLiteral(REMOTESQL_VERSION));

    using namespace remotesql::cli;
    QStringList args = QCoreApplication::arguments();
    const QString command = args.size() > 1 ? args.at(1) : QString();
#ifdef REMOTESQL_FULL_PROGRAM
    if (command == QLatin1String("serve"))
        return serve(args);
    if (command == QLatin1String("sample"))
        return sample(args);
#else
    // remotesql itself only asks: what serves or needs the database layer is remotesql-full's.
    if (command == QLatin1String("serve") || command == QLatin1String("sample")
        || (command == QLatin1String("help") && args.value(2) == QLatin1String("serve")))
        return runFullProgram(args);
#endif
    if (command == QLatin1String("exec"))
        return exec(args);
    if (command == QLatin1String("keygen"))
        return keygen(args);
    if (command == QLatin1String("help")) {
        const QString topic = args.value(2);
#ifdef REMOTESQL_FULL_PROGRAM
        if (topic == QLatin1String("serve"))
            return serve({args.at(0), topic, QStringLiteral("--help")});
#endif
        if (topic == QLatin1String("exec") || topic == QLatin1String("keygen"))
            return topic == QLatin1String("exec") ? exec({args.at(0), topic, QStringLiteral("--help")})
                                                  : keygen({args.at(0), topic, QStringLiteral("--help")});
        if (topic == QLatin1String("sample"))
            return writeText(stdout, QStringLiteral("usage: remotesql sample --postgres > sample.sql\n"
                                                    "The built-in sample database as an SQL script for PostgreSQL.\n"))
                    ? 0 : 141;
        if (!topic.isEmpty() && topic != QLatin1String("help")) {
            writeText(stderr, QStringLiteral("remotesql help: no command '%1'\n%2").arg(topic, QLatin1String(Usage)));
            return 2;
        }
        return writeText(stdout, QLatin1String(Usage)) ? 0 : 141;
    }
    if (command == QLatin1String("--version")) {
        return writeText(stdout, QStringLiteral("remotesql %1\n").arg(QLatin1String(REMOTESQL_VERSION))) ? 0 : 141;
    }
    if (command == QLatin1String("--help") || command == QLatin1String("-h"))
        return writeText(stdout, QLatin1String(Usage)) ? 0 : 141;
    if (command.isEmpty()) {
        writeText(stderr, QLatin1String(Usage));
        return 2;
    }
    // An option of exec, or a host (an address, a dotted name, HOST:PORT, localhost):
    // `remotesql HOST` as psql's `psql DBNAME`. A bare word is taken for a mistyped command
    // rather than a one-label host name, which `remotesql exec NAME` reaches.
    const bool looksLikeHost = command.contains(QLatin1Char('.')) || command.contains(QLatin1Char(':'))
            || command == QLatin1String("localhost");
    // A first argument with a blank in it is a statement: exec runs it on the host that
    // REMOTESQL_HOST or the user's remotesql.conf names, or says that none does.
    const bool statement = command.contains(QLatin1Char(' ')) || command.contains(QLatin1Char('\t'))
            || command.contains(QLatin1Char('\n'));
    if (command.startsWith(QLatin1Char('-')) || looksLikeHost || statement) {
        args.insert(1, QStringLiteral("exec"));
        return exec(args);
    }
    writeText(stderr, QStringLiteral("remotesql: no command '%1' (a host of that name: remotesql exec %1)\n%2")
                              .arg(command, QLatin1String(Usage)));
    return 2;
}
