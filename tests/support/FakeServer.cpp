/*
 * Sends its pages in lockstep, with m_acknowledged as the index of the page that is out or due
 * next. read() moves that index on an acknowledgement and calls sendNext(); the timer calls
 * sendNext() without moving it, which repeats the same page. Both run from the event loop, so a
 * test that blocks the loop stops the server too.
 */
#include "FakeServer.h"

#include <QNetworkDatagram>

#include <algorithm>

namespace remotesql::test {

// A page too large for one datagram leaves m_ok false and the socket unbound.
FakeServer::FakeServer(const QHostAddress &address, quint16 port, QList<Page> pages)
    : m_port(port), m_pages(std::move(pages))
{
    // Every page goes as one datagram.
    m_ok = std::all_of(m_pages.begin(), m_pages.end(),
                       [](const Page &p) { return p.packet.size() <= BufferSize - PageHeaderLength; })
            && m_socket.bind(address, port);
    QObject::connect(&m_socket, &QUdpSocket::readyRead, &m_socket, [this] { read(); });
    m_resend.setInterval(300);
    QObject::connect(&m_resend, &QTimer::timeout, &m_socket, [this] { sendNext(); });
}

void FakeServer::sendNext()
{
    // After the last acknowledgement this stops the timer, so no page is repeated.
    if (!m_statement || m_acknowledged >= m_pages.size()) {
        m_resend.stop();
        return;
    }
    const Page &page = m_pages.at(m_acknowledged);
    const TRemoteSQLHeader h{m_statement->Handle, rkPage, quint32(page.packet.size()), m_statement->Request, 1,
                             page.number, page.last};
    // Pages go to the channel's port on the requester's address, not to the port the statement
    // came from.
    m_socket.writeDatagram(encodeHeader(h) + page.packet, m_requester, m_port);
    m_awaiting = true;
    // Starting again resets the interval, so each sending gets its full 300 ms.
    m_resend.start();
}

void FakeServer::read()
{
    while (m_socket.hasPendingDatagrams()) {
        const QNetworkDatagram d = m_socket.receiveDatagram();
        if (const std::optional<quint32> nonce = decodeProbe(d.data())) {
            m_socket.writeDatagram(encodeProbeAnswer(*nonce), d.senderAddress(), quint16(d.senderPort()));
        } else if (const auto h = decodeHeader(d.data()); h && h->Kind == rkSQLRequest) {
            m_socket.writeDatagram(encodeAck(*h), d.senderAddress(), quint16(d.senderPort()));
            // A repeated or later statement is acknowledged but does not start the pages again.
            if (!m_statement) {
                m_statement = h;
                m_requester = d.senderAddress();
                sendNext();
            }
        } else if (const auto ack = decodeAck(d.data()); ack && m_awaiting && ack->request == m_statement->Request) {
            // Only sendNext() sets m_awaiting, after a statement came, so the condition above can
            // read m_statement.
            m_awaiting = false;
            if (ack->refused) {
                m_resend.stop();
                continue;
            }
            ++m_acknowledged;
            sendNext();
        }
    }
}

} // namespace remotesql::test
