// The sending side of one transfer, as a state machine with no I/O of its own: the channel feeds
// it the answers that reach its socket from the destination and the current time, and takes
// from it the datagrams to send and the time at which it next wants to be woken.
//
// Stop and wait: one datagram in flight. Each waits at most the time-out (counted from its first
// sending) for its acknowledgement; an empty answer fails the transfer at once.
//
// A numbered transfer (its header carries a request number) numbers its datagrams. When no
// acknowledgement comes within the retransmission time-out it sends the datagram again, but
// only once the destination is known to understand chunk numbers (it answered a probe, or an
// earlier datagram with an extended acknowledgement): a receiver of the base protocol would
// append a repeated chunk twice. Until then it sends a probe in place of the repeat. The
// retransmission time-out follows RFC 6298 (a smoothed round trip and its variance, doubled on
// every expiry up to a cap; no sample from a datagram sent twice).
//
// An unnumbered transfer is the base protocol exactly: nothing is repeated and any non-empty
// answer from the destination acknowledges the datagram in flight, and an empty one fails it. A
// numbered transfer to a destination known to number takes only the acknowledgement naming its
// datagram: an empty datagram, or a plain "Received.", from there is nobody's answer.
#pragma once

#include "RemoteSQLHeader.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <utility>

#include <vector>

namespace remotesql {

// Round-trip estimate for one destination, in microseconds.
class RttEstimator
{
public:
    static constexpr qint64 InitialRtoUs = 50'000;
    static constexpr qint64 MinRtoUs = 10'000;
    static constexpr qint64 MaxRtoUs = 1'000'000;

    qint64 rtoUs() const { return m_rtoUs; }
    bool hasSample() const { return m_srttUs >= 0; }
    qint64 smoothedUs() const { return m_srttUs; }
    void sample(qint64 rttUs);
    void backOff() { m_rtoUs = std::min(MaxRtoUs, m_rtoUs * 2); }

private:
    qint64 m_srttUs = -1;
    qint64 m_rttvarUs = 0;
    qint64 m_rtoUs = InitialRtoUs;
};

class SendWindow
{
public:
    enum class State { Sending, Done, Failed };
    enum class Peer { Unknown, Extended, Basic };

    // `payload` is the whole transfer; header.Size must equal its length (the caller checks
    // sizes). With header.Request != 0 the transfer is numbered. `rtt` belongs to the
    // destination and outlives the window. `chunk`: the most payload bytes one datagram carries
    // (smaller for keyed transfers, whose envelope takes room).
    SendWindow(const TRemoteSQLHeader &header, QByteArray payload, qint64 timeoutMs, Peer peer,
               RttEstimator *rtt, quint32 probeNonce, qsizetype chunk = LargestChunk);

    // The first datagram carries at most `bytes` in all (header included): to an address not
    // proven yet, an answer must not be much larger than what came from there (see SendQueue).
    // Takes effect when set before start(); at least one payload byte goes.
    void limitFirstDatagram(qsizetype bytes) { m_firstLimit = bytes; }
    // Queues the first datagram. A payload of 0 bytes is done at once.
    void start(qint64 nowUs);
    // A datagram that reached the sending socket from the destination's address and port.
    // Returns whether it was an answer of this transfer's (an acknowledgement of its datagram, its
    // probe's answer, a restart notice for it).
    bool onAnswer(QByteArrayView datagram, qint64 nowUs);
    // Call at or after deadlineUs().
    void onTimer(qint64 nowUs);
    // The destination's port cannot be reached (an ICMP error). A statement fails at once:
    // nothing serves there. An answer (a numbered result, kind 2, 3 or 5) goes to the port of
    // a machine whose processes hand that port on when its holder ends, so for a short while
    // (HandoverGraceUs from the first such error) it is taken as a loss and the datagram is
    // repeated; past it the transfer fails.
    void onUnreachable(const QString &text, qint64 nowUs);
    // Fails at once.
    void fail(const QString &text);

    // How long an answer's destination port may be unreachable while its machine hands it on.
    static constexpr qint64 HandoverGraceUs = 2'000'000;
    // How often a receiver may make a transfer start again from its first datagram (a restart
    // notice): a receiver that keeps asking is not followed forever.
    static constexpr int MaxRestarts = 4;

    State state() const { return m_state; }
    const QString &failure() const { return m_failure; }
    // What was learnt of the destination.
    Peer peer() const { return m_peer; }
    // The version its probe answer gave (0: none came).
    quint8 version() const { return m_version; }
    // The cancel token the acknowledgement of the last datagram carried (0: none).
    quint64 cancelToken() const { return m_cancelToken; }
    qint64 deadlineUs() const;
    // Datagrams to send now, in order.
    std::vector<QByteArray> takeOutgoing() { return std::exchange(m_outgoing, {}); }
    const TRemoteSQLHeader &header() const { return m_header; }
    int retransmissions() const { return m_retransmissions; }

private:
    QByteArray currentDatagram() const;
    void sendCurrent(qint64 nowUs);
    void repeatCurrent(qint64 nowUs);
    void acknowledged(qint64 nowUs);

    TRemoteSQLHeader m_header;
    QByteArray m_payload;
    qint64 m_timeoutUs;
    qint64 m_timeoutMs;
    Peer m_peer;
    RttEstimator *m_rtt;
    quint32 m_nonce;
    qsizetype m_chunk;

    State m_state = State::Sending;
    QString m_failure;
    std::vector<QByteArray> m_outgoing;
    qsizetype m_sent = 0;       // payload bytes acknowledged
    qsizetype m_chunkBytes = 0; // length of the chunk in flight
    quint8 m_chunkNo = 0;       // its number (numbered transfers)
    qint64 m_firstSentUs = 0;   // when the chunk in flight was first sent
    qint64 m_retryAtUs = 0;     // when to repeat it or probe; 0: never
    bool m_repeated = false;    // sent more than once: no round-trip sample from it
    int m_retransmissions = 0;
    quint8 m_version = 0;
    int m_restarts = 0;
    qsizetype m_firstLimit = 0; // 0: none
    quint64 m_cancelToken = 0;
    qint64 m_unreachableSinceUs = -1; // the first ICMP error since the last acknowledgement
};

} // namespace remotesql
