#include "SignalWatcher.h"

#include "FileDescriptor.h"

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace remotesql {

namespace {
int g_writeEnd = -1;
FileDescriptor g_pair[2];

extern "C" void onSignal(int signal)
{
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t n = ::write(g_writeEnd, &byte, 1);
}
} // namespace

SignalWatcher::SignalWatcher(QObject *parent) : QObject(parent)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0)
        return;
    g_pair[0] = FileDescriptor(fds[0]);
    g_pair[1] = FileDescriptor(fds[1]);
    g_writeEnd = g_pair[1].get();

    m_notifier = std::make_unique<QSocketNotifier>(g_pair[0].get(), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        while (::read(g_pair[0].get(), &byte, 1) == 1)
            Q_EMIT terminationRequested(byte);
    });

    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        ::sigaction(sig, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

SignalWatcher::~SignalWatcher()
{
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
        ::signal(sig, SIG_DFL);
    m_notifier.reset();
    g_writeEnd = -1;
    g_pair[1] = FileDescriptor();
    g_pair[0] = FileDescriptor();
}

} // namespace remotesql
