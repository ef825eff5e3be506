// remotesql: the channel for headless machines and scripts.
//
//   remotesql serve [options]            hold the channel's port and answer statements
//   remotesql exec [options] HOST SQL    run a statement on HOST and print the answer
//   remotesql sample --postgres          print the sample database as SQL for PostgreSQL
//   remotesql keygen > FILE              a new key for a keyed network (--key-file)
//
// Exit status: 0 done, 1 local failure, 2 bad usage, 3 the remote side answered with an error,
// 130 interrupted.
#include "Commands.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("remotesql"));
    QCoreApplication::setApplicationVersion(QStringLiteral(REMOTESQL_VERSION));

    const QStringList args = QCoreApplication::arguments();
    const QString command = args.size() > 1 ? args.at(1) : QString();
    if (command == QLatin1String("serve"))
        return remotesql::cli::serve(args);
    if (command == QLatin1String("exec"))
        return remotesql::cli::exec(args);
    if (command == QLatin1String("sample"))
        return remotesql::cli::sample(args);
    if (command == QLatin1String("keygen"))
        return remotesql::cli::keygen(args);
    const QString usage = QStringLiteral(
            "usage: remotesql serve [options]           hold the port, answer statements\n"
            "       remotesql exec [options] HOST SQL   run a statement on HOST, print the answer\n"
            "       remotesql sample --postgres         the sample database as SQL for psql\n"
            "       remotesql keygen > FILE             a new key for --key-file\n"
            "       remotesql --version\n"
            "'remotesql serve --help' and 'remotesql exec --help' tell the options.\n");
    if (command == QLatin1String("--version")) {
        std::printf("remotesql %s\n", REMOTESQL_VERSION);
        return 0;
    }
    const bool help = command == QLatin1String("--help") || command == QLatin1String("-h");
    const QByteArray text = usage.toUtf8();
    std::fputs(text.constData(), help ? stdout : stderr);
    return help ? 0 : 2;
}
