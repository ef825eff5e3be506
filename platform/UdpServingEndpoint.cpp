#include "UdpServingEndpoint.h"

namespace remotesql {

UdpServingEndpoint::UdpServingEndpoint(QObject *parent) : QObject(parent) { }

UdpServingEndpoint::~UdpServingEndpoint()
{
    close();
}

Status UdpServingEndpoint::open(const QHostAddress &address, quint16 port)
{
    if (isOpen())
        return success();
    Result<UdpSocket> socket = UdpSocket::bind(address, port);
    if (!socket)
        return Status::failure(socket.errorString());
    // Answers leave from the address each datagram was sent to, so a sender that accepts
    // answers from the address it addressed alone gets them on a machine with several.
    m_socket.emplace(std::move(socket).value());
    if (Status s = m_socket->enablePacketInfo(); !s) {
        m_socket.reset();
        return s;
    }
    m_notifier = std::make_unique<QSocketNotifier>(m_socket->fd(), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &UdpServingEndpoint::readPending);
    return success();
}

void UdpServingEndpoint::close()
{
    m_notifier.reset();
    m_socket.reset();
}

QHostAddress UdpServingEndpoint::localAddress() const
{
    return m_socket ? m_socket->localAddress() : QHostAddress();
}

Status UdpServingEndpoint::reply(const QNetworkDatagram &received, QByteArrayView data)
{
    if (!m_socket)
        return Status::failure(QStringLiteral("The serving endpoint is closed"));
    return m_socket->sendTo(data, received.senderAddress(), quint16(received.senderPort()),
                            received.destinationAddress());
}

void UdpServingEndpoint::readPending()
{
    // What is waiting now, in one system call; the notifier fires again for anything later.
    // A handler may close the endpoint while we go through them.
    if (!m_socket)
        return;
    const quint16 port = m_socket->localPort();
    for (UdpSocket::Datagram &d : m_socket->receive().datagrams) {
        if (!m_socket)
            break;
        QNetworkDatagram datagram(std::move(d.data));
        datagram.setSender(d.sender, d.senderPort);
        datagram.setDestination(d.destination, port);
        Q_EMIT datagramReceived(datagram);
    }
}

} // namespace remotesql
