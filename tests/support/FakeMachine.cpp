/*
 * Plays the requester by polling two UDP sockets, with no signal connected, so nothing is handled
 * between calls: a test has to keep calling pump() or send() while an answer is under way. send()
 * waits on one socket and lets pump() serve the other meanwhile. pump() records headers and
 * payloads, and answered() and pages() judge only by those records.
 */
#include "FakeMachine.h"

#include <QElapsedTimer>
#include <QNetworkDatagram>

#include <algorithm>

namespace remotesql::test {

FakeMachine::FakeMachine(const QHostAddress &address, quint16 port, const QHostAddress &server)
    : m_server(server), m_port(port)
{
    // Port 0 lets the system pick a free port for the statements.
    m_ok = m_results.bind(address, port) && m_client.bind(address, 0);
}

std::optional<quint64> FakeMachine::send(quint32 handle, quint16 request, const QByteArray &sql)
{
    const TRemoteSQLHeader h{handle, rkSQLRequest, quint32(sql.size()), request, 1};
    m_client.writeDatagram(encodeHeader(h) + sql, m_server, m_port);
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 5000) {
        // Both sockets need serving here: pump() with its defaults makes one pass over the
        // answers, then the wait goes on.
        if (!m_client.hasPendingDatagrams() && !m_client.waitForReadyRead(1)) {
            pump();
            continue;
        }
        const std::optional<AckInfo> ack = decodeAck(m_client.receiveDatagram().data());
        // Acknowledgements of another request or handle, or without the extended part, are
        // dropped. The statement itself is sent once and not repeated.
        if (ack && ack->extended && ack->request == request && ack->handle == handle)
            return ack->cancelToken;
    }
    return std::nullopt;
}

// Even with ms 0 the loop body runs once. done() is asked after the waiting datagrams are handled,
// so it sees their records.
void FakeMachine::pump(int ms, const std::function<bool()> &done)
{
    QElapsedTimer clock;
    clock.start();
    do {
        while (m_results.hasPendingDatagrams()) {
            const QNetworkDatagram d = m_results.receiveDatagram();
            const QByteArray bytes = d.data();
            const QHostAddress to = d.senderAddress();
            const quint16 toPort = quint16(d.senderPort());
            if (const std::optional<quint32> nonce = decodeProbe(bytes)) {
                if (version != 0)
                    m_results.writeDatagram(encodeProbeAnswer(*nonce, version), to, toPort);
                continue;
            }
            const std::optional<TRemoteSQLHeader> h = decodeHeader(bytes);
            // A datagram that is turned down leaves no record either.
            if (!h || !acknowledges(*h))
                continue;
            received.push_back(*h);
            payloads[{h->Request, h->Page}] += bytes.mid(headerLength(h->Kind));
            m_results.writeDatagram(encodeAck(*h), to, toPort);
        }
        if (done && done())
            return;
        m_results.waitForReadyRead(1);
    } while (clock.elapsed() < ms);
}

bool FakeMachine::answered(quint16 request) const
{
    return std::any_of(received.begin(), received.end(), [&](const TRemoteSQLHeader &h) {
        if (h.Request != request || h.Kind == rkPage)
            return false;
        // The bytes gathered under page 0 are held against the size in the header: with Size 3000,
        // 1400 bytes are not enough and 3000 are.
        const auto p = payloads.find({h.Request, 0});
        return p != payloads.end() && quint64(p->second.size()) >= h.Size;
    });
}

qsizetype FakeMachine::pages() const
{
    return std::count_if(received.begin(), received.end(), [](const TRemoteSQLHeader &h) { return h.Kind == rkPage; });
}

} // namespace remotesql::test
