#include "Sender.h"

#include "LocalHost.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QLoggingCategory>

#include <cstring>

Q_DECLARE_LOGGING_CATEGORY(lcWire)

namespace remotesql {

Sender::Sender(int timeoutMs, QObject *parent)
    : QObject(parent),
      m_queue(timeoutMs, [](const QHostAddress &a) { return LocalHost::isOwnAddress(a); },
              [] { return QRandomGenerator::system()->generate(); })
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
    // The address each reply was sent to is part of what a sealed one is bound to: with the
    // socket bound to all addresses, only the datagram itself says which of them it was.
    for (Status s : {m_socket->enableErrorQueue(), m_socket->enablePacketInfo()}) {
        if (!s) {
            m_socket.reset();
            return s;
        }
    }
    m_readNotifier = std::make_unique<QSocketNotifier>(m_socket->fd(), QSocketNotifier::Read);
    connect(m_readNotifier.get(), &QSocketNotifier::activated, this, &Sender::readPending);
    return success();
}

SendWindow::Peer Sender::peerOf(const QHostAddress &to, quint16 port) const
{
    return m_queue.peerOf(to, port, nowUs());
}

quint8 Sender::versionOf(const QHostAddress &to, quint16 port) const
{
    return m_queue.versionOf(to, port, nowUs());
}

void Sender::learn(const QHostAddress &to, quint16 port, int keySlot, bool forRequest)
{
    rememberSlot(to, port, keySlot);
    m_queue.learn(to, port, nowUs(), forRequest);
    pump();
}

void Sender::rememberSlot(const QHostAddress &to, quint16 port, int &keySlot)
{
    if (keySlot >= 0 && !m_keys)
        keySlot = -1;
    if (m_keys) {
        if (m_destinationSlot.size() >= MaxKeyedDestinations)
            m_destinationSlot.clear();
        m_destinationSlot[{to.toIPv4Address(), port}] = keySlot;
    }
}

void Sender::notePlain(const QHostAddress &from)
{
    if (m_plainFrom.size() >= MaxKeyedDestinations)
        m_plainFrom.clear();
    m_plainFrom.insert(from.toIPv4Address());
}

bool Sender::plainCameFrom(const QHostAddress &to) const
{
    return m_plainFrom.contains(to.toIPv4Address());
}

void Sender::prove(const QHostAddress &to, quint16 port)
{
    m_queue.prove(to, port, nowUs());
}

bool Sender::proven(const QHostAddress &to, quint16 port) const
{
    return m_queue.proven(to, port, nowUs());
}

void Sender::allow(const QHostAddress &to, quint16 port, qsizetype bytes)
{
    m_queue.allow(to, port, bytes);
}

bool Sender::spend(const QHostAddress &to, quint16 port, qsizetype bytes)
{
    return m_queue.spend(to, port, bytes, nowUs());
}

quint64 Sender::send(const QHostAddress &to, quint16 port, const TRemoteSQLHeader &header,
                     QByteArray payload, const QHostAddress &from, Completion done, int keySlot,
                     bool answer)
{
    rememberSlot(to, port, keySlot);
    // An unnumbered transfer takes any answer from its destination: whatever came before now
    // (a late acknowledgement of a transfer that failed) is read first, and so never taken for
    // an answer to this one.
    if (header.Request == 0 && m_queue.queued(to, port) == 0)
        readPending();
    const quint64 id = m_queue.enqueue(to, port, header, std::move(payload), from, nowUs(),
                                       keySlot >= 0 ? KeyedChunk : LargestChunk, answer);
    m_completions.emplace(id, std::move(done));
    if (keySlot >= 0) {
        m_slotOf.emplace(id, keySlot);
        // What came plainly before this transfer started says nothing of it.
        m_plainFrom.erase(to.toIPv4Address());
    }
    pump();
    return id;
}

void Sender::cancel(quint64 id)
{
    m_slotOf.erase(id);
    if (m_completions.erase(id) == 0)
        return;
    m_queue.cancel(id, nowUs());
    pump();
}

Status Sender::sendOnce(const QHostAddress &to, quint16 port, QByteArrayView datagram, int keySlot)
{
    if (!m_socket)
        return Status::failure(QStringLiteral("The client endpoint is not open"));
    if (keySlot >= 0 && m_keys)
        return m_socket->sendTo(sealedFor(keySlot, to, port, datagram), to, port);
    return m_socket->sendTo(datagram, to, port);
}

QByteArray Sender::sealedFor(int keySlot, const QHostAddress &to, quint16 port, QByteArrayView inner)
{
    return m_keys->seal(keySlot, SealedRoute{to.toIPv4Address(), port, SealedWay::ToServingPort}, inner,
                        QDateTime::currentMSecsSinceEpoch());
}

bool Sender::sendsPlainTo(const QHostAddress &to, quint16 port) const
{
    const auto it = m_destinationSlot.find({to.toIPv4Address(), port});
    return it != m_destinationSlot.end() && it->second < 0;
}

int Sender::destinationSlot(const QHostAddress &to, quint16 port) const
{
    const auto it = m_destinationSlot.find({to.toIPv4Address(), port});
    return it == m_destinationSlot.end() ? -1 : it->second;
}

