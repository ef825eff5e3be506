/*
 * Rebuilds payloads from datagrams, keeping partial buffers in m_entries, recent completions in
 * m_done and address proofs in m_proofs. feed() judges a datagram by its form, its entry, its
 * number and its size, then hands out the finished payload or stores the chunk. A numbered
 * completion is recorded in m_done, where isRepeatOfDone() finds it when a copy arrives. There is
 * no timer: old items go when expire() runs, directly or through the room-making helpers, so
 * lookups test ages themselves. nowMs must not run backwards, since ages and the order within a
 * DoneList depend on it.
 */
#include "TransferTable.h"

#include <algorithm>

namespace remotesql {

namespace {
// Kind enters the key only through the page suffix, which is why feed() and knows() compare Size
// and Kind on their own. With S for the source and H for the id text, request 7 gives S/H#7 and
// its page 2 gives S/H#7.2, so the pages of one call never share a buffer.
QString keyFor(const QString &source, const TRemoteSQLHeader &header)
{
    QString key = source + QLatin1Char('/') + requesterIdText(header.Handle);
    if (header.numbered())
        key += QLatin1Char('#') + QString::number(header.Request);
    // Every page of a result is a transfer of its own under the call's request number.
    if (header.Kind == rkPage)
        key += QLatin1Char('.') + QString::number(header.Page);
    return key;
}
} // namespace

bool TransferTable::knows(const QString &source, const TRemoteSQLHeader &header, qint64 nowMs) const
{
    // Being const, this cannot expire anything, so it makes the idle test itself: an entry past
    // the limit counts as unknown even while it still sits in m_entries. Another Size or Kind
    // counts as unknown too, because feed() would discard that entry and begin again.
    const QString key = keyFor(source, header);
    const bool collecting = std::any_of(m_entries.begin(), m_entries.end(), [&](const Entry &e) {
        return e.key == key && e.header.Size == header.Size && e.header.Kind == header.Kind
                && nowMs - e.lastChunkMs <= m_limits.idleTimeoutMs;
    });
    return collecting || (header.numbered() && isRepeatOfDone(source, key, header, nowMs));
}

std::vector<TransferTable::Entry>::iterator TransferTable::find(const QString &key)
{
    // Gives end() when nothing matches. A key occurs at most once, because feed() looks it up
    // before adding an entry.
    return std::find_if(m_entries.begin(), m_entries.end(),
                        [&](const Entry &e) { return e.key == key; });
}

qsizetype TransferTable::bufferedBytes() const
{
    // Counts the bytes received so far, not the capacity feed() reserves for the announced Size.
    qsizetype total = 0;
    for (const Entry &e : m_entries)
        total += e.buffer.size();
    return total;
}

void TransferTable::prove(const QString &source, qint64 nowMs)
{
    // Only a source not yet listed can push another out; renewing a listed one just moves its
    // time. The bound keeps m_proofs from growing with the number of addresses.
    if (!m_proofs.contains(source) && qsizetype(m_proofs.size()) >= MaxRememberedSources) {
        const auto oldest = std::min_element(m_proofs.begin(), m_proofs.end(),
                                             [](const auto &a, const auto &b) { return a.second < b.second; });
        m_proofs.erase(oldest);
    }
    m_proofs[source] = nowMs;
}

bool TransferTable::proven(const QString &source, qint64 nowMs) const
{
    const auto it = m_proofs.find(source);
    // A proof exactly ProofHoldsMs old still counts, in step with expire(), which removes only
    // older ones.
    return it != m_proofs.end() && nowMs - it->second <= ProofHoldsMs;
}

bool TransferTable::makeRoomForSource(qint64 nowMs)
{
    // Expiry may free a place by itself, and then no fresh memory has to be given up.
    expire(nowMs);
    if (qsizetype(m_done.size()) < MaxRememberedSources)
        return true;
    auto victim = m_done.end();
    for (auto it = m_done.begin(); it != m_done.end(); ++it) {
        // back() is a source's newest completion, so the victim is the unproven source whose last
        // completion is oldest. This relies on no list in m_done being empty: expire() erases
        // emptied lists and remember() fills a new one before it returns.
        if (!proven(it->first, nowMs)
            && (victim == m_done.end() || it->second.back().atMs < victim->second.back().atMs))
            victim = it;
    }
    if (victim == m_done.end())
        return false;
    m_done.erase(victim);
    return true;
}

void TransferTable::expire(qint64 nowMs)
{
    std::erase_if(m_proofs, [&](const auto &p) { return nowMs - p.second > ProofHoldsMs; });
    std::erase_if(m_entries,
                  [&](const Entry &e) { return nowMs - e.lastChunkMs > m_limits.idleTimeoutMs; });
    for (auto it = m_done.begin(); it != m_done.end();) {
        DoneList &list = it->second;
        // Completions are appended in time order, so the loop can stop at the first one still
        // fresh.
        while (!list.empty() && nowMs - list.front().atMs > m_limits.idleTimeoutMs)
            list.pop_front();
        it = list.empty() ? m_done.erase(it) : std::next(it);
    }
}

bool TransferTable::makeRoom(const QString &source, qint64 nowMs)
{
    expire(nowMs);
    // A limit of zero or less acts as one. With maxPerSource at 16, a source holding 15 entries
    // may start another and one holding 16 may not.
    if (m_entries.size() >= size_t(std::max(1, m_limits.maxEntries)))
        return false;
    const auto fromSource = std::count_if(m_entries.begin(), m_entries.end(),
                                          [&](const Entry &e) { return e.source == source; });
    return fromSource < std::max(1, m_limits.maxPerSource);
}

bool TransferTable::isRepeatOfDone(const QString &source, const QString &key,
                                   const TRemoteSQLHeader &header, qint64 nowMs) const
{
    const auto list = m_done.find(source);
    if (list == m_done.end())
        return false;
    for (const Done &done : list->second) {
        if (done.key != key || nowMs - done.atMs > m_limits.idleTimeoutMs)
            continue;
        // Any datagram of it, not only the last: a late copy of an earlier one must not start
        // the transfer afresh.
        TRemoteSQLHeader same = header;
        // Chunk is levelled so that == compares the other fields, and the number is judged apart:
        // for a transfer completed by datagram 5, numbers up to 5 are repeats and 6 is not.
        same.Chunk = done.header.Chunk;
        if (same == done.header && header.Chunk <= done.header.Chunk)
            return true;
    }
    return false;
}

void TransferTable::remember(const QString &source, const QString &key,
                             const TRemoteSQLHeader &header, qint64 nowMs)
{
    auto list = m_done.find(source);
    if (list == m_done.end()) {
        // feed() made room before it took the transfer; a last resort for anything else.
        if (qsizetype(m_done.size()) >= MaxRememberedSources && !makeRoomForSource(nowMs)) {
            // Reached when every remembered source is proven: the one with the oldest last
            // completion goes all the same, so m_done stays within its bound.
            const auto oldest = std::min_element(m_done.begin(), m_done.end(), [](const auto &a, const auto &b) {
                return a.second.back().atMs < b.second.back().atMs;
            });
            m_done.erase(oldest);
        }
        list = m_done.emplace(source, DoneList{}).first;
    }
    // Drops this source's oldest completion, whose repeats are then no longer recognised.
    if (qsizetype(list->second.size()) >= MaxRememberedPerSource)
        list->second.pop_front();
    list->second.push_back(Done{key, header, nowMs});
}

TransferTable::Outcome TransferTable::feed(const QString &source, QByteArrayView datagram,
                                           qint64 nowMs, bool mayComplete)
{
    Outcome out;
    // Compared before decoding, so that an acknowledgement is ignored rather than judged as a
    // datagram with a header.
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
    // Set before the remaining checks, so that the refusals below also tell the caller which
    // transfer was meant.
    out.header = *header;
    if (!isKnownKind(header->Kind)
        || (numberedOnly(header->Kind) && !header->numbered())
        // A batch, its answer and a placed error belong to a call: without a request number
        // there is none.
        || ((header->Kind == rkBatch || header->Kind == rkBatchResult || header->Kind == rkPositionedText)
            && header->Request == 0)) {
        out.reason = "unknown kind";
        return out;
    }

    const QString key = keyFor(source, *header);
    auto it = find(key);
    // Tested before Size is narrowed to qsizetype or used to reserve memory, so the arithmetic
    // below works with a value within maxTransferSize.
    if (header->Size > quint64(m_limits.maxTransferSize)) {
        if (it != m_entries.end())
            m_entries.erase(it);
        out.reason = "announced size over the largest transfer";
        return out;
    }

    // An entry that announced something else, or went quiet for too long, belongs to a
    // transfer its sender gave up on: it goes.
    if (it != m_entries.end()
        && (it->header.Size != header->Size || it->header.Kind != header->Kind
            || nowMs - it->lastChunkMs > m_limits.idleTimeoutMs)) {
        m_entries.erase(it);
        it = m_entries.end();
    }

    if (header->numbered()) {
        const quint8 chunkNo = header->Chunk;
        if (it != m_entries.end()) {
            // Answering again lets a sender that missed the acknowledgement go on, and renewing
            // the time keeps its entry from idling out.
            if (chunkNo == it->lastChunk) {
                it->lastChunkMs = nowMs;
                out.verdict = Verdict::Repeated;
                return out;
            }
            if (chunkNo != 0 && chunkNo < it->lastChunk) {
                // A late copy of a datagram already appended: its sender is past it.
                it->lastChunkMs = nowMs;
                out.verdict = Verdict::Repeated;
                return out;
            }
            // The sum is cut to eight bits, so the number after 255 is 0. The test above leaves 0
            // out, or that datagram would pass for a late copy.
            if (chunkNo != quint8(it->lastChunk + 1)) {
                out.reason = "datagram out of order";
                return out;
            }
        } else {
            // Must come before the test for datagram 1: a late copy of a completed transfer's
            // first datagram would otherwise start it again, and a later one would be reported as
            // unheld.
            if (isRepeatOfDone(source, key, *header, nowMs)) {
                out.verdict = Verdict::Repeated;
                return out;
            }
            if (chunkNo != 1) {
                // Not a gap of a transfer held here: this table never saw its beginning (the
                // process that took the earlier datagrams ended, and this one took the port).
                out.reason = "a datagram of a transfer this process does not hold";
                out.unheld = true;
                return out;
            }
            // Its completion must be remembered: with every place taken, an unproven source's
            // memory goes; with every one proven, the new transfer waits (its sender sends it
            // again).
            if (!m_done.contains(source) && qsizetype(m_done.size()) >= MaxRememberedSources
                && !makeRoomForSource(nowMs)) {
                out.reason = "no room to remember another source";
                return out;
            }
        }
    }

    const QByteArrayView chunk = datagram.sliced(headerLength(header->Kind));
    const qsizetype already = it != m_entries.end() ? it->buffer.size() : 0;
    // With 1000 bytes announced and 900 held, a chunk of 100 completes the transfer and one of 101
    // drops it.
    if (chunk.size() > qsizetype(header->Size) - already) {
        if (it != m_entries.end())
            m_entries.erase(it);
        out.reason = "chunk overflows the announced size";
        return out;
    }

    // A Size of 0 with an empty chunk completes at once, with an empty payload.
    if (already + chunk.size() == qsizetype(header->Size)) {
        // Refused before the buffer or lastChunk changes, so the same datagram still counts as the
        // next one when it is sent again.
        if (!mayComplete) {
            out.reason = "the receiver is not ready for another transfer yet";
            return out;
        }
        // Completes: a one-datagram transfer never enters the table.
        if (it != m_entries.end()) {
            out.payload = std::move(it->buffer);
            m_entries.erase(it);
        }
        out.payload.append(chunk.data(), chunk.size());
        // An unnumbered transfer carries nothing that would tell a repeat from a new transfer, so
        // it is not remembered.
        if (header->numbered())
            remember(source, key, *header, nowMs);
        out.verdict = Verdict::Complete;
        return out;
    }

    if (it == m_entries.end()) {
        if (!makeRoom(source, nowMs)) {
            out.reason = "no room for another transfer";
            return out;
        }
        m_entries.push_back(Entry{key, source, *header, {}, nowMs, 0});
        // push_back() may move the vector's storage, so the iterator is taken afresh. The new
        // entry's lastChunk of 0 is replaced below by the datagram's own number.
        it = std::prev(m_entries.end());
        it->buffer.reserve(header->Size);
    }
    it->buffer.append(chunk.data(), chunk.size());
    it->lastChunkMs = nowMs;
    it->lastChunk = header->Chunk;
    out.verdict = Verdict::Collecting;
    return out;
}

} // namespace remotesql
