// The sending side of the channel for every destination at once, as a state machine with no I/O
// of its own: the caller feeds it what happens (a transfer queued, a datagram that reached the
// sending socket, an ICMP error, the time, a cancel) and takes from it the datagrams to send,
// the transfers that ended, what it learnt of destinations and when it next wants to be woken.
// `Sender` only moves its bytes.
//
// Lanes. The transfers to one destination (address and port) go in lanes: one per call (its
// requester id and request number) for numbered transfers, and one for every plain transfer.
// Within a lane transfers go one after another, in the order they were queued (the pages of one
// result). Lanes do not wait for each other once the destination is known to number its
// acknowledgements: each acknowledgement then names the call and datagram it answers, so a slow
// reader of one result, or an answer its destination never takes, holds up its own lane and
// nothing else. Until the destination is known to number, one transfer is in flight there at a
// time, in the order queued, since a plain "Received." names nothing. Transfers to different
// destinations proceed at once. What is learnt of a destination (its round trip, whether it
// numbers, its version) is kept for the next transfer, for a while.
//
// What counts as an answer, and for which transfer:
//  - only a datagram from the destination's address and port (a base-protocol serving endpoint
//    of this machine bound to all addresses may answer from another of the machine's own
//    addresses, which is taken as the destination's);
//  - an extended acknowledgement, or a restart notice, for the lane of the call it names only;
//    the SendWindow checks that it names its datagram;
//  - a plain acknowledgement (or anything else) for the plain lane's transfer in flight, or for
//    the one transfer in flight to a destination not known to number;
//  - an ICMP error for every transfer in flight there (SendWindow::onUnreachable says what
//    becomes of each);
//  - when a transfer fails for want of an answer and its destination is not known to number its
//    acknowledgements, every transfer queued there fails with it: a late plain acknowledgement of
//    the failed one cannot be told from an answer to the next, and would report the next as
//    delivered although its destination never saw it;
//  - an acknowledgement that refuses its datagram (the receiver has no call waiting for it)
//    fails that transfer at once.
// At most MaxQueuedPerDestination transfers wait for one destination (in all its lanes); one more
// fails at once. Probe nonces come from the caller's source of random numbers: a nonce that
// could be guessed would let anyone answer a probe for the destination.
//
// Proven destinations. An answer goes to the address its statement came from, which anyone can
// write into a datagram: a destination is *proven* while it has, within ProofMemoryUs, answered
// a probe (its random nonce), acknowledged a datagram of ours by name, or been vouched for by the
// caller (a sealed datagram came from it). To a destination not proven, answers to its statements
// and the probes sent for them spend a budget that the caller allows (a few times what the
// destination's statements weighed): the first datagram of an answer is cut to what is left, and
// a datagram the budget cannot pay for is not sent (as if lost: it goes once the destination is
// proven). Whoever forges a statement with another machine's address makes us send that machine
// no more than a few times what the forgery cost. At most MaxProbesPerMinute probes go to one
// destination a minute.
#pragma once

#include "SendWindow.h"

#include <QHostAddress>
#include <QString>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace remotesql {

class SendQueue
{
public:
    // Transfers waiting for one destination (those in flight included), in all its lanes.
    static constexpr size_t MaxQueuedPerDestination = 64;
    // Destinations remembered with nothing queued, at the most.
    static constexpr size_t MaxIdleDestinations = 256;
    // What was learnt of a destination holds this long after it was last confirmed: its
    // serving process may be replaced by another program meanwhile.
    static constexpr qint64 PeerMemoryUs = 60'000'000;
    static constexpr qint64 ProofMemoryUs = 60'000'000;
    static constexpr int MaxProbesPerMinute = 60;

    struct Datagram {
        quint64 id = 0; // the transfer it belongs to (0: a probe of no transfer)
        QHostAddress to;
        quint16 port = 0;
        QHostAddress from; // the source address it leaves with; null: the socket's
        QByteArray bytes;
    };
    struct Completion {
        quint64 id = 0;
        QString failure; // empty: every datagram was acknowledged
        quint64 cancelToken = 0; // what the acknowledgement of its last datagram carried
    };
    // What a probe told of a destination: its version, or 0 when it never answered.
    struct Learnt {
        QHostAddress to;
        quint16 port = 0;
        quint8 version = 0;
    };
    // Whether an address is one of this machine's own (loopback included).
    using OwnAddress = std::function<bool(const QHostAddress &)>;
    // Numbers no one can guess (the probes' nonces); a counter when not given (tests).
    using Random = std::function<quint32()>;

    explicit SendQueue(qint64 timeoutMs, OwnAddress isOwn = {}, Random random = {});

