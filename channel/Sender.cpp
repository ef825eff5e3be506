#include "Sender.h"

#include "LocalHost.h"

#include <QLoggingCategory>

#include <cstring>

Q_DECLARE_LOGGING_CATEGORY(lcWire)

namespace remotesql {

Sender::Sender(int timeoutMs, QObject *parent)
    : QObject(parent), m_queue(timeoutMs, [](const QHostAddress &a) { return LocalHost::isOwnAddress(a); })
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
    return m_queue.peerOf(to, port, nowUs());
}

quint64 Sender::send(const QHostAddress &to, quint16 port, const TRemoteSQLHeader &header,
                     QByteArray payload, const QHostAddress &from, Completion done)
{
    // An unnumbered transfer takes any answer from its destination: whatever came before now
    // (a late acknowledgement of a transfer that failed) is read first, and so never taken for
    // an answer to this one.
    if (header.Request == 0 && m_queue.queued(to, port) == 0)
        readPending();
    const quint64 id = m_queue.enqueue(to, port, header, std::move(payload), from, nowUs());
    m_completions.emplace(id, std::move(done));
    pump();
    return id;
}

void Sender::cancel(quint64 id)
{
    if (m_completions.erase(id) == 0)
        return;
    m_queue.cancel(id, nowUs());
    pump();
}

Status Sender::sendOnce(const QHostAddress &to, quint16 port, QByteArrayView datagram)
{
    if (!m_socket)
        return Status::failure(QStringLiteral("The client endpoint is not open"));
    return m_socket->sendTo(datagram, to, port);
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
            const Status s = m_socket ? m_socket->sendTo(d.bytes, d.to, d.port, d.from, &transient)
                                      : Status::failure(QStringLiteral("The client endpoint is not open"));
            if (!s)
                m_queue.onSendFailed(d.id, s.errorString(), transient, nowUs());
        }
        std::vector<SendQueue::Completion> ended = m_queue.takeCompletions();
        m_pumping = false;
        if (out.empty() && ended.empty())
            break;
        for (SendQueue::Completion &c : ended) {
            auto it = m_completions.find(c.id);
            if (it == m_completions.end())
                continue;
            Completion done = std::move(it->second);
            m_completions.erase(it);
            if (!c.failure.isEmpty())
                qCDebug(lcWire).noquote() << "transfer" << c.id << "failed:" << c.failure;
            if (done)
                done(c.failure);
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
    for (const UdpSocket::Datagram &answer : batch.datagrams)
        m_queue.onDatagram(answer.sender, answer.senderPort, answer.data, nowUs());
    // Always: an error left queued keeps the socket readable, and the loop would spin on it.
    while (const std::optional<UdpSocket::SendError> e = m_socket->takeError()) {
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
