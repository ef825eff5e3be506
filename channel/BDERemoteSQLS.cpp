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
