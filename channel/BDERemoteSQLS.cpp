#include "BDERemoteSQLS.h"

#include "Application.h"
#include "Database.h"
#include "LocalHost.h"
#include "MessageBus.h"
#include "SealedMemory.h"
#include "SqlText.h"

#include <QEventLoop>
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
// How often a client tries to claim the port of a holder that may have died without a word.
constexpr int TakeoverIntervalMs = 1000;

QString sectionName(quint32 id)
{
    return QStringLiteral("Map") + requesterIdText(id);
}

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

    // Results reach this process as notifications: without the bus none could arrive.
    if (Status s = app.openMessageQueue(m_settings.runtimeDir); !s)
        throw Error(s.errorString());
    FPrevMessageHandler = app.onMessage();
    app.setOnMessage(MessageHook{this, FPrevMessageHandler});

    connect(&m_serving, &UdpServingEndpoint::datagramReceived, this,
            &TMyBDERemoteSQL::HandleUDPRead);

    m_takeover.setInterval(TakeoverIntervalMs);
    connect(&m_takeover, &QTimer::timeout, this, &TMyBDERemoteSQL::TryBecomeServer);
    if (!TryBecomeServer())
        m_takeover.start();

    if (Status s = m_sender.open(m_settings.bindAddress); !s)
        throw Error(s.errorString());

    FResultStream.open(QIODevice::ReadWrite);

    // Abandoned remainders go after one idle time-out even when no datagram comes to push
    // them out.
    m_sweep.setInterval(std::max(1000, m_settings.receiveTimeoutMs));
    connect(&m_sweep, &QTimer::timeout, this, [this] { FIncoming.expire(m_clock.elapsed()); });
    m_sweep.start();
}

