// Sends transfers without blocking: every transfer is a SendWindow, driven by the client
// socket's readiness and one timer, from the event loop of the thread that owns the sender.
//
// Transfers to one destination (address and port) go one after another, in the order they were
// queued; transfers to different destinations proceed at once. What is learnt of a destination
// (its round trip, whether it understands numbered datagrams) is kept for the next transfer.
// An ICMP error for a destination fails its transfer at once, naming host and port.
#pragma once

#include "Result.h"
#include "SendWindow.h"
#include "UdpSocket.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace remotesql {

class Sender : public QObject
{
    Q_OBJECT
public:
    // Called once per transfer from the event loop: an empty text when every datagram was
    // acknowledged, the failure text otherwise.
    using Completion = std::function<void(const QString &failure)>;

    explicit Sender(int timeoutMs, QObject *parent = nullptr);
    ~Sender() override;

    // Binds the client socket to bindAddress (any when null) on a port the system picks.
    Status open(const QHostAddress &bindAddress);
    quint16 localPort() const { return m_socket ? m_socket->localPort() : 0; }

    // Queues a transfer of `payload` (its length is header.Size; the caller has checked it).
    // `from`, when not null, is the source address its datagrams leave with. Returns an id for
    // cancel().
    quint64 send(const QHostAddress &to, quint16 port, const TRemoteSQLHeader &header,
                 QByteArray payload, const QHostAddress &from, Completion done);
    // Drops a transfer without calling its completion.
    void cancel(quint64 id);

    // What is known of a destination.
    SendWindow::Peer peerOf(const QHostAddress &to, quint16 port) const;

private:
    struct Transfer {
        quint64 id = 0;
        TRemoteSQLHeader header;
        QByteArray payload;
        QHostAddress from;
        Completion done;
        std::optional<SendWindow> window;
    };
    struct Destination {
        QHostAddress address;
        quint16 port = 0;
        RttEstimator rtt;
        SendWindow::Peer peer = SendWindow::Peer::Unknown;
        qint64 peerLearntUs = 0;
        std::deque<Transfer> queue; // front: the transfer in flight
    };
    using Key = std::pair<quint32, quint16>;

    qint64 nowUs() const { return m_clock.nsecsElapsed() / 1000; }
    void readPending();
    void advance(Destination &d);
    void flush(Destination &d, Transfer &t);
    void onTimer();
    void rearm();

    int m_timeoutMs;
    std::optional<UdpSocket> m_socket;
    std::unique_ptr<QSocketNotifier> m_readNotifier;
    QTimer m_timer;
    QElapsedTimer m_clock;
    std::map<Key, Destination> m_destinations;
    quint64 m_nextId = 1;
    quint32 m_nonce = 0;
    bool m_walking = false; // onTimer() is walking m_destinations
};

} // namespace remotesql
