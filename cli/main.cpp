// remotesql: the channel for headless machines and scripts.
//
//   remotesql serve [options]     hold the channel's port and answer statements
//
// Exit status: 0 done, 1 local failure, 2 bad usage.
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
    std::fprintf(stderr, "usage: remotesql serve [--bind ADDRESS] [--port N] [--timeout MS] "
                         "[--allow CIDR,...]\n");
    return command == QLatin1String("--help") || command == QLatin1String("-h") ? 0 : 2;
}
