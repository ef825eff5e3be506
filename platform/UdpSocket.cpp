#include "UdpSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/errqueue.h>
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

bool isReportedNetworkError(int error)
{
    return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH
            || error == EHOSTDOWN;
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

Status UdpSocket::enablePacketInfo()
{
    const int on = 1;
    if (::setsockopt(m_fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
        return Status::failure(osErrorText("cannot ask for packet information", errno));
    m_packetInfo = true;
    return success();
}

Status UdpSocket::enableErrorQueue()
{
    const int on = 1;
    if (::setsockopt(m_fd.get(), IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0)
        return Status::failure(osErrorText("cannot ask for network errors", errno));
    return success();
}

Status UdpSocket::sendTo(QByteArrayView data, const QHostAddress &to, quint16 port,
                         const QHostAddress &from) const
{
    sockaddr_in sa = socketAddress(to, port);
    iovec iov{const_cast<char *>(data.data()), size_t(data.size())};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr msg = {};
    msg.msg_name = &sa;
    msg.msg_namelen = sizeof sa;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (!from.isNull() && m_address.toIPv4Address() == 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info = {};
        info.ipi_spec_dst.s_addr = htonl(from.toIPv4Address());
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    for (int reported = 0;;) {
        const ssize_t n = ::sendmsg(m_fd.get(), &msg, 0);
        if (n == ssize_t(data.size()))
            return success();
        if (n < 0 && errno == EINTR)
            continue;
        // An ICMP error for an earlier datagram (perhaps to another destination) is reported
        // once by whatever call comes next; it stays readable in the error queue.
        if (n < 0 && isReportedNetworkError(errno) && ++reported < 16)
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
    iovec iov{buffer.data(), MaxDatagram};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr msg = {};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(m_fd.get(), &msg, MSG_DONTWAIT);
        // A pending ICMP error is reported here once; it waits in the error queue as well.
    } while (n < 0 && (errno == EINTR || isReportedNetworkError(errno)));
    if (n < 0)
        return std::nullopt; // nothing waiting
    buffer.truncate(n);
    Datagram d{std::move(buffer), QHostAddress(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port), {}};
    if (m_packetInfo) {
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                d.destination = QHostAddress(ntohl(info.ipi_addr.s_addr));
            }
        }
    }
    return d;
}

std::optional<UdpSocket::SendError> UdpSocket::takeError() const
{
    char scrap[64];
    sockaddr_in to = {};
    iovec iov{scrap, sizeof scrap};
    alignas(cmsghdr) char control[512];
    msghdr msg = {};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(m_fd.get(), &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return std::nullopt;
    SendError e{QHostAddress(ntohl(to.sin_addr.s_addr)), ntohs(to.sin_port), 0};
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) {
            sock_extended_err ee;
            std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
            e.error = int(ee.ee_errno);
        }
    }
    return e;
}

void UdpSocket::drain() const
{
    char scrap[1];
    for (;;) {
        if (::recv(m_fd.get(), scrap, sizeof scrap, MSG_DONTWAIT | MSG_TRUNC) >= 0)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        if (errno != EINTR && !isReportedNetworkError(errno))
            return;
    }
}

bool UdpSocket::waitReadable(int timeoutMs) const
{
    pollfd p{m_fd.get(), POLLIN, 0};
    return ::poll(&p, 1, std::max(0, timeoutMs)) > 0;
}

} // namespace remotesql
