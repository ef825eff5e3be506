#include "TransferTable.h"

#include <algorithm>

namespace remotesql {

namespace {
QString keyFor(const QString &source, quint32 handle)
{
    return source + QLatin1Char('/') + requesterIdText(handle);
}
} // namespace

std::vector<TransferTable::Entry>::iterator TransferTable::find(const QString &key)
{
    return std::find_if(m_entries.begin(), m_entries.end(),
                        [&](const Entry &e) { return e.key == key; });
}

qsizetype TransferTable::bufferedBytes() const
{
    qsizetype total = 0;
    for (const Entry &e : m_entries)
        total += e.buffer.size();
    return total;
}

void TransferTable::expire(qint64 nowMs)
{
    std::erase_if(m_entries,
                  [&](const Entry &e) { return nowMs - e.lastChunkMs > m_limits.idleTimeoutMs; });
}

void TransferTable::evictIdlest()
{
    auto idlest = std::min_element(m_entries.begin(), m_entries.end(),
                                   [](const Entry &a, const Entry &b) {
                                       return a.lastChunkMs < b.lastChunkMs;
                                   });
    if (idlest != m_entries.end())
        m_entries.erase(idlest);
}

TransferTable::Outcome TransferTable::feed(const QString &source, QByteArrayView datagram,
                                           qint64 nowMs)
{
    Outcome out;
    if (datagram == AckText) {
        out.verdict = Verdict::Ignored;
        return out;
    }
    if (datagram.size() > BufferSize) {
        out.reason = "datagram longer than the receive buffer";
        return out;
    }
    const std::optional<TRemoteSQLHeader> header = decodeHeader(datagram);
    if (!header) {
        out.reason = "datagram shorter than the header";
        return out;
    }
    out.header = *header;
    if (!isKnownKind(header->Kind)) {
        out.reason = "unknown kind";
        return out;
    }

    const QString key = keyFor(source, header->Handle);
    auto it = find(key);
    if (header->Size > quint64(m_limits.maxTransferSize)) {
        if (it != m_entries.end())
            m_entries.erase(it);
        out.reason = "announced size over the largest transfer";
        return out;
    }

    // An entry that announced something else, or went quiet for too long, belongs to a
    // transfer its sender gave up on: this datagram starts a new one.
    if (it != m_entries.end()
        && (it->header.Size != header->Size || it->header.Kind != header->Kind
            || nowMs - it->lastChunkMs > m_limits.idleTimeoutMs)) {
        m_entries.erase(it);
        it = m_entries.end();
    }

    const QByteArrayView chunk = datagram.sliced(HeaderLength);
    const qsizetype already = it != m_entries.end() ? it->buffer.size() : 0;
    if (chunk.size() > qsizetype(header->Size) - already) {
        if (it != m_entries.end())
            m_entries.erase(it);
        out.reason = "chunk overflows the announced size";
        return out;
    }

    if (already + chunk.size() == qsizetype(header->Size)) {
        // Completes: a one-datagram transfer never enters the table.
        if (it != m_entries.end()) {
            out.payload = std::move(it->buffer);
            m_entries.erase(it);
        }
        out.payload.append(chunk.data(), chunk.size());
        out.verdict = Verdict::Complete;
        return out;
    }

    if (it == m_entries.end()) {
        expire(nowMs);
        while (m_entries.size() >= size_t(std::max(1, m_limits.maxEntries)))
            evictIdlest();
        m_entries.push_back(Entry{key, *header, {}, nowMs});
        it = std::prev(m_entries.end());
        it->buffer.reserve(header->Size);
    }
    it->buffer.append(chunk.data(), chunk.size());
    it->lastChunkMs = nowMs;
    out.verdict = Verdict::Collecting;
    return out;
}

} // namespace remotesql
