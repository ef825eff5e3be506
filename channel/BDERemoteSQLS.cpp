#include "BDERemoteSQLS.h"

#include "Batch.h"

#include "Application.h"
#include "ChannelOptions.h"
#include "LocalHost.h"
#include "MessageBus.h"
#include "SealedMemory.h"
#include "SqlText.h"

#include <QDateTime>
#include <QEventLoop>
#include <QHostInfo>
#include <QLoggingCategory>
#include <QPointer>
#include <QRandomGenerator>

Q_LOGGING_CATEGORY(lcWire, "remotesql.wire", QtWarningMsg)
Q_DECLARE_LOGGING_CATEGORY(lcRelay)

namespace remotesql {

namespace {
QPointer<TMyBDERemoteSQL> g_component;
ChannelSettings g_settings;
// A refused source is named in the log at most once per this many milliseconds.
constexpr qint64 RefusedLogIntervalMs = 60'000;
// Bound on the sources remembered for that purpose.
constexpr qsizetype RefusedLogMaxSources = 1024;
// How often a client tries to claim the port of a holder that may have died without a word:
// answers meant for this machine are lost to its port while nobody holds it (their senders
// repeat them for a short while), so a killed holder is replaced within a fraction of that.
constexpr int TakeoverIntervalMs = 200;
// How long an ending serving process waits for the texts that tell its requesters it stopped
// their statements to be acknowledged.
constexpr int ShutdownWaitMs = 700;
// How long an ending process waits for the cancels of its calls to be acknowledged.
constexpr int CancelWaitMs = 300;

// Runs a nested event loop until `done()` holds, the deadline passes, or the application is
// asked to quit. Returns whether `done()` held.
template <typename Done>
bool waitUntil(TMyBDERemoteSQL *channel, qint64 timeoutMs, Done done)
{
    if (done())
        return true;
    if (timeoutMs <= 0)
        return false;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer); // a coarse timer may end the wait early
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    const auto check = [&] {
        if (done())
            loop.quit();
    };
    QObject::connect(channel, &TMyBDERemoteSQL::progress, &loop, check);
    deadline.start(int(std::min<qint64>(timeoutMs, INT_MAX)));
    loop.exec();
    return done();
}
} // namespace

TMyBDERemoteSQL *RemoteSQL()
{
    if (!g_component)
        g_component = new TMyBDERemoteSQL(&Application::instance(), g_settings);
    return g_component;
}

void SetRemoteSQLSettings(const ChannelSettings &settings)
{
    g_settings = settings;
}

// Installed as the application's message event: hands each notification to the component while
// it lives, and to the previous handler otherwise. An error raised while a notification is
// handled never leaves the event loop: it ends the wait of a running call, or is shown.
struct TMyBDERemoteSQL::MessageHook {
    QPointer<TMyBDERemoteSQL> component;
    Application::MessageEvent previous;

    void operator()(const TMessage &message, bool &handled) const
    {
        if (!component) {
            if (previous)
                previous(message, handled);
            return;
        }
        try {
            component->ApplicationMessage(message, handled);
        } catch (const std::exception &e) {
            handled = true;
            component->reportDeliveryError(messageOf(e));
        }
    }
};

