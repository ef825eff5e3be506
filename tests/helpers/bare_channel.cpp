// A program that holds the channel but has no database component: it acknowledges requests
// and answers none. Arguments: BIND_ADDRESS PORT. Prints "ready" once constructed; ends on
// SIGTERM.
#include "Application.h"
#include "BDERemoteSQLS.h"
#include "SignalWatcher.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    remotesql::ChannelSettings settings;
    settings.bindAddress = QHostAddress(QString::fromUtf8(argv[1]));
    settings.port = quint16(QByteArray(argv[2]).toUInt());
    remotesql::SignalWatcher signals;
    QObject::connect(&signals, &remotesql::SignalWatcher::terminationRequested, &app,
                     [] { QCoreApplication::exit(0); });
    remotesql::SetRemoteSQLSettings(settings);
    const bool serving = remotesql::RemoteSQL()->IsServer();
    std::printf("ready %s\n", serving ? "serving" : "client");
    std::fflush(stdout);
    const int status = QCoreApplication::exec();
    remotesql::Application::instance().freeComponents();
    return status;
}
