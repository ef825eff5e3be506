// The serving endpoint: the one UDP socket of a machine bound to the channel's port.
//
// The bind is exclusive (no SO_REUSEADDR, which Qt's default bind mode would set on Linux and
// which would let a second process share the port and split the machine's traffic between two
// serving processes). Received datagrams are announced one at a time through
// datagramReceived() from the event loop of the thread that owns the endpoint.
#pragma once

#include "Result.h"
#include "UdpSocket.h"

#include <QByteArrayView>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QObject>
#include <QSocketNotifier>

#include <memory>
#include <optional>

namespace remotesql {

class UdpServingEndpoint : public QObject
{
    Q_OBJECT
public:
    explicit UdpServingEndpoint(QObject *parent = nullptr);
    ~UdpServingEndpoint() override;

    // Claims address:port for this process alone. Fails when any other socket holds it.
    Status open(const QHostAddress &address, quint16 port);
    void close();
    bool isOpen() const { return m_socket.has_value(); }
    QHostAddress localAddress() const;

    Status reply(const QNetworkDatagram &received, QByteArrayView data);

Q_SIGNALS:
    void datagramReceived(const QNetworkDatagram &datagram);

private:
    void readPending();

    std::optional<UdpSocket> m_socket;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace remotesql
