#include "Sender.h"

#include "LocalHost.h"

#include <QLoggingCategory>

#include <cstring>

Q_DECLARE_LOGGING_CATEGORY(lcWire)

namespace remotesql {

namespace {
// What was learnt of a destination holds this long after it was last confirmed: its serving
// process may be replaced by another program meanwhile.
constexpr qint64 PeerMemoryUs = 60'000'000;
// Destinations remembered with nothing queued, at the most.
constexpr size_t MaxIdleDestinations = 256;
} // namespace

Sender::Sender(int timeoutMs, QObject *parent) : QObject(parent), m_timeoutMs(timeoutMs)
{
    m_clock.start();
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &Sender::onTimer);
}

Sender::~Sender() = default;

Status Sender::open(const QHostAddress &bindAddress)
{
    Result<UdpSocket> socket = UdpSocket::bind(bindAddress, 0);
    if (!socket)
        return Status::failure(socket.errorString());
    m_socket.emplace(std::move(socket).value());
    if (Status s = m_socket->enableErrorQueue(); !s) {
        m_socket.reset();
        return s;
    }
    m_readNotifier = std::make_unique<QSocketNotifier>(m_socket->fd(), QSocketNotifier::Read);
    connect(m_readNotifier.get(), &QSocketNotifier::activated, this, &Sender::readPending);
    return success();
}

SendWindow::Peer Sender::peerOf(const QHostAddress &to, quint16 port) const
{
    const auto it = m_destinations.find(Key{to.toIPv4Address(), port});
    if (it == m_destinations.end() || nowUs() - it->second.peerLearntUs > PeerMemoryUs)
        return SendWindow::Peer::Unknown;
    return it->second.peer;
}

quint64 Sender::send(const QHostAddress &to, quint16 port, const TRemoteSQLHeader &header,
                     QByteArray payload, const QHostAddress &from, Completion done)
{
    const Key key{to.toIPv4Address(), port};
    auto it = m_destinations.find(key);
    if (header.Request == 0 && (it == m_destinations.end() || it->second.queue.empty())) {
        // An unnumbered transfer takes any answer from its destination: whatever came before
        // now (a late acknowledgement of a transfer that failed) is read while nothing is in
        // flight to it, and so never taken for an answer to this one. (Reading may forget idle
        // destinations: look again after.)
        readPending();
        it = m_destinations.find(key);
    }
    if (it == m_destinations.end()) {
        it = m_destinations.emplace(key, Destination{}).first;
        it->second.address = to;
        it->second.port = port;
    }
    const quint64 id = m_nextId++;
    it->second.queue.push_back(Transfer{id, header, std::move(payload), from, std::move(done), {}});
    if (it->second.queue.size() == 1)
        advance(it->second);
    rearm();
    return id;
}

void Sender::cancel(quint64 id)
{
    for (auto &[key, d] : m_destinations) {
        for (auto t = d.queue.begin(); t != d.queue.end(); ++t) {
            if (t->id != id)
                continue;
            const bool inFlight = t == d.queue.begin();
            d.queue.erase(t);
            if (inFlight)
                advance(d);
            rearm();
            return;
        }
    }
}

void Sender::flush(Destination &d, Transfer &t)
{
    for (const QByteArray &datagram : t.window->takeOutgoing()) {
        if (!m_socket) {
            t.window->fail(QStringLiteral("The client endpoint is not open"));
            return;
        }
        if (Status s = m_socket->sendTo(datagram, d.address, d.port, t.from); !s) {
            t.window->fail(s.errorString());
            return;
        }
    }
}

