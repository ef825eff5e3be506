// Reassembly of incoming transfers at a serving endpoint.
//
// A transfer arrives as datagrams that all carry the same header. An entry is keyed by the
// datagram's source address together with the requester id (processes on different machines
// can carry the same id) and, for a numbered transfer, the request number.
//
// Unnumbered transfers (the base protocol) are appended in arrival order: their sender keeps
// one datagram in flight and never repeats one. Numbered transfers carry their datagram's number
// in the header, and the table tells apart
//  - the next datagram: appended;
//  - a repeat of the last one (its acknowledgement was lost and the sender sent it again):
//    acknowledged again, nothing appended; this holds for a while after the transfer completed
//    too, so a repeated last datagram never runs a statement twice;
//  - an earlier datagram again (a late copy, datagram 1 included): acknowledged again, nothing
//    changes; a sender that gives up on a transfer starts another under a new request number;
//  - anything else (a gap, a stale datagram): refused.
//
// The table defends the process against whatever arrives on the port:
//  - a datagram shorter than the header, longer than BufferSize, or of an unknown kind is
//    refused and touches no entry (a cancel and a page are kinds of the numbered extension only);
//  - a Size over the largest transfer, or a chunk that would overflow the announced Size, drops
//    the entry (nothing is kept);
//  - a datagram announcing another Size or Kind than its entry starts a new transfer in place of
//    the abandoned one, and an entry idle for longer than the idle limit is discarded, so a
//    half-collected remainder is never joined to a later transfer;
//  - at most maxEntries entries collect at once, at most maxPerSource from one source address.
//    A transfer in progress is never evicted for a new one: only entries idle past the idle
//    limit make room, and a new transfer that finds no room is refused (its sender may try
//    again), because every chunk collected so far was acknowledged and its sender relies on it.
// Refused datagrams are not acknowledged. Time is passed in by the caller (a monotonic clock in
// milliseconds), so the table is a pure state machine.
#pragma once

#include "RemoteSQLHeader.h"

#include <QByteArray>
#include <QString>

#include <deque>
#include <map>
#include <vector>

namespace remotesql {

class TransferTable
{
public:
    struct Limits {
        qsizetype maxTransferSize = SharedSectionSize;
        int maxEntries = 64;
        qint64 idleTimeoutMs = DefaultReceiveTimeoutMs;
        int maxPerSource = 16;
    };
    // Completed numbered transfers remembered per source address, so that a repeat of their
    // last datagram is recognised; one source cannot flush what is kept for another.
    static constexpr qsizetype MaxRememberedPerSource = 256;
    // Sources remembered. With that many remembered, a new numbered transfer from yet another
    // source pushes out the memory of the source heard from least recently among those not
    // proven (prove()); while every one remembered is proven, it is refused (its sender tries
    // again). So forged sources, which can never prove themselves, crowd out only each other,
    // never a machine that has shown it receives at its address. (A source pushed out forgets
    // its completions: a repeat of its last datagram after that starts the transfer anew.)
    static constexpr qsizetype MaxRememberedSources = 1024;
    // How long a proof holds once given.
    static constexpr qint64 ProofHoldsMs = 10 * 60 * 1000;

    enum class Verdict {
        Ignored,    // a stray acknowledgement: no answer, no change
        Refused,    // malformed, over a limit, out of order, or no room: no answer
        Collecting, // acknowledge; the transfer waits for more chunks
        Repeated,   // acknowledge again; nothing else happens
        Complete,   // acknowledge, then hand the payload on
    };

    struct Outcome {
        Verdict verdict = Verdict::Refused;
        TRemoteSQLHeader header; // valid unless Ignored, or Refused for a short datagram
        QByteArray payload;      // the whole transfer, for Complete
        const char *reason = ""; // why a datagram was refused, for the log
        // Refused: a numbered datagram past the first of a transfer this table holds nothing
        // of (its beginning reached another process, or was forgotten). Its sender may start
        // the transfer again (see encodeRestart).
        bool unheld = false;
    };

    TransferTable() = default;
    explicit TransferTable(Limits limits) : m_limits(limits) { }

    // `mayComplete` false: a datagram that would complete its transfer is refused (its sender
    // sends it again) and changes nothing; the receiver is not ready for another.
    Outcome feed(const QString &source, QByteArrayView datagram, qint64 nowMs, bool mayComplete = true);
    // Whether a datagram with this header belongs to a transfer the table already knows: one
    // being collected, or (numbered) one that completed within the idle limit.
    bool knows(const QString &source, const TRemoteSQLHeader &header, qint64 nowMs) const;
    // The source has shown that it receives at its address (it answered a probe's nonce,
    // acknowledged a transfer of ours, or sent a datagram sealed with our key): its memory is
    // kept before that of any source that has not.
    void prove(const QString &source, qint64 nowMs);
    bool proven(const QString &source, qint64 nowMs) const;
    // Sources remembered now.
    qsizetype rememberedSources() const { return qsizetype(m_done.size()); }
    // Discards every entry idle for longer than the idle limit.
    void expire(qint64 nowMs);
    void clear()
    {
        m_entries.clear();
        m_done.clear();
        m_proofs.clear();
    }

    qsizetype size() const { return qsizetype(m_entries.size()); }
    qsizetype bufferedBytes() const;
    const Limits &limits() const { return m_limits; }

private:
    struct Entry {
        QString key;
        QString source;
        TRemoteSQLHeader header;
        QByteArray buffer;
        qint64 lastChunkMs = 0;
        quint8 lastChunk = 0; // numbered transfers: the number of the last datagram appended
    };
    struct Done {
        QString key;
        TRemoteSQLHeader header; // Chunk: the number of the completing datagram
        qint64 atMs = 0;
    };
    using DoneList = std::deque<Done>; // completion order

    std::vector<Entry>::iterator find(const QString &key);
    bool makeRoom(const QString &source, qint64 nowMs);
    bool isRepeatOfDone(const QString &source, const QString &key,
                        const TRemoteSQLHeader &header, qint64 nowMs) const;
    void remember(const QString &source, const QString &key, const TRemoteSQLHeader &header,
                  qint64 nowMs);
    // With every place taken, pushes out the least recently heard unproven source; false when
    // every one is proven.
    bool makeRoomForSource(qint64 nowMs);

    Limits m_limits;
    std::vector<Entry> m_entries; // insertion order
    std::map<QString, DoneList> m_done; // by source address
    std::map<QString, qint64> m_proofs; // source address: when it was last proven
};

} // namespace remotesql
