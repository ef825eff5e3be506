#include "UdpSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/errqueue.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <sys/socket.h>

namespace remotesql {

namespace {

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
                         const QHostAddress &from, bool *transient) const
{
    if (transient)
        *transient = false;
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
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) && transient)
            *transient = true;
        return Status::failure(osErrorText("cannot send the datagram", n < 0 ? errno : EMSGSIZE));
    }
}

UdpSocket::Batch UdpSocket::receive(int max) const
{
    Batch batch;
    constexpr int MaxBatch = 16;
    constexpr size_t ControlSize = CMSG_SPACE(sizeof(in_pktinfo));
    max = std::clamp(max, 1, MaxBatch);
    if (!m_scratch)
        m_scratch.reset(new char[size_t(MaxBatch) * size_t(MaxReceived)]);
    std::array<mmsghdr, MaxBatch> messages = {};
    std::array<iovec, MaxBatch> iovs;
    std::array<sockaddr_in, MaxBatch> from = {};
    alignas(cmsghdr) std::array<char, MaxBatch * ControlSize> control;
    for (int i = 0; i < max; ++i) {
        iovs[i] = {m_scratch.get() + size_t(i) * MaxReceived, size_t(MaxReceived)};
        msghdr &h = messages[i].msg_hdr;
        h.msg_name = &from[i];
        h.msg_namelen = sizeof(sockaddr_in);
        h.msg_iov = &iovs[i];
        h.msg_iovlen = 1;
        h.msg_control = control.data() + size_t(i) * ControlSize;
        h.msg_controllen = ControlSize;
    }
    int n;
    for (;;) {
        n = ::recvmmsg(m_fd.get(), messages.data(), unsigned(max), MSG_DONTWAIT, nullptr);
        if (n >= 0)
            break;
        if (errno == EINTR)
            continue;
        // A pending ICMP error is reported here once; it waits in the error queue as well.
        if (isReportedNetworkError(errno) && !batch.errorPending) {
            batch.errorPending = true;
            continue;
        }
        return batch; // nothing waiting
    }
    batch.datagrams.reserve(size_t(n));
    for (int i = 0; i < n; ++i) {
        msghdr &h = messages[i].msg_hdr;
        Datagram d{QByteArray(static_cast<const char *>(iovs[i].iov_base), qsizetype(messages[i].msg_len)),
                   QHostAddress(ntohl(from[i].sin_addr.s_addr)), ntohs(from[i].sin_port), {}};
        if (m_packetInfo) {
            for (cmsghdr *c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info;
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    d.destination = QHostAddress(ntohl(info.ipi_addr.s_addr));
                }
            }
        }
        batch.datagrams.push_back(std::move(d));
    }
    return batch;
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

} // namespace remotesql
