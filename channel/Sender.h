// Moves the bytes of the SendQueue: the client socket, its readiness and one timer, from the
// event loop of the thread that owns the sender. Every decision (order, what answers what,
// repeats, failures) is the queue's; this class sends what it says, feeds it what arrives, and
// calls each transfer's completion once. No call here loops or waits on the network: a send the
// socket cannot take now is reported to the queue, and the socket's error queue is drained
// whenever the socket is read, so an ICMP error can never leave it readable forever.
#pragma once

#include "Result.h"
#include "SendQueue.h"
#include "UdpSocket.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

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
    // cancel(). `done` may be called before this returns (a full queue).
    quint64 send(const QHostAddress &to, quint16 port, const TRemoteSQLHeader &header,
                 QByteArray payload, const QHostAddress &from, Completion done);
    // Drops a transfer without calling its completion.
    void cancel(quint64 id);
    // One datagram at once, outside every queue and never repeated: for a notice whose loss
    // costs little and that must never hold up the transfers queued for its destination.
    Status sendOnce(const QHostAddress &to, quint16 port, QByteArrayView datagram);

    // What is known of a destination.
    SendWindow::Peer peerOf(const QHostAddress &to, quint16 port) const;

private:
    qint64 nowUs() const { return m_clock.nsecsElapsed() / 1000; }
    void readPending();
    void onTimer();
    // Sends what the queue wants sent, runs the completions, and sets the timer.
    void pump();

    std::optional<UdpSocket> m_socket;
    std::unique_ptr<QSocketNotifier> m_readNotifier;
    QTimer m_timer;
    QElapsedTimer m_clock;
    SendQueue m_queue;
    std::unordered_map<quint64, Completion> m_completions;
    bool m_pumping = false;
};

} // namespace remotesql