TMyBDERemoteSQL::TMyBDERemoteSQL(QObject *owner, ChannelSettings settings)
    : QObject(owner),
      m_settings(std::move(settings)),
      FIncoming(TransferTable::Limits{SharedSectionSize, m_settings.maxIncoming,
                                      m_settings.receiveTimeoutMs}),
      m_sender(m_settings.receiveTimeoutMs),
      m_peers(m_settings.allow ? *m_settings.allow
                               : PeerPolicy::localDefault(LocalHost::interfaceSubnets()))
{
    m_clock.start();
    // Request numbers start anywhere, so a new process of a reused id does not repeat the
    // numbers of the one before it.
    m_lastRequest = quint16(QRandomGenerator::global()->generate());
    Application &app = Application::instance();
    FMessageID = registerMessage(ChannelMessageName);

    if (m_settings.keys.empty() && !m_settings.keyFiles.isEmpty()) {
        Result<std::vector<SecretKey>> keys = loadKeys(m_settings.keyFiles);
        if (!keys)
            throw Error(keys.errorString());
        m_settings.keys = std::move(keys).value();
    }
    if (!m_settings.keys.empty()) {
        // The instance id makes every nonce of this process its own, whatever another
        // process of the network (or a predecessor of this one) used.
        m_keys = std::make_shared<KeyRing>(m_settings.keys, QRandomGenerator::system()->generate64());
        m_sender.setKeyRing(m_keys);
    }

    m_runtimeDir = app.runtimeDir().isEmpty() ? MessageBus::runtimeDir(m_settings.runtimeDir) : app.runtimeDir();
    m_registry = std::make_unique<CallRegistry>(m_runtimeDir, app.requesterId());
    FPrevMessageHandler = app.onMessage();
    app.setOnMessage(MessageHook{this, FPrevMessageHandler});

    connect(&m_serving, &UdpServingEndpoint::datagramReceived, this,
            &TMyBDERemoteSQL::HandleUDPRead);

    m_takeover.setInterval(TakeoverIntervalMs);
    connect(&m_takeover, &QTimer::timeout, this, &TMyBDERemoteSQL::TryBecomeServer);
    // A keyed holder keeps its replay floor in the runtime folder, checked as the bus checks it.
    if (m_keys) {
        if (Status s = joinBus(); !s)
            throw Error(s.errorString());
    }
    if (!TryBecomeServer()) {
        // Another process holds the port: this one's results reach it as notifications, from a
        // holder that finds its calls in its table. Then the port is tried again, in case its
        // holder ended before this process could hear it say so.
        if (Status s = joinBus(); !s)
            throw Error(s.errorString());
        if (Status s = m_registry->share(); !s)
            throw Error(s.errorString());
        if (!TryBecomeServer())
            m_takeover.start();
    }

    if (Status s = m_sender.open(m_settings.bindAddress); !s)
        throw Error(s.errorString());
    connect(&m_sender, &Sender::versionLearnt, this, &TMyBDERemoteSQL::onVersionLearnt);

    FResultStream.open(QIODevice::ReadWrite);

    // Abandoned remainders go after one idle time-out even when no datagram comes to push
    // them out.
    m_sweep.setInterval(std::max(1000, m_settings.receiveTimeoutMs));
    connect(&m_sweep, &QTimer::timeout, this, [this] { FIncoming.expire(m_clock.elapsed()); });
    m_sweep.start();

    Responder::Settings answers;
    answers.port = m_settings.port;
    answers.timeoutMs = m_settings.receiveTimeoutMs;
    answers.statementTimeoutMs = m_settings.statementTimeoutMs;
    answers.readOnly = m_settings.readOnly;
    m_responder = std::make_unique<Responder>(
            answers, m_sender,
            [this](const QHostAddress &to, QByteArrayView bytes, const TRemoteSQLHeader &header,
                   const QHostAddress &from, Sender::Completion done, int keySlot, bool answer) {
                return startTransfer(to, bytes, header, from, std::move(done), keySlot, answer);
            },
            [this](const QHostAddress &a) { return reachesOwnEndpoint(a); });
    connect(m_responder.get(), &Responder::statementEnded, this, &TMyBDERemoteSQL::statementAnswered);
    // A source that took a whole answer, acknowledged by name, receives at its address: what the
    // transfer table remembers of it is not pushed out by sources that never did.
    connect(m_responder.get(), &Responder::answerDelivered, this, [this](const QHostAddress &machine) {
        if (m_sender.proven(machine, m_settings.port))
            FIncoming.prove(machine.toString(), m_clock.elapsed());
    });
}

TMyBDERemoteSQL::~TMyBDERemoteSQL()
{
    // Calls still running end now, and their destinations are asked to stop: for a moment,
    // until those requests are acknowledged.
    CancelCalls();
    if (m_cancelsOut > 0)
        waitUntil(this, CancelWaitMs, [this] { return m_cancelsOut == 0; });
    // The port is released before anything else goes, so a successor can claim it at once.
    m_serving.close();
    m_takeover.stop();
    // Every statement still running stops, and its requester is told so rather than left to
    // wait out its time-out: for a moment, their acknowledgements come to the client socket.
    if (m_responder && m_responder->live() > 0)
        m_responder->shutdown(ShutdownWaitMs);
    m_responder.reset();
    FIncoming.clear();
    FResultStream.close();
    FResultLines.clear();

    Application &app = Application::instance();
    if (FServing) {
        const TMessage gone{0, FMessageID, app.requesterId(), ncServerGone}; // to every process
        if (app.runtimeDir().isEmpty())
            MessageBus::announce(m_runtimeDir, gone); // a lone holder: told without joining
        else
            app.broadcastMessage(gone);
    }
    // Take the hook down where it is still ours; anywhere deeper in a chain it passes
    // everything on by itself once this component is gone.
    if (const auto *hook = app.onMessage().target<MessageHook>(); hook && hook->component == this)
        app.setOnMessage(FPrevMessageHandler);
}