TMyBDERemoteSQL::~TMyBDERemoteSQL()
{
    // The port is released before anything else goes, so a successor can claim it at once.
    m_serving.close();
    m_takeover.stop();
    // Running statements are interrupted; their answers are not sent.
    m_executor.reset();
    FIncoming.clear();
    FResultStream.close();
    FResultLines.clear();

    Application &app = Application::instance();
    if (FServing) {
        const quint32 id = app.requesterId();
        app.broadcastMessage(TMessage{0, FMessageID, id, ncServerGone}); // to every process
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

void TMyBDERemoteSQL::checkTransfer(const QString &host, QByteArrayView bytes,
                                    const TRemoteSQLHeader &header) const
{
    const QString own = LocalHost::ownAddressText(m_settings.bindAddress);
    if (host == own)
        throw Error(ownAddressText(host, own));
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
    // A name is looked up off this thread: meanwhile the channel goes on answering.
    std::optional<QHostInfo> info;
    const int lookup = QHostInfo::lookupHost(host, this, [this, &info](const QHostInfo &found) {
        info = found;
        Q_EMIT progress();
    });
    if (!waitUntil(this, m_settings.receiveTimeoutMs, [&] { return info.has_value(); })) {
        QHostInfo::abortHostLookup(lookup);
        throw Error(QStringLiteral("%1: the name lookup did not finish").arg(host));
    }
    const Result<QHostAddress> destination = LocalHost::addressOf(host, *info);
    if (!destination)
        throw Error(destination.errorString());
    return destination.value();
}

void TMyBDERemoteSQL::SendData(const QString &host, QByteArrayView bytes, TRemoteSQLHeader header)
{
    checkTransfer(host, bytes, header);
    if (bytes.isEmpty())
        return;
    const QHostAddress destination = resolveDestination(host);

    std::optional<QString> failure;
    const quint64 id = startTransfer(destination, bytes, header, {}, [this, &failure](const QString &f) {
        failure = f;
        Q_EMIT progress();
    });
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
                                       Sender::Completion done)
{
    // Our own serving endpoint is answered by this thread: such a transfer takes the
    // in-process path, and is through at once.
    if (reachesOwnEndpoint(destination)) {
        deliverInProcess(destination, bytes, header);
        if (done)
            done(QString());
        return 0;
    }
    return m_sender.send(destination, m_settings.port, header, bytes.toByteArray(), from, std::move(done));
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
                                       const TRemoteSQLHeader &header)
{
    // The datagrams are queued to the event loop exactly as the socket would have delivered
    // them, from the address the kernel would have picked as their source.
    const QHostAddress source = m_settings.bindAddress.isNull() ? destination
                                                                : m_settings.bindAddress;
    qsizetype sent = 0;
    quint8 chunkNo = 0;
    for (const qsizetype chunk : chunkPlan(bytes.size())) {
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

void TMyBDERemoteSQL::handleDatagram(const QNetworkDatagram &datagram, bool fromSocket)
{
    try {
        const QHostAddress source = datagram.senderAddress();
        // Datagrams handed over in-process come from this process itself.
        if (fromSocket && !m_peers.allows(source)) {
            logRefusedPeer(source, QStringLiteral("outside the allowed networks (%1)").arg(m_peers.describe()));
            return;
        }

        const QByteArray data = datagram.data();
        if (const std::optional<quint32> nonce = decodeProbe(data)) {
            if (fromSocket) {
                if (Status s = m_serving.reply(datagram, encodeProbeAnswer(*nonce)); !s)
                    throw Error(s.errorString());
            }
            return;
        }
        TransferTable::Outcome outcome =
                FIncoming.feed(source.toString(), data, m_clock.elapsed());
        switch (outcome.verdict) {
        case TransferTable::Verdict::Ignored:
            return;
        case TransferTable::Verdict::Refused:
            logRefusedPeer(source, QString::fromLatin1(outcome.reason));
            return;
        case TransferTable::Verdict::Collecting:
        case TransferTable::Verdict::Repeated:
        case TransferTable::Verdict::Complete:
            break;
        }

        // Acknowledge before the transfer is handled, so that the sender's wait for its last
        // chunk does not include running the statement.
        if (fromSocket) {
            if (Status s = m_serving.reply(datagram, encodeAck(outcome.header)); !s)
                throw Error(s.errorString());
        }
        if (outcome.verdict == TransferTable::Verdict::Complete) {
            Q_EMIT transferCompleted(outcome.header, outcome.payload, source);
            dispatch(outcome.header, outcome.payload, source, datagram.destinationAddress());
        }
    } catch (const std::exception &e) {
        // Nobody waits for the outcome of a datagram: its failure ends here.
        qCDebug(lcWire) << "datagram handling failed:" << e.what();
    }
}

void TMyBDERemoteSQL::dispatch(const TRemoteSQLHeader &header, const QByteArray &payload,
                               const QHostAddress &source, const QHostAddress &addressed)
{
    switch (header.Kind) {
    case rkSQLRequest:
        ExecuteStatement(payload, header, source, addressed);
        break;
    case rkTextResult:
    case rkDataResult:
        HandOffResult(header, payload, source);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// Statement execution

TDatabase *TMyBDERemoteSQL::findDatabase()
{
    QObject *form = Application::instance().mainForm();
    if (!form)
        return nullptr;
    for (QObject *child : form->children()) {
        if (auto *db = qobject_cast<TDatabase *>(child))
            return db;
    }
    return nullptr;
}

void TMyBDERemoteSQL::ExecuteStatement(const QByteArray &statement,
                                       const TRemoteSQLHeader &request,
                                       const QHostAddress &source, const QHostAddress &addressed)
{
    const TDatabase *database = findDatabase();
    if (!database)
        return; // nothing to run it on: the requester times out
    if (!m_executor) {
        const int limit = m_settings.statementTimeoutMs > 0 ? m_settings.statementTimeoutMs
                                                            : m_settings.receiveTimeoutMs;
        m_executor = std::make_unique<Executor>(Executor::DefaultWorkers, limit, m_settings.readOnly);
    }
    QElapsedTimer started;
    started.start();
    Executor::Request job;
    job.statement = statement;
    job.aliasName = database->AliasName();
    job.source = source;
    job.handle = request.Handle;
    job.request = request.Request;
    // The requester waits one time-out for its answer; a statement not started by then is not
    // worth running.
    job.deadline = QDeadlineTimer(m_settings.receiveTimeoutMs);
    m_executor->run(std::move(job),
                    [this, request, source, addressed, statement, started](Executor::Answer a) {
                        const qint64 elapsed = started.elapsed();
                        // The answer first: whoever logs the statement does so off its way.
                        answer(request, source, addressed, a.kind, a.payload);
                        Q_EMIT statementAnswered(source, request.Handle, request.Request,
                                                 QString::fromUtf8(statement.left(320)), a.outcome, elapsed);
                    });
}

void TMyBDERemoteSQL::answer(const TRemoteSQLHeader &request, const QHostAddress &source,
                             const QHostAddress &addressed, quint8 kind, const QByteArray &payload)
{
    // The answer goes to the serving process of the requesting machine, at the channel's port,
    // with the requester's id and request number.
    const TRemoteSQLHeader header{request.Handle, kind, quint32(payload.size()), request.Request, 0};
    if (payload.isEmpty())
        return;
    startTransfer(source, payload, header, addressed, [source](const QString &failure) {
        if (!failure.isEmpty())
            qCDebug(lcWire).noquote() << "answer to" << source.toString() << "lost:" << failure;
    });
}

// ---------------------------------------------------------------------------------------------
// Local result relay

std::shared_ptr<FileDescriptor> TMyBDERemoteSQL::WriteSharedMemory(const QString &name,
                                                                   QIODevice &stream, qint64 size)
{
    if (size < 0 || size > SharedSectionSize || !stream.seek(0))
        return nullptr;
    const QByteArray bytes = stream.read(size);
    if (bytes.size() != size)
        return nullptr;
    Result<FileDescriptor> memory = createSealedMemory(name, bytes);
    if (!memory) {
        qCWarning(lcRelay) << "shared memory" << name << ":" << memory.errorString();
        return nullptr;
    }
    return std::make_shared<FileDescriptor>(std::move(memory).value());
}

bool TMyBDERemoteSQL::ReadSharedMemory(const TMessage &message, QBuffer &stream, qint64 size)
{
    if (size < 0 || size > SharedSectionSize)
        return false;
    if (message.local) {
        if (message.local->size() != size)
            return false;
        stream.close();
        stream.setData(*message.local);
        return stream.open(QIODevice::ReadWrite);
    }
    if (!message.memory || !message.memory->valid())
        return false;
    const Result<QByteArray> bytes = readSealedMemory(message.memory->get(), SharedSectionSize);
    if (!bytes) {
        qCWarning(lcRelay) << "shared memory:" << bytes.errorString();
        return false;
    }
    if (bytes->size() != size)
        return false;
    stream.close();
    stream.setData(bytes.value());
    return stream.open(QIODevice::ReadWrite);
}

void TMyBDERemoteSQL::HandOffResult(const TRemoteSQLHeader &header, const QByteArray &payload,
                                    const QHostAddress &source)
{
    Application &app = Application::instance();
    const QString name = sectionName(header.Handle);
    // A result for a process that is not on this machine's bus costs nothing.
    if (header.Handle != app.requesterId() && !app.hasMessageTarget(header.Handle)) {
        qCDebug(lcRelay) << "result for" << header.Handle << "dropped: no such process";
        return;
    }
    const quint32 code = header.Kind == rkTextResult ? ncTextReady : ncDataReady;
    TMessage message(header.Handle, FMessageID, header.Size, code);
    message.request = header.Request;
    message.source = source.isNull() ? 0 : source.toIPv4Address();
    if (header.Handle == app.requesterId()) {
        // For this process itself: delivered at once, the bytes kept as they are.
        if (payload.size() != qsizetype(header.Size))
            throw Error(sharedMemoryText(name));
        message.local = payload;
        app.deliver(message);
        return;
    }
    QBuffer buffer;
    buffer.setData(payload);
    buffer.open(QIODevice::ReadOnly);
    message.memory = WriteSharedMemory(name, buffer, header.Size);
    if (!message.memory)
        throw Error(sharedMemoryText(name));
    app.postMessage(header.Handle, message);
}

bool TMyBDERemoteSQL::acceptsResult(const TMessage &message) const
{
    if (!m_call)
        return true; // nobody waits: a late result still reaches the handler
    if (message.source != 0 && message.source != m_call->destination.toIPv4Address())
        return false;
    if (message.request == m_call->request)
        return true;
    // A destination of the base protocol answers without request numbers.
    return message.request == 0
            && m_sender.peerOf(m_call->destination, m_settings.port) == SendWindow::Peer::Basic;
}

void TMyBDERemoteSQL::ApplicationMessage(const TMessage &message, bool &handled)
{
    Application &app = Application::instance();
    if (message.msg != FMessageID || message.target != app.requesterId()) {
        // Not ours: on to whoever was there before.
        if (FPrevMessageHandler)
            FPrevMessageHandler(message, handled);
        return;
    }
    handled = true;
    const QString name = sectionName(app.requesterId());
    switch (message.lParam) {
    case ncServerGone:
        TryBecomeServer();
        return;
    case ncTextReady:
    case ncDataReady:
        break;
    default:
        return;
    }
    if (!acceptsResult(message)) {
        qCDebug(lcRelay).nospace() << "result of request " << message.request << " from "
                                   << QHostAddress(message.source).toString()
                                   << " is not the awaited one; dropped";
        return;
    }
    if (!ReadSharedMemory(message, FResultStream, message.wParam))
        throw Error(sharedMemoryText(name));
    if (message.lParam == ncTextReady) {
        FResultLines = loadLines(FResultStream.data());
        FResultStream.close();
        FResultStream.setData(QByteArray());
        FResultStream.open(QIODevice::ReadWrite);
        FReceived = true;
        if (FResultHandler)
            FResultHandler(this, FResultStream, joinLines(FResultLines));
    } else {
        if (FResultHandler)
            FResultHandler(this, FResultStream, QString());
        FReceived = true;
    }
    Q_EMIT resultDelivered();
    Q_EMIT progress();
}

void TMyBDERemoteSQL::reportDeliveryError(const QString &message)
{
    if (m_waiting > 0) {
        m_waitError = message;
        Q_EMIT deliveryFailed(message);
        Q_EMIT progress();
        return;
    }
    Application::instance().showError(message);
}

// ---------------------------------------------------------------------------------------------
// Remote execution call

void TMyBDERemoteSQL::ExecuteRemoteSQL(const QString &host, const QString &statement)
{
    Application &app = Application::instance();
    const QByteArray bytes = statement.toUtf8();
    if (bytes.isEmpty())
        throw Error(QStringLiteral("No SQL statement available"));
    const TRemoteSQLHeader header{app.requesterId(), rkSQLRequest,
                                  quint32(std::min<qsizetype>(bytes.size(), UINT32_MAX)),
                                  nextRequest(), 0};
    QElapsedTimer elapsed;
    elapsed.start();
    // Released on every way out of here.
    const std::unique_ptr<WindowLock> lock = app.lockActiveWindow();

    checkTransfer(host, bytes, header);
    const QHostAddress destination = resolveDestination(host);
    // Set before anything is sent: the answer may overtake the last acknowledgement.
    m_call = PendingCall{header.Request, destination};
    FReceived = false;
    m_waitError.reset();
    const auto endCall = qScopeGuard([this] { m_call.reset(); });

    std::optional<QString> sendFailure;
    const quint64 sending = startTransfer(destination, bytes, header, {}, [this, &sendFailure](const QString &f) {
        sendFailure = f;
        Q_EMIT progress();
    });
    const auto cancelSend = qScopeGuard([&] {
        if (!sendFailure)
            m_sender.cancel(sending);
    });

    // Sleep in the event loop until the answer or an error arrives or the time is up;
    // datagrams and notifications are handled meanwhile, requests from other machines included.
    const qint64 timeout = m_settings.receiveTimeoutMs;
    ++m_waiting;
    const bool ended = waitUntil(this, timeout - elapsed.elapsed(), [&] {
        return FReceived || m_waitError.has_value() || (sendFailure && !sendFailure->isEmpty());
    });
    --m_waiting;
    if (m_waitError) {
        const QString message = *m_waitError;
        m_waitError.reset();
        throw Error(message);
    }
    if (sendFailure && !sendFailure->isEmpty())
        throw Error(*sendFailure);
    if (!FReceived && !ended && elapsed.elapsed() < timeout)
        throw Error(QStringLiteral("interrupted"));
    if (!FReceived)
        throw Error(noAnswerText(timeout));
}

} // namespace remotesql
