/*
 * Hands out addresses and ports for test machines and plays a peer on a plain UDP socket. A
 * FakePeer binds in its constructor; its thread then loops in run(), storing datagrams under
 * m_mutex and answering by mode, until the destructor sets m_stop.
 */
#include "TestNet.h"

#include <QRandomGenerator>
#include <QSet>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace remotesql::test {

QHostAddress randomLoopback()
{
    static QSet<quint32> used;
    for (;;) {
        // The upper bounds are exclusive: x is 1 to 254, so 127.0.y.z can't come up, and z is 2 to
        // 254. For x=1, y=0, z=2 the address is 127.1.0.2.
        const quint32 x = QRandomGenerator::global()->bounded(1u, 255u);
        const quint32 y = QRandomGenerator::global()->bounded(0u, 256u);
        const quint32 z = QRandomGenerator::global()->bounded(2u, 255u);
        const quint32 address = (127u << 24) | (x << 16) | (y << 8) | z;
        if (!used.contains(address)) {
            used.insert(address);
            return QHostAddress(address);
        }
    }
}

quint16 randomPort()
{
    for (;;) {
        const quint16 port = quint16(QRandomGenerator::global()->bounded(20000, 60000));
        QUdpSocket probe;
        // Binding on all interfaces without sharing fails if the port is taken on any one address;
        // the probe closes on return, freeing the port for the caller.
        if (probe.bind(QHostAddress::AnyIPv4, port, QAbstractSocket::DontShareAddress))
            return port;
    }
}

ChannelSettings machineSettings(const QHostAddress &address, quint16 port, int timeoutMs)
{
    ChannelSettings s;
    s.bindAddress = address;
    s.port = port;
    s.receiveTimeoutMs = timeoutMs;
    return s;
}

FakePeer::FakePeer(const QHostAddress &address, quint16 port, Mode mode) : m_mode(mode)
{
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address.toIPv4Address());
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
        qFatal("FakePeer: cannot bind %s:%u", qPrintable(address.toString()), port);
    // Started last, once the socket is bound, because run() uses m_fd from its first pass.
    m_thread = std::thread([this] { run(); });
}

FakePeer::~FakePeer()
{
    // The thread must have ended before the descriptor is closed; poll's 20 ms limit keeps the
    // join short.
    m_stop = true;
    m_thread.join();
    ::close(m_fd);
}

QList<QByteArray> FakePeer::received() const
{
    std::lock_guard lock(m_mutex);
    return m_received;
}

void FakePeer::run()
{
    QByteArray buffer(65536, Qt::Uninitialized);
    while (!m_stop) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0)
            continue;
        sockaddr_in from = {};
        socklen_t fromLen = sizeof from;
        const ssize_t n = ::recvfrom(m_fd, buffer.data(), size_t(buffer.size()), 0,
                                     reinterpret_cast<sockaddr *>(&from), &fromLen);
        if (n < 0)
            continue;
        {
            // Recorded before the answer goes out, so a sender that has its acknowledgement will
            // find the datagram in received().
            std::lock_guard lock(m_mutex);
            m_received.append(QByteArray(buffer.constData(), n));
        }
        const char ack[] = "Received.";
        switch (m_mode) {
        case Mode::Acknowledge:
            ::sendto(m_fd, ack, 9, 0, reinterpret_cast<sockaddr *>(&from), fromLen);
            break;
        case Mode::EmptyAnswer:
            ::sendto(m_fd, ack, 0, 0, reinterpret_cast<sockaddr *>(&from), fromLen);
            break;
        case Mode::Silent:
            break;
        }
    }
}

} // namespace remotesql::test