bool TMyBDERemoteSQL::TryBecomeServer()
{
    if (FServing)
        return true;
    const Status s = m_serving.open(m_settings.bindAddress, m_settings.port);
    if (!s) {
        qCDebug(lcWire) << "port" << m_settings.port << "not claimed:" << s.errorString();
        return false;
    }
    FServing = true;
    if (m_keys) {
        // Nothing stamped before this moment, nor before what the holder before this one took,
        // is taken here: a recording of what reached that holder cannot be run again.
        m_floorFile.emplace(Application::instance().runtimeDir(), m_settings.port);
        m_servingGuard = ReplayGuard();
        m_servingGuard.setFloor(std::max(QDateTime::currentMSecsSinceEpoch(),
                                         m_floorFile->load().value_or(std::numeric_limits<qint64>::min())));
    }
    m_takeover.stop();
    Q_EMIT servingChanged(true);
    return true;
}

quint16 TMyBDERemoteSQL::nextRequest()
{
    if (++m_lastRequest == 0)
        m_lastRequest = 1;
    return m_lastRequest;
}

// ---------------------------------------------------------------------------------------------
// Sending

bool TMyBDERemoteSQL::reachesOwnEndpoint(const QHostAddress &destination) const
{
    if (!FServing)
        return false;
    const QHostAddress bound = m_serving.localAddress();
    if (bound == QHostAddress::AnyIPv4)
        return LocalHost::isOwnAddress(destination);
    return bound == destination;
}

void TMyBDERemoteSQL::checkTransfer(QByteArrayView bytes, const TRemoteSQLHeader &header) const
{
    if (header.Size > quint32(SharedSectionSize) || bytes.size() > SharedSectionSize)
        throw Error(tooLargeText());
}

QHostAddress TMyBDERemoteSQL::resolveDestination(const QString &host)
{
    if (LocalHost::literalAddress(host)) {
        const Result<QHostAddress> destination = LocalHost::resolve(host);
        if (!destination)
            throw Error(destination.errorString());
        return destination.value();
    }
    // A name is looked up off this thread: meanwhile the channel goes on answering. The answer
    // is kept where a late callback can still write it after this wait gave up.
    const auto info = std::make_shared<std::optional<QHostInfo>>();
    const int lookup = QHostInfo::lookupHost(host, this, [this, info](const QHostInfo &found) {
        *info = found;
        Q_EMIT progress();
    });
    if (!waitUntil(this, m_settings.receiveTimeoutMs, [&] { return info->has_value(); })) {
        QHostInfo::abortHostLookup(lookup);
        throw Error(QStringLiteral("%1: the name lookup did not finish").arg(host));
    }
    const Result<QHostAddress> destination = LocalHost::addressOf(host, **info);
    if (!destination)
        throw Error(destination.errorString());
    return destination.value();
}

void TMyBDERemoteSQL::SendData(const QString &host, QByteArrayView bytes, TRemoteSQLHeader header)
{
    checkTransfer(bytes, header);
    if (bytes.isEmpty())
        return;
    const QHostAddress destination = resolveDestination(host);

    std::optional<QString> failure;
    const quint64 id = startTransfer(destination, bytes, header, {}, [this, &failure](const Sender::Outcome &o) {
        failure = o.failure;
        Q_EMIT progress();
    }, callSlot());
    // The sender gives up by itself once a datagram has waited the whole time-out; the margin
    // only covers a stalled loop.
    const qint64 longest = qint64(m_settings.receiveTimeoutMs) * qint64(chunkPlan(bytes.size()).size());
    if (!waitUntil(this, longest + 1000, [&] { return failure.has_value(); })) {
        m_sender.cancel(id);
        throw Error(QStringLiteral("interrupted"));
    }
    if (!failure->isEmpty())
        throw Error(*failure);
}

