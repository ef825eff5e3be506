#include "UdpClientEndpoint.h"

#include "LocalHost.h"

#include <QDeadlineTimer>
#include <QNetworkDatagram>

namespace remotesql {

namespace {
bool sameHost(const QHostAddress &from, const QHostAddress &to)
{
    if (from.toIPv4Address() == to.toIPv4Address())
        return true;
    return LocalHost::isOwnAddress(to) && LocalHost::isOwnAddress(from);
}
} // namespace

Status UdpClientEndpoint::open(const QHostAddress &bindAddress)
{
    const QHostAddress address = bindAddress.isNull() ? QHostAddress(QHostAddress::AnyIPv4)
                                                      : bindAddress;
    if (!m_socket.bind(address, 0, QAbstractSocket::DontShareAddress))
        return Status::failure(m_socket.errorString());
    return success();
}

void UdpClientEndpoint::dropQueued()
{
    while (m_socket.hasPendingDatagrams())
        m_socket.receiveDatagram(0);
}

Result<UdpClientEndpoint::Answer> UdpClientEndpoint::sendAndAwait(QByteArrayView datagram,
                                                                  const QHostAddress &to,
                                                                  quint16 port, qint64 timeoutMs)
{
    using R = Result<Answer>;
    dropQueued();
    if (m_socket.writeDatagram(datagram.data(), datagram.size(), to, port) != datagram.size())
        return R::failure(m_socket.errorString());

    QDeadlineTimer deadline(std::max<qint64>(timeoutMs, 0));
    for (;;) {
        if (!m_socket.hasPendingDatagrams()) {
            const qint64 left = deadline.remainingTime();
            if (left <= 0 || !m_socket.waitForReadyRead(int(std::min<qint64>(left, INT_MAX))))
                return Answer::NoAnswer;
            continue;
        }
        const QNetworkDatagram answer = m_socket.receiveDatagram();
        if (answer.senderPort() != port || !sameHost(answer.senderAddress(), to))
            continue; // not from the destination: not our acknowledgement
        return answer.data().isEmpty() ? Answer::NoAnswer : Answer::Acknowledged;
    }
}

} // namespace remotesql
