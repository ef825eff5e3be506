// The serving endpoint: the one UDP socket of a machine bound to the channel's port.
//
// The bind is exclusive: Qt's default bind mode on Linux sets SO_REUSEADDR, which would let a
// second process share the port and split the machine's traffic between two serving processes.
// Received datagrams are announced one at a time through datagramReceived() on the thread that
// owns the endpoint.
#pragma once

#include "Result.h"

#include <QByteArrayView>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QObject>
#include <QUdpSocket>

namespace remotesql {

class UdpServingEndpoint : public QObject
{
    Q_OBJECT
public:
    explicit UdpServingEndpoint(QObject *parent = nullptr);

    // Claims address:port for this process alone. Fails when any other socket holds it.
    Status open(const QHostAddress &address, quint16 port);
    void close();
    bool isOpen() const;
    QHostAddress localAddress() const;
    quint16 localPort() const;

    Status reply(const QNetworkDatagram &received, QByteArrayView data);

Q_SIGNALS:
    void datagramReceived(const QNetworkDatagram &datagram);

private:
    void readPending();

    QUdpSocket m_socket;
};

} // namespace remotesql