void Sender::advance(Destination &d)
{
    // Completions run last: one may queue another transfer here.
    std::vector<std::pair<Completion, QString>> finished;
    while (!d.queue.empty()) {
        Transfer &t = d.queue.front();
        if (!t.window) {
            const qint64 now = nowUs();
            const SendWindow::Peer peer = now - d.peerLearntUs <= PeerMemoryUs
                    ? d.peer : SendWindow::Peer::Unknown;
            t.window.emplace(t.header, std::move(t.payload), m_timeoutMs, peer, &d.rtt, ++m_nonce);
            t.window->start(now);
        }
        flush(d, t);
        if (t.window->peer() != SendWindow::Peer::Unknown) {
            d.peer = t.window->peer();
            d.peerLearntUs = nowUs();
        }
        if (t.window->state() == SendWindow::State::Sending)
            break;
        QString failure = t.window->state() == SendWindow::State::Failed ? t.window->failure()
                                                                         : QString();
        if (!failure.isEmpty())
            qCDebug(lcWire).noquote() << "transfer to" << d.address.toString() << "failed:" << failure;
        finished.emplace_back(std::move(t.done), std::move(failure));
        d.queue.pop_front();
    }
    for (auto &[done, failure] : finished) {
        if (done)
            done(failure);
    }
}

void Sender::readPending()
{
    if (!m_socket)
        return;
    UdpSocket::Batch batch = m_socket->receive();
    for (const UdpSocket::Datagram &answer : batch.datagrams) {
        auto it = m_destinations.find(Key{answer.sender.toIPv4Address(), answer.senderPort});
        if (it == m_destinations.end() && LocalHost::isOwnAddress(answer.sender)) {
            // A serving endpoint of the base protocol on this machine, listening on all
            // addresses, may answer from another of the machine's own addresses.
            it = std::find_if(m_destinations.begin(), m_destinations.end(), [&](const auto &entry) {
                return entry.second.port == answer.senderPort && !entry.second.queue.empty()
                        && LocalHost::isOwnAddress(entry.second.address);
            });
        }
        if (it == m_destinations.end() || it->second.queue.empty()) {
            qCDebug(lcWire) << "answer from" << answer.sender.toString() << "matches no transfer";
            continue;
        }
        Transfer &t = it->second.queue.front();
        if (!t.window)
            continue;
        t.window->onAnswer(answer.data, nowUs());
        advance(it->second);
    }
    if (batch.errorPending) {
        while (const std::optional<UdpSocket::SendError> e = m_socket->takeError()) {
            auto it = m_destinations.find(Key{e->to.toIPv4Address(), e->toPort});
            if (it == m_destinations.end() || it->second.queue.empty() || !it->second.queue.front().window)
                continue;
            it->second.queue.front().window->fail(unreachableText(
                    e->to.toString(), e->toPort, QString::fromLocal8Bit(std::strerror(e->error))));
            advance(it->second);
        }
    }
    rearm();
}

void Sender::onTimer()
{
    const qint64 now = nowUs();
    m_walking = true;
    for (auto &[key, d] : m_destinations) {
        if (d.queue.empty() || !d.queue.front().window)
            continue;
        SendWindow &w = *d.queue.front().window;
        if (w.state() == SendWindow::State::Sending && w.deadlineUs() <= now) {
            w.onTimer(now);
            advance(d);
        }
    }
    m_walking = false;
    rearm();
}

void Sender::rearm()
{
    // Only here, never while the map is walked: forget destinations with nothing queued once
    // there are many.
    if (m_destinations.size() > MaxIdleDestinations && !m_walking)
        std::erase_if(m_destinations, [](const auto &entry) { return entry.second.queue.empty(); });

    qint64 next = -1;
    for (const auto &[key, d] : m_destinations) {
        if (d.queue.empty() || !d.queue.front().window)
            continue;
        const qint64 deadline = d.queue.front().window->deadlineUs();
        if (deadline > 0 && (next < 0 || deadline < next))
            next = deadline;
    }
    if (next < 0) {
        m_timer.stop();
        return;
    }
    const qint64 waitUs = std::max<qint64>(0, next - nowUs());
    m_timer.start(int(std::min<qint64>((waitUs + 999) / 1000, INT_MAX)));
}

} // namespace remotesql
