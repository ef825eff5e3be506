#include "UdpClientEndpoint.h"

#include "LocalHost.h"

#include <QDeadlineTimer>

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
    Result<UdpSocket> socket = UdpSocket::bind(bindAddress, 0);
    if (!socket)
        return Status::failure(socket.errorString());
    m_socket.emplace(std::move(socket).value());
    return success();
}

Result<UdpClientEndpoint::Answer> UdpClientEndpoint::sendAndAwait(QByteArrayView datagram,
                                                                  const QHostAddress &to,
                                                                  quint16 port, qint64 timeoutMs)
{
    using R = Result<Answer>;
    if (!m_socket)
        return R::failure(QStringLiteral("The client endpoint is not open"));
    m_socket->drain();
    if (Status s = m_socket->sendTo(datagram, to, port); !s)
        return R::failure(s.errorString());

    const QDeadlineTimer deadline(std::max<qint64>(timeoutMs, 0));
    for (;;) {
        while (const std::optional<UdpSocket::Datagram> answer = m_socket->receive()) {
            if (answer->senderPort != port || !sameHost(answer->sender, to))
                continue; // not from the destination: not our acknowledgement
            return answer->data.isEmpty() ? Answer::NoAnswer : Answer::Acknowledged;
        }
        const qint64 left = deadline.remainingTime();
        if (left <= 0)
            return Answer::NoAnswer;
        m_socket->waitReadable(int(std::min<qint64>(left, INT_MAX)));
    }
}

} // namespace remotesql
