// One IPv4 UDP socket, owned: bound exclusively (no SO_REUSEADDR, so a second socket cannot
// share the address and port), non-blocking, closed exactly once.
#pragma once

#include "FileDescriptor.h"
#include "Result.h"

#include <QByteArray>
#include <QHostAddress>

#include <optional>

namespace remotesql {

class UdpSocket
{
public:
    struct Datagram {
        QByteArray data;
        QHostAddress sender;
        quint16 senderPort = 0;
    };

    static Result<UdpSocket> bind(const QHostAddress &address, quint16 port);

    int fd() const { return m_fd.get(); }
    QHostAddress localAddress() const { return m_address; }
    quint16 localPort() const { return m_port; }

    Status sendTo(QByteArrayView data, const QHostAddress &to, quint16 port) const;
    // The next waiting datagram, whole (up to 64 KiB); nullopt when none is waiting.
    std::optional<Datagram> receive() const;
    // Discards everything waiting.
    void drain() const;
    // Waits until a datagram is waiting or `timeoutMs` has passed (or a signal came); true when
    // something is waiting.
    bool waitReadable(int timeoutMs) const;

private:
    FileDescriptor m_fd;
    QHostAddress m_address;
    quint16 m_port = 0;
};

} // namespace remotesql
