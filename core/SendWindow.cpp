#include "SendWindow.h"

#include <algorithm>
#include <cstring>

namespace remotesql {

void RttEstimator::sample(qint64 rttUs)
{
    rttUs = std::max<qint64>(rttUs, 1);
    if (m_srttUs < 0) {
        m_srttUs = rttUs;
        m_rttvarUs = rttUs / 2;
    } else {
        const qint64 delta = m_srttUs > rttUs ? m_srttUs - rttUs : rttUs - m_srttUs;
        m_rttvarUs = (3 * m_rttvarUs + delta) / 4;
        m_srttUs = (7 * m_srttUs + rttUs) / 8;
    }
    m_rtoUs = std::clamp(m_srttUs + std::max<qint64>(1000, 4 * m_rttvarUs), MinRtoUs, MaxRtoUs);
}

SendWindow::SendWindow(const TRemoteSQLHeader &header, QByteArray payload, qint64 timeoutMs,
                       Peer peer, RttEstimator *rtt, quint32 probeNonce, qsizetype chunk)
    : m_header(header),
      m_payload(std::move(payload)),
      m_timeoutUs(std::max<qint64>(timeoutMs, 0) * 1000),
      m_timeoutMs(timeoutMs),
      m_peer(peer),
      m_rtt(rtt),
      m_nonce(probeNonce),
      // `chunk` counts for the 12-byte header; a page's longer header takes its room from it.
      m_chunk(std::clamp<qsizetype>(chunk - (headerLength(header.Kind) - HeaderLength), 1,
                                    BufferSize - headerLength(header.Kind)))
{
    m_header.Chunk = 0;
}

void SendWindow::start(qint64 nowUs)
{
    if (m_payload.isEmpty()) {
        m_state = State::Done;
        return;
    }
    sendCurrent(nowUs);
}

QByteArray SendWindow::currentDatagram() const
{
    TRemoteSQLHeader header = m_header;
    header.Chunk = m_chunkNo;
    const qsizetype headerBytes = headerLength(header.Kind);
    QByteArray datagram(headerBytes + m_chunkBytes, Qt::Uninitialized);
    encodeHeader(header, datagram.data());
    std::memcpy(datagram.data() + headerBytes, m_payload.constData() + m_sent,
                size_t(m_chunkBytes));
    return datagram;
}

void SendWindow::repeatCurrent(qint64 nowUs)
{
    m_outgoing.push_back(currentDatagram());
    m_repeated = true;
    ++m_retransmissions;
    m_retryAtUs = nowUs + m_rtt->rtoUs();
}

void SendWindow::sendCurrent(qint64 nowUs)
{
    m_chunkBytes = std::min(m_chunk, m_payload.size() - m_sent);
    if (m_sent == 0 && m_firstLimit > 0)
        m_chunkBytes = std::clamp<qsizetype>(m_firstLimit - headerLength(m_header.Kind), 1, m_chunkBytes);
    if (m_header.Request != 0)
        m_chunkNo = quint8(m_chunkNo + 1);
    m_outgoing.push_back(currentDatagram());
    m_firstSentUs = nowUs;
    m_repeated = false;
    m_retryAtUs = m_header.Request != 0 && m_peer != Peer::Basic ? nowUs + m_rtt->rtoUs() : 0;
}

qint64 SendWindow::deadlineUs() const
{
    if (m_state != State::Sending)
        return 0;
    const qint64 giveUp = m_firstSentUs + m_timeoutUs;
    return m_retryAtUs != 0 ? std::min(giveUp, m_retryAtUs) : giveUp;
}

void SendWindow::acknowledged(qint64 nowUs)
{
    m_unreachableSinceUs = -1;
    if (!m_repeated && m_rtt)
        m_rtt->sample(nowUs - m_firstSentUs);
    m_sent += m_chunkBytes;
    if (m_sent >= m_payload.size()) {
        m_state = State::Done;
        m_outgoing.clear();
        return;
    }
    sendCurrent(nowUs);
}

bool SendWindow::onAnswer(QByteArrayView datagram, qint64 nowUs)
{
    if (m_state != State::Sending)
        return false;
    if (datagram.isEmpty()) {
        if (m_header.Request != 0 && m_peer == Peer::Extended)
            return false;
        fail(noAnswerText(m_timeoutMs));
        return true;
    }
    if (m_header.Request == 0) {
        acknowledged(nowUs); // the base protocol: any answer acknowledges
        return true;
    }
    if (const std::optional<quint32> nonce = decodeProbeAnswer(datagram)) {
        if (*nonce != m_nonce || m_peer == Peer::Extended)
            return false;
        m_peer = Peer::Extended;
        m_version = probeAnswerVersion(datagram);
        // The probe went out because the datagram was not acknowledged in time: repeat it now.
        repeatCurrent(nowUs);
        return true;
    }
    if (const std::optional<RestartInfo> restart = decodeRestart(datagram)) {
        // The receiver holds nothing of this transfer (another process of its machine took the
        // earlier datagrams, and ended): all of it again, from the first datagram.
        if (restart->chunk != m_chunkNo || restart->request != m_header.Request
            || restart->handle != m_header.Handle || m_chunkNo <= 1 || m_restarts >= MaxRestarts)
            return false;
        ++m_restarts;
        m_peer = Peer::Extended;
        m_sent = 0;
        m_chunkNo = 0;
        sendCurrent(nowUs);
        return true;
    }
    const std::optional<AckInfo> ack = decodeAck(datagram);
    if (!ack)
        return false; // not an acknowledgement
    if (!ack->extended) {
        // A receiver of the base protocol answers with exactly "Received.", and one known to
        // number never answers a numbered datagram plainly: anything else that merely starts
        // like an acknowledgement names no datagram, and acknowledges none.
        if (datagram.size() != AckText.size() || m_peer == Peer::Extended)
            return false;
        // A receiver of the base protocol: it acknowledges without numbers and must never get
        // a datagram twice.
        m_peer = Peer::Basic;
        acknowledged(nowUs);
        return true;
    }
    if (ack->chunk != m_chunkNo || ack->request != m_header.Request || ack->handle != m_header.Handle)
        return false; // a late acknowledgement of an earlier datagram
    m_peer = Peer::Extended;
    if (ack->refused) {
        fail(refusedText());
        return true;
    }
    if (m_sent + m_chunkBytes >= m_payload.size())
        m_cancelToken = ack->cancelToken;
    acknowledged(nowUs);
    return true;
}

void SendWindow::onTimer(qint64 nowUs)
{
    if (m_state != State::Sending)
        return;
    if (nowUs - m_firstSentUs >= m_timeoutUs) {
        fail(noAnswerText(m_timeoutMs));
        return;
    }
    if (m_retryAtUs == 0 || nowUs < m_retryAtUs)
        return;
    m_rtt->backOff();
    if (m_peer == Peer::Extended) {
        repeatCurrent(nowUs);
        return;
    }
    m_outgoing.push_back(encodeProbe(m_nonce));
    m_retryAtUs = nowUs + m_rtt->rtoUs();
}

void SendWindow::onUnreachable(const QString &text, qint64 nowUs)
{
    if (m_state != State::Sending)
        return;
    const bool answer = m_header.Request != 0
            && isResultKind(m_header.Kind);
    if (!answer || m_peer == Peer::Basic) {
        fail(text);
        return;
    }
    if (m_unreachableSinceUs < 0)
        m_unreachableSinceUs = nowUs;
    if (nowUs - m_unreachableSinceUs >= HandoverGraceUs) {
        fail(text);
        return;
    }
    // Lost like any datagram: the retransmission timer repeats it (or probes first).
    if (m_retryAtUs == 0)
        m_retryAtUs = nowUs + m_rtt->rtoUs();
}

void SendWindow::fail(const QString &text)
{
    if (m_state != State::Sending)
        return;
    m_state = State::Failed;
    m_failure = text;
    m_outgoing.clear();
}

} // namespace remotesql
