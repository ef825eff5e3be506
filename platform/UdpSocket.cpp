#include "UdpSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace remotesql {

namespace {
// Larger than any UDP payload, so nothing is cut short unseen.
constexpr size_t MaxDatagram = 65536;

sockaddr_in socketAddress(const QHostAddress &address, quint16 port)
{
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address.isNull() ? INADDR_ANY : address.toIPv4Address());
    return sa;
}
} // namespace

Result<UdpSocket> UdpSocket::bind(const QHostAddress &address, quint16 port)
{
    using R = Result<UdpSocket>;
    if (!address.isNull() && address.protocol() != QAbstractSocket::IPv4Protocol
        && address != QHostAddress::AnyIPv4)
        return R::failure(QStringLiteral("Only IPv4 addresses are supported: %1").arg(address.toString()));
    UdpSocket s;
    s.m_fd = FileDescriptor(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.m_fd.valid())
        return R::failure(osErrorText("cannot create a UDP socket", errno));
    const sockaddr_in sa = socketAddress(address, port);
    if (::bind(s.m_fd.get(), reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0)
        return R::failure(osErrorText("cannot bind the UDP socket", errno));
    sockaddr_in bound = {};
    socklen_t length = sizeof bound;
    ::getsockname(s.m_fd.get(), reinterpret_cast<sockaddr *>(&bound), &length);
    s.m_address = QHostAddress(ntohl(bound.sin_addr.s_addr));
    s.m_port = ntohs(bound.sin_port);
    return R(std::move(s));
}

Status UdpSocket::sendTo(QByteArrayView data, const QHostAddress &to, quint16 port) const
{
    const sockaddr_in sa = socketAddress(to, port);
    for (;;) {
        const ssize_t n = ::sendto(m_fd.get(), data.data(), size_t(data.size()), 0,
                                   reinterpret_cast<const sockaddr *>(&sa), sizeof sa);
        if (n == ssize_t(data.size()))
            return success();
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{m_fd.get(), POLLOUT, 0};
            ::poll(&p, 1, 1000);
            continue;
        }
        return Status::failure(osErrorText("cannot send the datagram", n < 0 ? errno : EMSGSIZE));
    }
}

std::optional<UdpSocket::Datagram> UdpSocket::receive() const
{
    QByteArray buffer(qsizetype(MaxDatagram), Qt::Uninitialized);
    sockaddr_in from = {};
    socklen_t length = sizeof from;
    ssize_t n;
    do {
        n = ::recvfrom(m_fd.get(), buffer.data(), MaxDatagram, MSG_DONTWAIT,
                       reinterpret_cast<sockaddr *>(&from), &length);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return std::nullopt; // nothing waiting (or an error the next wait will show again)
    buffer.truncate(n);
    return Datagram{std::move(buffer), QHostAddress(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port)};
}

void UdpSocket::drain() const
{
    char scrap[1];
    while (::recv(m_fd.get(), scrap, sizeof scrap, MSG_DONTWAIT | MSG_TRUNC) >= 0) { }
}

bool UdpSocket::waitReadable(int timeoutMs) const
{
    pollfd p{m_fd.get(), POLLIN, 0};
    return ::poll(&p, 1, std::max(0, timeoutMs)) > 0;
}

} // namespace remotesql
