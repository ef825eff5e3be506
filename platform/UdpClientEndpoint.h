// The client endpoint: the socket every data datagram of a process leaves through, and on which
// the process waits, blocking, for each acknowledgement.
//
// Only a datagram from the destination's port and host is taken as its acknowledgement (a
// serving endpoint listening on all interfaces of this machine may answer from another of the
// machine's addresses); anything queued before the send (a late acknowledgement of an earlier,
// failed transfer) is dropped first, so it can never stand in for the answer to a later one.
#pragma once

#include "Result.h"
#include "UdpSocket.h"

#include <QByteArrayView>
#include <QHostAddress>

#include <optional>

namespace remotesql {

class UdpClientEndpoint
{
public:
    enum class Answer {
        Acknowledged,
        NoAnswer, // nothing in time, or an empty datagram in its place
    };

    // Binds to bindAddress (any address when null) on a port the system picks.
    Status open(const QHostAddress &bindAddress);
    quint16 localPort() const { return m_socket ? m_socket->localPort() : 0; }

    // Sends one datagram and waits at most timeoutMs for its acknowledgement.
    Result<Answer> sendAndAwait(QByteArrayView datagram, const QHostAddress &to, quint16 port,
                                qint64 timeoutMs);

private:
    std::optional<UdpSocket> m_socket;
};

} // namespace remotesql
