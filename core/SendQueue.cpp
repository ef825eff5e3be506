#include "SendQueue.h"

#include <algorithm>

namespace remotesql {

SendQueue::SendQueue(qint64 timeoutMs, OwnAddress isOwn)
    : m_timeoutMs(timeoutMs), m_isOwn(std::move(isOwn))
{
}

quint64 SendQueue::enqueue(const QHostAddress &to, quint16 port, const TRemoteSQLHeader &header,
                           QByteArray payload, const QHostAddress &from, qint64 nowUs,
                           qsizetype chunk)
{
    const quint64 id = m_nextId++;
    Destination &d = destination(to, port);
    if (d.queue.size() >= MaxQueuedPerDestination) {
        m_completions.push_back(
                {id, QStringLiteral("%1 transfers already wait for %2 port %3")
                             .arg(MaxQueuedPerDestination).arg(to.toString()).arg(port)});
        return id;
    }
    d.queue.push_back(Transfer{id, header, std::move(payload), from, chunk, {}});
    if (d.queue.size() == 1)
        advance(d, nowUs);
    return id;
}

SendQueue::Destination &SendQueue::destination(const QHostAddress &to, quint16 port)
{
    const Key key{to.toIPv4Address(), port};
    auto it = m_destinations.find(key);
    if (it == m_destinations.end()) {
        forgetIdle();
        it = m_destinations.emplace(key, Destination{}).first;
        it->second.address = to;
        it->second.port = port;
    }
    return it->second;
}

void SendQueue::learn(const QHostAddress &to, quint16 port, qint64 nowUs)
{
    Destination &d = destination(to, port);
    if (versionOf(to, port, nowUs) != 0 || d.probeUntilUs > nowUs)
        return;
    d.probeNonce = ++m_nonce;
    d.probeRetryUs = nowUs + d.rtt.rtoUs();
    d.probeUntilUs = nowUs + m_timeoutMs * 1000;
    m_outgoing.push_back({0, d.address, d.port, {}, encodeProbe(d.probeNonce)});
}

quint8 SendQueue::versionOf(const QHostAddress &to, quint16 port, qint64 nowUs) const
{
    const auto it = m_destinations.find(Key{to.toIPv4Address(), port});
    if (it == m_destinations.end() || nowUs - it->second.peerLearntUs > PeerMemoryUs)
        return 0;
    return it->second.version;
}

void SendQueue::cancel(quint64 id, qint64 nowUs)
{
    for (auto &[key, d] : m_destinations) {
        for (auto t = d.queue.begin(); t != d.queue.end(); ++t) {
            if (t->id != id)
                continue;
            const bool inFlight = t == d.queue.begin();
            d.queue.erase(t);
            // Datagrams of it not yet handed out are no longer wanted.
            std::erase_if(m_outgoing, [id](const Datagram &g) { return g.id == id; });
            if (inFlight)
                advance(d, nowUs);
            return;
        }
    }
}

void SendQueue::advance(Destination &d, qint64 nowUs)
{
    while (!d.queue.empty()) {
        Transfer &t = d.queue.front();
        if (!t.window) {
            const SendWindow::Peer peer = nowUs - d.peerLearntUs <= PeerMemoryUs
                    ? d.peer : SendWindow::Peer::Unknown;
            t.window.emplace(t.header, std::move(t.payload), m_timeoutMs, peer, &d.rtt, ++m_nonce, t.chunk);
            t.window->start(nowUs);
        }
        for (QByteArray &bytes : t.window->takeOutgoing())
            m_outgoing.push_back({t.id, d.address, d.port, t.from, std::move(bytes)});
        if (t.window->peer() != SendWindow::Peer::Unknown) {
            d.peer = t.window->peer();
            d.peerLearntUs = nowUs;
        }
        if (t.window->version() != 0)
            d.version = t.window->version();
        if (t.window->state() == SendWindow::State::Sending)
            return;
        if (t.window->state() == SendWindow::State::Done) {
            m_completions.push_back({t.id, QString()});
            d.queue.pop_front();
            continue;
        }
        const QString failure = t.window->failure();
        const bool numbersKnown = t.window->peer() == SendWindow::Peer::Extended;
        m_completions.push_back({t.id, failure});
        d.queue.pop_front();
        if (!numbersKnown) {
            for (const Transfer &behind : d.queue)
                m_completions.push_back({behind.id, failure});
            d.queue.clear();
        }
    }
}

SendQueue::Destination *SendQueue::findAnswering(const QHostAddress &sender, quint16 senderPort)
{
    auto it = m_destinations.find(Key{sender.toIPv4Address(), senderPort});
    if (it != m_destinations.end())
        return &it->second;
    if (!m_isOwn || !m_isOwn(sender))
        return nullptr;
    // A serving endpoint of the base protocol on this machine, listening on all addresses, may
    // answer from another of the machine's own addresses.
    for (auto &[key, d] : m_destinations) {
        if (d.port == senderPort && !d.queue.empty() && m_isOwn(d.address))
            return &d;
    }
    return nullptr;
}

void SendQueue::onDatagram(const QHostAddress &sender, quint16 senderPort, QByteArrayView bytes,
                           qint64 nowUs)
{
    Destination *d = findAnswering(sender, senderPort);
    if (!d)
        return;
    if (d->probeUntilUs != 0 && decodeProbeAnswer(bytes) == std::optional<quint32>(d->probeNonce)) {
        d->peer = SendWindow::Peer::Extended;
        d->version = probeAnswerVersion(bytes);
        d->peerLearntUs = nowUs;
        d->probeUntilUs = d->probeRetryUs = 0;
        return;
    }
    if (d->queue.empty() || !d->queue.front().window)
        return;
    d->queue.front().window->onAnswer(bytes, nowUs);
    advance(*d, nowUs);
}

void SendQueue::onUnreachable(const QHostAddress &to, quint16 port, const QString &reason,
                              qint64 nowUs)
{
    auto it = m_destinations.find(Key{to.toIPv4Address(), port});
    if (it == m_destinations.end() || it->second.queue.empty() || !it->second.queue.front().window)
        return;
    it->second.queue.front().window->onUnreachable(reason, nowUs);
    advance(it->second, nowUs);
}

void SendQueue::onSendFailed(quint64 id, const QString &reason, bool transient, qint64 nowUs)
{
    for (auto &[key, d] : m_destinations) {
        if (d.queue.empty() || d.queue.front().id != id || !d.queue.front().window)
            continue;
        Transfer &t = d.queue.front();
        // The retransmission timer repeats a lost numbered datagram; nothing else can.
        if (transient && t.header.Request != 0 && t.window->peer() != SendWindow::Peer::Basic)
            return;
        t.window->fail(reason);
        advance(d, nowUs);
        return;
    }
}

void SendQueue::onTimer(qint64 nowUs)
{
    for (auto &[key, d] : m_destinations) {
        if (d.probeRetryUs != 0 && d.probeRetryUs <= nowUs) {
            if (nowUs >= d.probeUntilUs) {
                d.probeRetryUs = 0; // never answered: a peer of the base protocol, or gone
            } else {
                d.rtt.backOff();
                d.probeRetryUs = nowUs + d.rtt.rtoUs();
                m_outgoing.push_back({0, d.address, d.port, {}, encodeProbe(d.probeNonce)});
            }
        }
        if (d.queue.empty() || !d.queue.front().window)
            continue;
        SendWindow &w = *d.queue.front().window;
        if (w.state() == SendWindow::State::Sending && w.deadlineUs() <= nowUs) {
            w.onTimer(nowUs);
            advance(d, nowUs);
        }
    }
}

qint64 SendQueue::nextDeadlineUs() const
{
    qint64 next = -1;
    for (const auto &[key, d] : m_destinations) {
        if (d.probeRetryUs != 0 && (next < 0 || d.probeRetryUs < next))
            next = d.probeRetryUs;
        if (d.queue.empty() || !d.queue.front().window)
            continue;
        const qint64 deadline = d.queue.front().window->deadlineUs();
        if (deadline > 0 && (next < 0 || deadline < next))
            next = deadline;
    }
    return next;
}

SendWindow::Peer SendQueue::peerOf(const QHostAddress &to, quint16 port, qint64 nowUs) const
{
    const auto it = m_destinations.find(Key{to.toIPv4Address(), port});
    if (it == m_destinations.end() || nowUs - it->second.peerLearntUs > PeerMemoryUs)
        return SendWindow::Peer::Unknown;
    return it->second.peer;
}

size_t SendQueue::queued(const QHostAddress &to, quint16 port) const
{
    const auto it = m_destinations.find(Key{to.toIPv4Address(), port});
    return it == m_destinations.end() ? 0 : it->second.queue.size();
}

bool SendQueue::empty() const
{
    return std::all_of(m_destinations.begin(), m_destinations.end(),
                       [](const auto &entry) { return entry.second.queue.empty(); });
}

void SendQueue::forgetIdle()
{
    if (m_destinations.size() >= MaxIdleDestinations)
        std::erase_if(m_destinations, [](const auto &entry) {
            return entry.second.queue.empty() && entry.second.probeRetryUs == 0;
        });
}

} // namespace remotesql
