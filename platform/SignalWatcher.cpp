#include "SignalWatcher.h"

#include "FileDescriptor.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace remotesql {

namespace {
// Read by the handler, which may run on any thread at any moment: an atomic that needs no lock.
std::atomic<int> g_writeEnd{-1};
static_assert(std::atomic<int>::is_always_lock_free);
FileDescriptor g_pair[2];

extern "C" void onSignal(int signal)
{
    // The interrupted code may be about to read errno: the write must not change it.
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    const int fd = g_writeEnd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}
} // namespace

SignalWatcher::SignalWatcher(QObject *parent) : QObject(parent)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0)
        return;
    g_pair[0] = FileDescriptor(fds[0]);
    g_pair[1] = FileDescriptor(fds[1]);
    g_writeEnd.store(g_pair[1].get());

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
    g_writeEnd.store(-1);
    g_pair[1] = FileDescriptor();
    g_pair[0] = FileDescriptor();
}

} // namespace remotesql
