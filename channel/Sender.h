// Moves the bytes of the SendQueue: the client socket, its readiness and one timer, from the
// event loop of the thread that owns the sender. Every decision (order, what answers what,
// repeats, failures) is the queue's; this class sends what it says, feeds it what arrives, and
// calls each transfer's completion once. No call here loops or waits on the network: a send the
// socket cannot take now is reported to the queue, and the socket's error queue is drained
// whenever the socket is read, so an ICMP error can never leave it readable forever.
//
// With a key ring, a transfer queued with a key slot leaves sealed for its destination's serving
// port (every datagram of it, and the probes to its destination), and what comes back is opened
// before the queue sees it, as a reply to this socket at the address it was sent to. An answer
// that does not open is dropped; so is a plain datagram that would count for a destination it
// sends sealed to: anyone can forge one, so it never ends a keyed transfer. A keyed call that
// times out says that plain datagrams came from there (plainCameFrom).
#pragma once

#include "KeyedEnvelope.h"
#include "Result.h"
#include "SendQueue.h"
#include "UdpSocket.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>

namespace remotesql {

class Sender : public QObject
{
    Q_OBJECT
public:
    // How a transfer ended: an empty failure when every datagram was acknowledged; the cancel
    // token the acknowledgement of a statement's last datagram carried (0: none).
    struct Outcome {
        QString failure;
        quint64 cancelToken = 0;
        bool delivered() const { return failure.isEmpty(); }
    };
    // Called once per transfer from the event loop.
    using Completion = std::function<void(const Outcome &outcome)>;

    explicit Sender(int timeoutMs, QObject *parent = nullptr);
    ~Sender() override;

    // Binds the client socket to bindAddress (any when null) on a port the system picks.
    Status open(const QHostAddress &bindAddress);
    quint16 localPort() const { return m_socket ? m_socket->localPort() : 0; }

    // Queues a transfer of `payload` (its length is header.Size; the caller has checked it).
    // `from`, when not null, is the source address its datagrams leave with. Returns an id for
    // cancel(). `done` may be called before this returns (a full queue).
    // `keySlot`: the key of the ring it is sealed with; -1: plain.
    // `answer`: it answers a statement from `to` (see SendQueue: proven destinations).
    quint64 send(const QHostAddress &to, quint16 port, const TRemoteSQLHeader &header,
                 QByteArray payload, const QHostAddress &from, Completion done, int keySlot = -1,
                 bool answer = false);
    // A plain datagram came from `from` while this process holds a key (dropped here or at the
    // serving endpoint); plainCameFrom() tells whether one came since the last keyed transfer to
    // that address began.
    void notePlain(const QHostAddress &from);
    bool plainCameFrom(const QHostAddress &to) const;
    // A sealed datagram came from this address: it is proven (see SendQueue).
    void prove(const QHostAddress &to, quint16 port);
    bool proven(const QHostAddress &to, quint16 port) const;
    // Answers to a destination not proven may spend `bytes` more.
    void allow(const QHostAddress &to, quint16 port, qsizetype bytes);
    // Pays `bytes` sent outside the queue to an answer's destination; false when it may not go.
    bool spend(const QHostAddress &to, quint16 port, qsizetype bytes);
    // Drops a transfer without calling its completion.
    void cancel(quint64 id);
    // One datagram at once, outside every queue and never repeated: for a notice whose loss
    // costs little and that must never hold up the transfers queued for its destination.
    Status sendOnce(const QHostAddress &to, quint16 port, QByteArrayView datagram, int keySlot = -1);

    // The keys transfers with a key slot are sealed with (shared with the serving endpoint;
    // each socket keeps its own replay guard).
    void setKeyRing(std::shared_ptr<KeyRing> keys) { m_keys = std::move(keys); }

    // What is known of a destination.
    SendWindow::Peer peerOf(const QHostAddress &to, quint16 port) const;
    // The version the destination's probe answer gave (0: not known); learn() asks for it.
    quint8 versionOf(const QHostAddress &to, quint16 port) const;
    // `forRequest`: asked by a requester of its own destination (see SendQueue::learn).
    void learn(const QHostAddress &to, quint16 port, int keySlot = -1, bool forRequest = false);

Q_SIGNALS:
    // What a destination takes became known (learn(), or a transfer's own probe): its
    // version, 0 when it never answered a probe within the time-out.
    void versionLearnt(const QHostAddress &to, quint16 port, quint8 version);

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
    // Bound on the destinations whose key slot is remembered for their probes.
    static constexpr size_t MaxKeyedDestinations = 1024;
    int destinationSlot(const QHostAddress &to, quint16 port) const;
    // Whether this process sends plainly to that destination (known, and without a key slot).
    bool sendsPlainTo(const QHostAddress &to, quint16 port) const;
    // Probes and answers of that destination are sealed with `keySlot` (-1 without a ring).
    void rememberSlot(const QHostAddress &to, quint16 port, int &keySlot);
    // Seals for the serving port `port` of `to`.
    QByteArray sealedFor(int keySlot, const QHostAddress &to, quint16 port, QByteArrayView inner);
    std::shared_ptr<KeyRing> m_keys;
    ReplayGuard m_guard; // of the replies this socket receives
    std::unordered_map<quint64, int> m_slotOf; // transfer id -> key slot
    std::map<std::pair<quint32, quint16>, int> m_destinationSlot;
    // Addresses plain datagrams came from since the last keyed transfer to them began, at most
    // MaxKeyedDestinations (then forgotten at once): named in a keyed call's time-out.
    std::set<quint32> m_plainFrom;
    bool m_pumping = false;
};

} // namespace remotesql
