// The component's receiving side: every datagram that reaches this process's endpoint (a
// statement, a result, a cancel, a probe, an acknowledgement of ours) is checked, collected and
// handed on here; BDERemoteSQLS.cpp holds the component's life and its sending side.
#include "BDERemoteSQLS.h"

#include "Application.h"
#include "MessageBus.h"

#include <QDateTime>
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcWire)
Q_DECLARE_LOGGING_CATEGORY(lcRelay)

namespace remotesql {

namespace {
// A refused source is named in the log at most once per this many milliseconds.
constexpr qint64 RefusedLogIntervalMs = 60'000;
// Bound on the sources remembered for that purpose.
constexpr qsizetype RefusedLogMaxSources = 1024;
} // namespace

void TMyBDERemoteSQL::HandleUDPRead(const QNetworkDatagram &datagram)
{
    handleDatagram(datagram, true);
}

void TMyBDERemoteSQL::logRefusedPeer(const QHostAddress &source, const QString &why)
{
    const qint64 now = m_clock.elapsed();
    auto it = m_refusedLogged.find(source);
    if (it != m_refusedLogged.end() && now - it.value() < RefusedLogIntervalMs)
        return;
    if (m_refusedLogged.size() >= RefusedLogMaxSources)
        m_refusedLogged.clear();
    m_refusedLogged.insert(source, now);
    qCWarning(lcWire).noquote() << "dropping datagrams from" << source.toString() << ":" << why
                                << "(said once a minute at the most)";
}

void TMyBDERemoteSQL::expireCalls()
{
    if (m_calls.isEmpty())
        return;
    const QList<RemoteCall *> running = m_calls;
    for (RemoteCall *call : running)
        call->expireIfDue();
}

void TMyBDERemoteSQL::handleDatagram(const QNetworkDatagram &datagram, bool fromSocket)
{
    // Datagrams that keep coming may hold the calls' timers up (the event loop's timers yield
    // to busy sockets): their deadlines are checked here too.
    expireCalls();
    try {
        const QHostAddress source = datagram.senderAddress();
        // Datagrams handed over in-process come from this process itself.
        if (fromSocket && !m_peers.allows(source)) {
            logRefusedPeer(source, QStringLiteral("outside the allowed networks (%1)").arg(m_peers.describe()));
            return;
        }

        QByteArray data = datagram.data();
        // With a key, the envelope is opened before anything else looks at the datagram: what
        // does not open is dropped unanswered, and from here on `data` is what was sealed.
        int keySlot = fromSocket ? -1 : callSlot();
        bool refusePlain = false;
        if (m_keys && fromSocket) {
            if (isSealed(data)) {
                // Sealed for this serving port at the address the datagram was sent to (the
                // socket may be bound to all of the machine's addresses).
                const QHostAddress at = datagram.destinationAddress().isNull() ? m_serving.localAddress()
                                                                               : datagram.destinationAddress();
                const SealedRoute route{at.toIPv4Address(), m_settings.port, SealedWay::ToServingPort};
                Opened opened = m_keys->open(data, route, m_servingGuard, QDateTime::currentMSecsSinceEpoch());
                if (opened.verdict != OpenVerdict::Opened) {
                    logRefusedPeer(source, QString::fromLatin1(openVerdictText(opened.verdict)));
                    return;
                }
                // A statement is what a replay could make run twice: the floor that keeps it out of
                // the next serving process goes to the runtime folder before anything is done
                // with it. (Anything else taken here is harmless to the next process: a result
                // no call of it waits for, a cancel without its token. A process that only asks
                // writes nothing, so one that follows it at once is not held up.)
                const std::optional<TRemoteSQLHeader> sealedHeader = decodeHeader(opened.inner);
                if (m_floorFile && sealedHeader && isRequestKind(sealedHeader->Kind)) {
                    if (Status s = m_floorFile->cover(opened.nonce.timeMs); !s && !std::exchange(m_floorWarned, true))
                        qCWarning(lcWire).noquote() << m_floorFile->path() << ":" << s.errorString()
                                                    << "(a serving process after this one may take again what this one "
                                                       "took in the last minute; said once)";
                }
                data = std::move(opened.inner);
                keySlot = opened.keyIndex;
                // Nobody but a holder of the key could have sent it from there.
                m_sender.prove(source, m_settings.port);
                FIncoming.prove(source.toString(), m_clock.elapsed());
            } else {
                const bool plainAllowed = m_settings.allowPlain && m_settings.allowPlain->allows(source);
                const std::optional<TRemoteSQLHeader> h = decodeHeader(data);
                const bool statement = h && isRequestKind(h->Kind) && data.size() <= BufferSize;
                const bool probe = decodeProbe(data).has_value();
                // A peer allowed the base protocol sends statements (and probes, to learn that
                // we number); no plain result, cancel or anything else is taken with a key. A
                // plain statement from anywhere else is told why it does not run.
                if (!(statement || (probe && plainAllowed))) {
                    m_sender.notePlain(source);
                    logRefusedPeer(source, QStringLiteral("an unkeyed datagram, and this machine holds a key"));
                    return;
                }
                refusePlain = statement && !plainAllowed;
            }
        }
        if (const std::optional<quint32> nonce = decodeProbe(data)) {
            if (fromSocket) {
                if (Status s = replyTo(datagram, keySlot, encodeProbeAnswer(*nonce)); !s)
                    throw Error(s.errorString());
            }
            return;
        }
        // A result is taken only while a call of this machine waits for it: anything else is
        // refused at its first datagram (numbered senders are told to stop at once), so a
        // statement forged with our address cannot make another machine send us its answer.
        // (A transfer already admitted goes on, and a repeat of a completed one is
        // acknowledged as such, even when its call ended meanwhile.)
        const std::optional<TRemoteSQLHeader> h = decodeHeader(data);
        // (The waiting call first: it is the common case, and cheaper to look up.)
        if (h && isResultKind(h->Kind) && data.size() <= BufferSize && !awaitsResult(*h, source)
            && !FIncoming.knows(source.toString(), *h, m_clock.elapsed())) {
            if (fromSocket && h->numbered())
                (void)replyTo(datagram, keySlot, encodeAck(*h, AckRefused));
            logRefusedPeer(source, QStringLiteral("a result no call of this machine waits for"));
            return;
        }
        // A page for a process that has not taken the pages before it yet waits with its
        // sender: its last datagram is not taken now, and comes again.
        const bool mayComplete = !(h && h->Kind == rkPage) || mayTakePage(h->Handle);
        TransferTable::Outcome outcome =
                FIncoming.feed(source.toString(), data, m_clock.elapsed(), mayComplete);
        switch (outcome.verdict) {
        case TransferTable::Verdict::Ignored:
            return;
        case TransferTable::Verdict::Refused:
            // A result this machine waits for whose beginning reached the process that held
            // the port before this one: its sender starts it again.
            if (outcome.unheld && fromSocket && h && isResultKind(h->Kind))
                (void)replyTo(datagram, keySlot, encodeRestart(*h));
            else if (mayComplete)
                logRefusedPeer(source, QString::fromLatin1(outcome.reason));
            return;
        case TransferTable::Verdict::Collecting:
        case TransferTable::Verdict::Repeated:
        case TransferTable::Verdict::Complete:
            break;
        }

        const bool complete = outcome.verdict == TransferTable::Verdict::Complete;
        const bool isResult = isResultKind(outcome.header.Kind);
        const bool isStatement = isRequestKind(outcome.header.Kind);
        AckStatus status = AckAccepted;
        quint64 token = 0;
        if (complete && isResult) {
            // A result is handed on before its last datagram is acknowledged: a sender is told
            // when it could not be passed to its requester.
            Q_EMIT transferCompleted(outcome.header, outcome.payload, source);
            if (Status s = HandOffResult(outcome.header, outcome.payload, source); !s) {
                qCWarning(lcRelay).noquote() << "result of request" << outcome.header.Request << "from"
                                             << source.toString() << "not delivered:" << s.errorString();
                status = AckRefused;
            }
        } else if (complete && isStatement) {
            // Taken before its last datagram is acknowledged, so that the acknowledgement carries
            // the statement's cancel token. It runs on a worker: the sender's wait for that
            // acknowledgement never includes running it.
            Q_EMIT transferCompleted(outcome.header, outcome.payload, source);
            // What the statement weighed on the wire: an answer to an address nothing vouches
            // for may not weigh much more before that address acknowledges it.
            const qsizetype weight = qsizetype(outcome.header.Size)
                    + qsizetype(std::max<size_t>(1, chunkPlan(outcome.header.Size).size()))
                            * (HeaderLength + (keySlot >= 0 ? SealedOverhead : 0));
            if (refusePlain) {
                // Not run: its requester learns why instead of waiting out its time-out. One short
                // text, once, so a forged source gains nothing by it.
                logRefusedPeer(source, QStringLiteral("an unkeyed statement, and this machine holds a key"));
                m_responder->refuse(outcome.payload, outcome.header, source, datagram.destinationAddress(),
                                    keyRequiredText(), QStringLiteral("an unkeyed statement, and this machine holds a key"),
                                    weight);
            } else {
                token = takeStatement(outcome.payload, outcome.header, source, datagram.destinationAddress(), keySlot,
                                      weight);
            }
        } else if (isStatement && outcome.verdict == TransferTable::Verdict::Repeated && outcome.header.numbered()) {
            // Its acknowledgement was lost: the repeat's carries the same token.
            token = m_responder->tokenOf(source, outcome.header.Handle, outcome.header.Request);
        }
        // The transfer is handled even when its acknowledgement cannot be sent: it is already
        // remembered as complete, and its sender's repeat will be acknowledged as a repeat.
        if (fromSocket) {
            if (Status s = replyTo(datagram, keySlot, encodeAck(outcome.header, status, token)); !s)
                qCDebug(lcWire).noquote() << "acknowledgement to" << source.toString()
                                          << "not sent:" << s.errorString();
        }
        if (complete && !isResult && !isStatement) {
            Q_EMIT transferCompleted(outcome.header, outcome.payload, source);
            dispatch(outcome.header, outcome.payload, source, !fromSocket);
        }
    } catch (const std::exception &e) {
        // Nobody waits for the outcome of a datagram: its failure ends here.
        qCDebug(lcWire) << "datagram handling failed:" << e.what();
    }
}

Status TMyBDERemoteSQL::replyTo(const QNetworkDatagram &datagram, int keySlot, QByteArrayView bytes)
{
    if (keySlot >= 0 && m_keys) {
        const SealedRoute route{datagram.senderAddress().toIPv4Address(), quint16(datagram.senderPort()),
                                SealedWay::FromServingPort};
        return m_serving.reply(datagram, m_keys->seal(keySlot, route, bytes, QDateTime::currentMSecsSinceEpoch()));
    }
    return m_serving.reply(datagram, bytes.toByteArray());
}

void TMyBDERemoteSQL::dispatch(const TRemoteSQLHeader &header, const QByteArray &payload,
                               const QHostAddress &source, bool fromThisProcess)
{
    // A cancel this process hands itself needs no token: nobody else can send it that way.
    if (header.Kind == rkCancel
        && !m_responder->cancel(source, header.Handle, header.Request, payload, fromThisProcess))
        logRefusedPeer(source, QStringLiteral("a cancel without its statement's token"));
}

} // namespace remotesql