void Sender::pump()
{
    // A completion may queue or cancel transfers, and so come back here; it runs outside the
    // loop's guard, so that whatever it starts (even a nested event loop) is sent at once.
    if (m_pumping)
        return;
    for (;;) {
        m_pumping = true;
        std::vector<SendQueue::Datagram> out = m_queue.takeOutgoing();
        for (const SendQueue::Datagram &d : out) {
            bool transient = false;
            // Sealed at the moment it leaves: a repeat gets a fresh stamp and nonce, so the
            // receiver's replay guard never takes it for a replay.
            int slot = -1;
            if (m_keys) {
                const auto it = m_slotOf.find(d.id);
                slot = it != m_slotOf.end() ? it->second
                        : d.id == 0         ? destinationSlot(d.to, d.port)
                                            : -1;
            }
            const QByteArray bytes = slot >= 0 ? sealedFor(slot, d.to, d.port, d.bytes) : d.bytes;
            const Status s = m_socket ? m_socket->sendTo(bytes, d.to, d.port, d.from, &transient)
                                      : Status::failure(QStringLiteral("The client endpoint is not open"));
            if (!s)
                m_queue.onSendFailed(d.id, s.errorString(), transient, nowUs());
        }
        std::vector<SendQueue::Completion> ended = m_queue.takeCompletions();
        const std::vector<SendQueue::Learnt> learnt = m_queue.takeLearnt();
        m_pumping = false;
        if (out.empty() && ended.empty() && learnt.empty())
            break;
        for (const SendQueue::Learnt &l : learnt)
            Q_EMIT versionLearnt(l.to, l.port, l.version);
        for (SendQueue::Completion &c : ended) {
            auto it = m_completions.find(c.id);
            if (it == m_completions.end())
                continue;
            Completion done = std::move(it->second);
            m_completions.erase(it);
            m_slotOf.erase(c.id);
            if (!c.failure.isEmpty())
                qCDebug(lcWire).noquote() << "transfer" << c.id << "failed:" << c.failure;
            if (done)
                done(Outcome{c.failure, c.cancelToken});
        }
    }

    const qint64 next = m_queue.nextDeadlineUs();
    if (next < 0) {
        m_timer.stop();
        return;
    }
    const qint64 waitUs = std::max<qint64>(0, next - nowUs());
    m_timer.start(int(std::min<qint64>((waitUs + 999) / 1000, INT_MAX)));
}

void Sender::readPending()
{
    if (!m_socket)
        return;
    const UdpSocket::Batch batch = m_socket->receive();
    for (const UdpSocket::Datagram &answer : batch.datagrams) {
        if (!m_keys) {
            m_queue.onDatagram(answer.sender, answer.senderPort, answer.data, nowUs());
            continue;
        }
        if (isSealed(answer.data)) {
            // A reply from a serving port to this socket, at the address it was sent to.
            const QHostAddress at = answer.destination.isNull() ? m_socket->localAddress() : answer.destination;
            const SealedRoute route{at.toIPv4Address(), m_socket->localPort(), SealedWay::FromServingPort};
            const Opened opened = m_keys->open(answer.data, route, m_guard, QDateTime::currentMSecsSinceEpoch());
            if (opened.verdict != OpenVerdict::Opened) {
                qCDebug(lcWire).noquote() << "answer from" << answer.sender.toString() << "dropped:"
                                          << openVerdictText(opened.verdict);
                continue;
            }
            m_queue.onDatagram(answer.sender, answer.senderPort, opened.inner, nowUs());
        } else if (const auto to = m_queue.answeredBy(answer.sender, answer.senderPort);
                   to && sendsPlainTo(to->first, to->second)) {
            // For a destination this process sends plainly to (a peer of the base protocol).
            m_queue.onDatagram(answer.sender, answer.senderPort, answer.data, nowUs());
        } else {
            // A keyed transfer takes no plain answer, empty or not: anyone may forge one with
            // the destination's address, so it ends nothing; the real answer, sealed, still
            // counts, and a time-out says that plain datagrams came.
            notePlain(to ? to->first : answer.sender);
            qCDebug(lcWire).noquote() << "plain datagram from" << answer.sender.toString()
                                      << "dropped: keyed transfers take only sealed answers";
        }
    }
    // When the receive said one waits, or the socket was readable with no datagram: an error
    // left queued keeps the socket readable, and the loop would spin on it. (One that comes
    // while datagrams do is said by the receive after them.) Not after every batch: a look
    // into an empty error queue is a system call on every answer.
    while (batch.errorPending || batch.datagrams.empty()) {
        const std::optional<UdpSocket::SendError> e = m_socket->takeError();
        if (!e)
            break;
        m_queue.onUnreachable(e->to, e->toPort,
                              unreachableText(e->to.toString(), e->toPort,
                                              QString::fromLocal8Bit(std::strerror(e->error))),
                              nowUs());
    }
    pump();
}

void Sender::onTimer()
{
    m_queue.onTimer(nowUs());
    pump();
}

} // namespace remotesql
