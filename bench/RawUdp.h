// Plain UDP sockets for the benchmarks' own stand-ins (servers, forwarders, raw senders), which
// work below the channel on purpose.
#pragma once

#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace remotesql::bench {

inline sockaddr_in socketAddress(const QString &address, quint16 port)
{
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = inet_addr(address.toLatin1().constData());
    return sa;
}

// A UDP socket bound to address:port (0: any port); -1 when it cannot be bound.
inline int boundSocket(const QString &address, quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in sa = socketAddress(address, port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

inline bool readable(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
}

} // namespace remotesql::bench