quint64 TMyBDERemoteSQL::startTransfer(const QHostAddress &destination, QByteArrayView bytes,
                                       const TRemoteSQLHeader &header, const QHostAddress &from,
                                       Sender::Completion done, int keySlot, bool answer)
{
    // Our own serving endpoint is answered by this thread: such a transfer takes the
    // in-process path, and is through at once.
    if (reachesOwnEndpoint(destination)) {
        deliverInProcess(destination, bytes, header, from);
        if (done)
            done(Sender::Outcome{});
        return 0;
    }
    return m_sender.send(destination, m_settings.port, header, bytes.toByteArray(), from,
                         std::move(done), keySlot, answer);
}

void TMyBDERemoteSQL::SendString(const QString &host, const QString &text, TRemoteSQLHeader header)
{
    const QByteArray bytes = text.toUtf8();
    header.Size = quint32(std::min<qsizetype>(bytes.size(), UINT32_MAX));
    SendData(host, bytes, header);
}

void TMyBDERemoteSQL::SendStream(const QString &host, QIODevice &stream, TRemoteSQLHeader header)
{
    if (!stream.seek(0))
        throw Error(stream.errorString());
    const QByteArray bytes = stream.readAll();
    header.Size = quint32(std::min<qsizetype>(bytes.size(), UINT32_MAX));
    SendData(host, bytes, header);
}

void TMyBDERemoteSQL::deliverInProcess(const QHostAddress &destination, QByteArrayView bytes,
                                       const TRemoteSQLHeader &header, const QHostAddress &from)
{
    // The datagrams are queued to the event loop exactly as the socket would have delivered
    // them, from the address they would have left with: the one an answer leaves from (the
    // address its request was sent to), else the address the kernel would have picked.
    const QHostAddress source = !from.isNull() ? from
            : m_settings.bindAddress.isNull()  ? destination
                                               : m_settings.bindAddress;
    qsizetype sent = 0;
    quint8 chunkNo = 0;
    for (const qsizetype chunk : chunkPlan(bytes.size(), BufferSize - headerLength(header.Kind))) {
        TRemoteSQLHeader numbered = header;
        numbered.Chunk = header.Request != 0 ? ++chunkNo : 0;
        QByteArray data = encodeHeader(numbered);
        data.append(bytes.data() + sent, chunk);
        sent += chunk;
        QNetworkDatagram datagram(data, destination, m_settings.port);
        datagram.setSender(source, m_sender.localPort());
        QMetaObject::invokeMethod(
                this, [this, datagram] { handleDatagram(datagram, false); },
                Qt::QueuedConnection);
    }
}

// ---------------------------------------------------------------------------------------------
// Receiving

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

// ---------------------------------------------------------------------------------------------
// Statement execution

std::optional<QString> TMyBDERemoteSQL::servedAlias()
{
    QObject *form = Application::instance().mainForm();
    if (!form)
        return std::nullopt;
    for (QObject *child : form->children()) {
        if (child->inherits("remotesql::TDatabase"))
            return child->property("AliasName").toString();
    }
    return std::nullopt;
}

void TMyBDERemoteSQL::ExecuteStatement(const QByteArray &statement,
                                       const TRemoteSQLHeader &request,
                                       const QHostAddress &source, const QHostAddress &addressed,
                                       int keySlot)
{
    (void)takeStatement(statement, request, source, addressed, keySlot);
}

quint64 TMyBDERemoteSQL::takeStatement(const QByteArray &statement, const TRemoteSQLHeader &request,
                                       const QHostAddress &source, const QHostAddress &addressed, int keySlot,
                                       qsizetype receivedBytes)
{
    const std::optional<QString> alias = servedAlias();
    if (!alias)
        return 0; // nothing to run it on: the requester times out
    return m_responder->take(statement, request, source, addressed, keySlot, *alias, receivedBytes);
}

bool TMyBDERemoteSQL::mayTakePage(quint32 handle)
{
    if (handle == Application::instance().requesterId())
        return !m_holdPages; // this process takes its pages as they come, unless it holds them
    const auto it = m_pagesOut.constFind(handle);
    if (it == m_pagesOut.constEnd() || it->count < MaxPagesAhead)
        return true;
    // A process that has said nothing for a whole time-out is not waited for any longer.
    return m_clock.elapsed() - it->changedMs > m_settings.receiveTimeoutMs;
}

} // namespace remotesql
