// remotesql: the channel for headless machines and scripts.
//
//   remotesql serve [options]            hold the channel's port and answer statements
//   remotesql exec [options] HOST SQL    run a statement on HOST and print the answer
//   remotesql sample --postgres          print the sample database as SQL for PostgreSQL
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

    const QStringList args = QCoreApplication::arguments();
    const QString command = args.size() > 1 ? args.at(1) : QString();
    if (command == QLatin1String("serve"))
        return remotesql::cli::serve(args);
    if (command == QLatin1String("exec"))
        return remotesql::cli::exec(args);
    if (command == QLatin1String("sample"))
        return remotesql::cli::sample(args);
    std::fprintf(stderr,
                 "usage: remotesql serve [--bind ADDRESS] [--port N] [--timeout MS] [--allow CIDR,...]\n"
                 "                       [--alias NAME]\n"
                 "       remotesql exec [--bind ADDRESS] [--port N] [--timeout MS]\n"
                 "                      [--format table|csv|json] HOST SQL\n"
                 "       remotesql sample --postgres   (the sample database as SQL for psql)\n");
    return command == QLatin1String("--help") || command == QLatin1String("-h") ? 0 : 2;
}
