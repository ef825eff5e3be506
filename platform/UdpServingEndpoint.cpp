#include "UdpServingEndpoint.h"

namespace remotesql {

UdpServingEndpoint::UdpServingEndpoint(QObject *parent) : QObject(parent), m_socket(this)
{
    connect(&m_socket, &QUdpSocket::readyRead, this, &UdpServingEndpoint::readPending);
}

Status UdpServingEndpoint::open(const QHostAddress &address, quint16 port)
{
    if (isOpen())
        return success();
    if (!m_socket.bind(address, port, QAbstractSocket::DontShareAddress)) {
        const QString error = m_socket.errorString();
        m_socket.abort();
        return Status::failure(error);
    }
    return success();
}

void UdpServingEndpoint::close()
{
    m_socket.close();
}

bool UdpServingEndpoint::isOpen() const
{
    return m_socket.state() == QAbstractSocket::BoundState;
}

QHostAddress UdpServingEndpoint::localAddress() const
{
    return m_socket.localAddress();
}

quint16 UdpServingEndpoint::localPort() const
{
    return m_socket.localPort();
}

Status UdpServingEndpoint::reply(const QNetworkDatagram &received, QByteArrayView data)
{
    if (m_socket.writeDatagram(data.data(), data.size(), received.senderAddress(),
                               quint16(received.senderPort()))
        < 0)
        return Status::failure(m_socket.errorString());
    return success();
}

void UdpServingEndpoint::readPending()
{
    // One datagram at a time; a handler may close the endpoint while we loop.
    while (isOpen() && m_socket.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_socket.receiveDatagram();
        if (!datagram.isValid())
            break;
        Q_EMIT datagramReceived(datagram);
    }
}

} // namespace remotesql