    // Queues a transfer of `payload` (its length is header.Size; the caller has checked it).
    // Returns its id (never 0). `chunk`: the most payload bytes per datagram. `answer`: it
    // answers a statement that came from the destination (and spends its budget while it is not
    // proven).
    quint64 enqueue(const QHostAddress &to, quint16 port, const TRemoteSQLHeader &header,
                    QByteArray payload, const QHostAddress &from, qint64 nowUs,
                    qsizetype chunk = LargestChunk, bool answer = false);
    // The destination is proven (a sealed datagram came from it), and whether it is.
    void prove(const QHostAddress &to, quint16 port, qint64 nowUs);
    bool proven(const QHostAddress &to, quint16 port, qint64 nowUs) const;
    // Answers to the destination may spend `bytes` more while it is not proven (at most
    // MaxBudget in all).
    void allow(const QHostAddress &to, quint16 port, qsizetype bytes);
    // Spends `bytes` of the destination's budget for something sent outside the queue: false
    // (and nothing spent) when it is not proven and the budget cannot pay.
    bool spend(const QHostAddress &to, quint16 port, qsizetype bytes, qint64 nowUs);
    static constexpr qsizetype MaxBudget = 64 * 1024;
    // Ends a transfer without a completion.
    void cancel(quint64 id, qint64 nowUs);
    // A datagram that reached the sending socket.
    // The destination whose transfers a datagram from sender:senderPort would count for (the
    // sender itself, or on this machine another of its addresses); nullopt: none.
    std::optional<std::pair<QHostAddress, quint16>> answeredBy(const QHostAddress &sender, quint16 senderPort);
    void onDatagram(const QHostAddress &sender, quint16 senderPort, QByteArrayView bytes,
                    qint64 nowUs);
    // An ICMP error for a datagram sent to `to`:`port`.
    void onUnreachable(const QHostAddress &to, quint16 port, const QString &reason, qint64 nowUs);
    // A datagram of transfer `id` could not be handed to the network. `transient`: the socket's
    // buffer was full (a numbered transfer takes that as a loss and repeats the datagram; an
    // unnumbered one can repeat nothing and fails).
    void onSendFailed(quint64 id, const QString &reason, bool transient, qint64 nowUs);
    // Call at or after nextDeadlineUs().
    void onTimer(qint64 nowUs);

    std::vector<Datagram> takeOutgoing() { return std::exchange(m_outgoing, {}); }
    std::vector<Completion> takeCompletions() { return std::exchange(m_completions, {}); }
    std::vector<Learnt> takeLearnt() { return std::exchange(m_learnt, {}); }
    // The earliest time a transfer wants to be woken; -1: none.
    qint64 nextDeadlineUs() const;

    SendWindow::Peer peerOf(const QHostAddress &to, quint16 port, qint64 nowUs) const;
    // The version a destination's probe answer gave (0: unknown, or too long ago).
    quint8 versionOf(const QHostAddress &to, quint16 port, qint64 nowUs) const;
    // Asks a destination what it understands: a probe now, repeated at its retransmission
    // time-out until it answers or the time-out has passed (a peer of the base protocol never
    // does); either way takeLearnt() tells. Nothing is sent while its version is known or a
    // probe of it is out. The serving side's probes (whether a requester takes pages) are paid
    // like answers; a requester's own (`forRequest`: whether its destination runs batches) go
    // to where it chose to send, and are not.
    void learn(const QHostAddress &to, quint16 port, qint64 nowUs, bool forRequest = false);
    // Transfers queued for a destination, those in flight included.
    size_t queued(const QHostAddress &to, quint16 port) const;
    bool empty() const;

private:
    struct Transfer {
        quint64 id = 0;
        TRemoteSQLHeader header;
        QByteArray payload;
        QHostAddress from;
        qsizetype chunk = LargestChunk;
        bool answer = false;
        std::optional<SendWindow> window; // set once it started
    };
    // A call's lane: (requester id, request number); every plain transfer's: (0, 0).
    using LaneKey = std::pair<quint32, quint16>;
    struct Destination {
        QHostAddress address;
        quint16 port = 0;
        RttEstimator rtt;
        SendWindow::Peer peer = SendWindow::Peer::Unknown;
        qint64 peerLearntUs = 0;
        quint8 version = 0;
        // learn(): the probe out, its nonce, when it is repeated and when it is given up.
        quint32 probeNonce = 0;
        qint64 probeRetryUs = 0;
        qint64 probeUntilUs = 0;
        bool probeUnpaid = false; // the probe out is a requester's own
        std::map<LaneKey, std::deque<Transfer>> lanes; // each front: the lane's transfer in flight
        size_t count = 0; // transfers in all lanes
        qint64 provenUs = -1; // when it was last proven
        qsizetype budget = 0;  // what answers may still spend while it is not
        // Probes sent in the minute that began at probeMinuteUs.
        qint64 probeMinuteUs = 0;
        int probesThisMinute = 0;
    };
    using Key = std::pair<quint32, quint16>;

    static LaneKey laneOf(const TRemoteSQLHeader &header)
    {
        return header.Request != 0 ? LaneKey{header.Handle, header.Request} : LaneKey{0, 0};
    }
    SendWindow::Peer knownPeer(const Destination &d, qint64 nowUs) const;
    // Completes the transfers that ended, collects the datagrams of those in flight, and starts
    // what may start now, until nothing changes.
    void advance(Destination &d, qint64 nowUs);
    void start(Destination &d, Transfer &t, qint64 nowUs);
    // Every transfer queued there fails with `failure`.
    void failAll(Destination &d, const QString &failure);
    bool anyStarted(const Destination &d) const;
    Destination *findAnswering(const QHostAddress &sender, quint16 senderPort);
    Destination &destination(const QHostAddress &to, quint16 port);
    void forgetIdle();
    quint32 nonce();
    bool isProven(const Destination &d, qint64 nowUs) const;
    // Whether `bytes` for an answer may go to the destination now (and pays for them).
    bool pay(Destination &d, qsizetype bytes, qint64 nowUs);

    // Whether another probe may go to the destination now (and counts it).
    bool mayProbe(Destination &d, qint64 nowUs);

    qint64 m_timeoutMs;
    OwnAddress m_isOwn;
    Random m_random;
    std::map<Key, Destination> m_destinations;
    std::vector<Datagram> m_outgoing;
    std::vector<Completion> m_completions;
    std::vector<Learnt> m_learnt;
    quint64 m_nextId = 1;
    quint32 m_counter = 0;
};

} // namespace remotesql
