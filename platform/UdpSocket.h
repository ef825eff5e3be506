// One IPv4 UDP socket, owned: bound exclusively (no SO_REUSEADDR, so a second socket cannot
// share the address and port), non-blocking, closed exactly once.
#pragma once

#include "FileDescriptor.h"
#include "Result.h"

#include <QByteArray>
#include <QHostAddress>

#include <memory>
#include <optional>
#include <vector>

namespace remotesql {

class UdpSocket
{
public:
    struct Datagram {
        QByteArray data;
        QHostAddress sender;
        quint16 senderPort = 0;
        // The address the datagram was sent to (with enablePacketInfo(); null otherwise).
        QHostAddress destination;
    };
    // An ICMP error reported for a datagram this socket sent (with enableErrorQueue()).
    struct SendError {
        QHostAddress to;
        quint16 toPort = 0;
        int error = 0; // errno value: ECONNREFUSED, EHOSTUNREACH, ...
    };

    static Result<UdpSocket> bind(const QHostAddress &address, quint16 port);

    // Learn each datagram's destination address, so that an answer can leave from it.
    Status enablePacketInfo();
    // Keep ICMP errors for sent datagrams, to be read with takeError().
    Status enableErrorQueue();

    int fd() const { return m_fd.get(); }
    QHostAddress localAddress() const { return m_address; }
    quint16 localPort() const { return m_port; }

    // `from` (when not null) is the source address the datagram leaves with, for a socket
    // bound to all addresses. Never waits: when the socket's buffer is full (EAGAIN, ENOBUFS)
    // the datagram is not sent, and `transient` (when given) is set.
    Status sendTo(QByteArrayView data, const QHostAddress &to, quint16 port,
                  const QHostAddress &from = {}, bool *transient = nullptr) const;
    // The datagrams waiting, up to `max`, in one system call. A datagram longer than
    // MaxReceived is cut there (so it is still seen to be too long). errorPending: an ICMP error
    // for a datagram this socket sent is waiting (see takeError()).
    static constexpr qsizetype MaxReceived = 8193;
    struct Batch {
        std::vector<Datagram> datagrams;
        bool errorPending = false;
    };
    Batch receive(int max = 16) const;
    // The next queued ICMP error; nullopt when there is none.
    std::optional<SendError> takeError() const;

private:
    FileDescriptor m_fd;
    QHostAddress m_address;
    quint16 m_port = 0;
    bool m_packetInfo = false;
    // Receive buffers, kept between calls; left uninitialised, so that only what datagrams
    // fill is ever touched (a short run receives a few small ones).
    mutable std::unique_ptr<char[]> m_scratch;
};

} // namespace remotesql
