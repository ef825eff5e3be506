// Reassembly of incoming transfers at a serving endpoint.
//
// A transfer arrives as datagrams that all carry the same header; nothing numbers the chunks, so
// they are appended in arrival order (the sender keeps one datagram in flight). An entry is
// keyed by the datagram's source address together with the requester id, because processes on
// different machines can carry the same id.
//
// The table defends the process against whatever arrives on the port:
//  - a datagram shorter than the header, longer than BufferSize, or of an unknown kind is
//    refused and touches no entry;
//  - a Size over the largest transfer, or a chunk that would overflow the announced Size, drops
//    the entry (nothing is kept);
//  - a datagram announcing another Size or Kind than its entry starts a new transfer in place of
//    the abandoned one, and an entry idle for longer than the idle limit is discarded, so a
//    half-collected remainder is never joined to a later transfer;
//  - at most maxEntries entries collect at once; a new one evicts the one idle longest.
// Refused datagrams are not acknowledged. Time is passed in by the caller (a monotonic clock in
// milliseconds), so the table is a pure state machine.
#pragma once

#include "RemoteSQLHeader.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace remotesql {

class TransferTable
{
public:
    struct Limits {
        qsizetype maxTransferSize = SharedSectionSize;
        int maxEntries = 64;
        qint64 idleTimeoutMs = DefaultReceiveTimeoutMs;
    };

    enum class Verdict {
        Ignored,    // a stray acknowledgement: no answer, no change
        Refused,    // malformed or over a limit: no answer
        Collecting, // acknowledge; the transfer waits for more chunks
        Complete,   // acknowledge, then hand the payload on
    };

    struct Outcome {
        Verdict verdict = Verdict::Refused;
        TRemoteSQLHeader header; // valid unless Ignored, or Refused for a short datagram
        QByteArray payload;      // the whole transfer, for Complete
        const char *reason = ""; // why a datagram was refused, for the log
    };

    TransferTable() = default;
    explicit TransferTable(Limits limits) : m_limits(limits) { }

    Outcome feed(const QString &source, QByteArrayView datagram, qint64 nowMs);
    // Discards every entry idle for longer than the idle limit.
    void expire(qint64 nowMs);
    void clear() { m_entries.clear(); }

    qsizetype size() const { return qsizetype(m_entries.size()); }
    qsizetype bufferedBytes() const;
    const Limits &limits() const { return m_limits; }

private:
    struct Entry {
        QString key;
        TRemoteSQLHeader header;
        QByteArray buffer;
        qint64 lastChunkMs = 0;
    };

    std::vector<Entry>::iterator find(const QString &key);
    void evictIdlest();

    Limits m_limits;
    std::vector<Entry> m_entries; // insertion order
};

} // namespace remotesql
