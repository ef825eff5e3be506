#include "BDERemoteSQLS.h"

#include "Application.h"
#include "ClientDataSet.h"
#include "Database.h"
#include "LocalHost.h"
#include "MessageBus.h"
#include "SqlText.h"

#include <QEventLoop>
#include <QLoggingCategory>
#include <QPointer>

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
      m_peers(m_settings.allow ? *m_settings.allow
                               : PeerPolicy::localDefault(LocalHost::interfaceSubnets()))
{
    m_clock.start();
    Application &app = Application::instance();
    FMessageID = registerMessage(ChannelMessageName);

    // Results reach this process as notifications: without the bus none could arrive.
    if (Status s = app.openMessageQueue(m_settings.runtimeDir); !s)
        throw Error(s.errorString());
    FPrevMessageHandler = app.onMessage();
    app.setOnMessage(MessageHook{this, FPrevMessageHandler});

    connect(&m_serving, &UdpServingEndpoint::datagramReceived, this,
            &TMyBDERemoteSQL::HandleUDPRead);

    TryBecomeServer();

    if (Status s = FClient.open(m_settings.bindAddress); !s)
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
    FIncoming.clear();
    FResultStream.close();
    FResultLines.clear();
    for (auto &[name, section] : m_sections)
        SharedSection::unlink(name);
    m_sections.clear();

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
    Q_EMIT servingChanged(true);
    return true;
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

void TMyBDERemoteSQL::SendData(const QString &host, QByteArrayView bytes, TRemoteSQLHeader header)
{
    const QString own = LocalHost::ownAddressText(m_settings.bindAddress);
    if (host == own)
        throw Error(ownAddressText(host, own));
    if (header.Size > quint32(SharedSectionSize) || bytes.size() > SharedSectionSize)
        throw Error(tooLargeText());
    if (bytes.isEmpty())
        return;

    const Result<QHostAddress> destination = LocalHost::resolve(host);
    if (!destination)
        throw Error(destination.errorString());

    // Our own thread is the only one that could acknowledge a datagram sent to our own serving
    // endpoint, and it is blocked while it waits: such a transfer takes the in-process path.
    if (reachesOwnEndpoint(destination.value())) {
        deliverInProcess(destination.value(), bytes, header);
        return;
    }

    QByteArray datagram(BufferSize, Qt::Uninitialized);
    encodeHeader(header, datagram.data());
    qsizetype sent = 0;
    for (const qsizetype chunk : chunkPlan(bytes.size())) {
        std::memcpy(datagram.data() + HeaderLength, bytes.data() + sent, size_t(chunk));
        const auto answer = FClient.sendAndAwait(
                QByteArrayView(datagram.constData(), HeaderLength + chunk), destination.value(),
                m_settings.port, m_settings.receiveTimeoutMs);
        if (!answer)
            throw Error(answer.errorString());
        if (answer.value() != UdpClientEndpoint::Answer::Acknowledged)
            throw Error(noAnswerText(m_settings.receiveTimeoutMs));
        sent += chunk;
    }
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
    for (const qsizetype chunk : chunkPlan(bytes.size())) {
        QByteArray data = encodeHeader(header);
        data.append(bytes.data() + sent, chunk);
        sent += chunk;
        QNetworkDatagram datagram(data, destination, m_settings.port);
        datagram.setSender(source, FClient.localPort());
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

void TMyBDERemoteSQL::logRefusedPeer(const QHostAddress &source)
{
    const qint64 now = m_clock.elapsed();
    auto it = m_refusedLogged.find(source);
    if (it != m_refusedLogged.end() && now - it.value() < RefusedLogIntervalMs)
        return;
    if (m_refusedLogged.size() >= RefusedLogMaxSources)
        m_refusedLogged.clear();
    m_refusedLogged.insert(source, now);
    qCWarning(lcWire).noquote() << "dropping datagrams from" << source.toString()
                                << "(outside the allowed networks:" << m_peers.describe()
                                << ")";
}

void TMyBDERemoteSQL::handleDatagram(const QNetworkDatagram &datagram, bool fromSocket)
{
    try {
        const QHostAddress source = datagram.senderAddress();
        // Datagrams handed over in-process come from this process itself.
        if (fromSocket && !m_peers.allows(source)) {
            logRefusedPeer(source);
            return;
        }

        const QByteArray data = datagram.data();
        TransferTable::Outcome outcome =
                FIncoming.feed(source.toString(), data, m_clock.elapsed());
        switch (outcome.verdict) {
        case TransferTable::Verdict::Ignored:
            return;
        case TransferTable::Verdict::Refused:
            qCDebug(lcWire) << "refused datagram from" << source.toString() << ":"
                            << outcome.reason;
            return;
        case TransferTable::Verdict::Collecting:
        case TransferTable::Verdict::Complete:
            break;
        }

        // Acknowledge before the transfer is handled, so that the sender's wait for its last
        // chunk does not include running the statement.
        if (fromSocket) {
            if (Status s = m_serving.reply(datagram, AckText); !s)
                throw Error(s.errorString());
        }
        if (outcome.verdict == TransferTable::Verdict::Complete) {
            Q_EMIT transferCompleted(outcome.header, outcome.payload, source);
            dispatch(outcome.header, outcome.payload, source);
        }
    } catch (const std::exception &e) {
        // Nobody waits for the outcome of a datagram: its failure ends here.
        qCDebug(lcWire) << "datagram handling failed:" << e.what();
    }
}

void TMyBDERemoteSQL::dispatch(const TRemoteSQLHeader &header, const QByteArray &payload,
                               const QHostAddress &source)
{
    switch (header.Kind) {
    case rkSQLRequest:
        ExecuteStatement(payload, header.Handle, source);
        break;
    case rkTextResult:
    case rkDataResult:
        HandOffResult(header, payload);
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

void TMyBDERemoteSQL::ExecuteStatement(const QByteArray &statement, quint32 handle,
                                       const QHostAddress &source)
{
    TDatabase *database = findDatabase();
    if (!database)
        return; // nothing to run it on: the requester times out

    // The answer goes to the serving process of the requesting machine, at the channel's port.
    const QString host = source.toString();
    Application &app = Application::instance();

    // Per-statement objects, owned by the application object while they live. Declared so that
    // they are freed in the order packet stream, client data set, provider, query, on every
    // path out of here.
    std::unique_ptr<TQuery> query(new TQuery(&app));
    std::unique_ptr<TDataSetProvider> provider;
    std::unique_ptr<TClientDataSet> dataSet;
    std::unique_ptr<QBuffer> packet;

    query->DatabaseName = database->DatabaseName();
    query->SQL = loadLines(statement);
    try {
        if (isQuery(query->text())) {
            provider.reset(new TDataSetProvider(&app));
            provider->setObjectName(QStringLiteral("RemoteSQLProvider"));
            provider->DataSet = query.get();
            dataSet.reset(new TClientDataSet(&app));
            dataSet->ProviderName = provider->objectName();
            if (Status s = dataSet->Open(); !s)
                throw Error(s.errorString());
            packet = std::make_unique<QBuffer>();
            packet->open(QIODevice::ReadWrite);
            if (Status s = dataSet->SaveToStream(*packet); !s)
                throw Error(s.errorString());
            packet->seek(0);
            SendStream(host, *packet, {handle, rkDataResult, quint32(packet->size())});
        } else {
            const Result<qint64> rows = query->ExecSQL();
            if (!rows)
                throw Error(rows.errorString());
            SendString(host, rowsAffectedText(rows.value()), {handle, rkTextResult, 0});
        }
    } catch (const std::exception &e) {
        // Whatever went wrong is the answer. Should this sending fail too, the error leaves
        // the handler and the answer is lost.
        const QString message = messageOf(e);
        qCDebug(lcWire) << "statement failed:" << message;
        SendString(host, message, {handle, rkTextResult, 0});
    }
}

// ---------------------------------------------------------------------------------------------
// Local result relay

static QString sectionName(quint32 id)
{
    return QStringLiteral("Map") + requesterIdText(id);
}

void TMyBDERemoteSQL::HandOffResult(const TRemoteSQLHeader &header, const QByteArray &payload)
{
    const QString name = sectionName(header.Handle);
    QBuffer buffer;
    buffer.setData(payload);
    buffer.open(QIODevice::ReadOnly);
    if (!WriteSharedMemory(name, buffer, header.Size))
        throw Error(sharedMemoryText(name));
    // The section is complete before the requester hears of it.
    const quint32 code = header.Kind == rkTextResult ? ncTextReady : ncDataReady;
    Application::instance().postMessage(header.Handle,
                                        TMessage{header.Handle, FMessageID, header.Size, code});
}

bool TMyBDERemoteSQL::WriteSharedMemory(const QString &name, QIODevice &stream, qint64 size)
{
    if (size < 0 || size > SharedSectionSize)
        return false;
    auto it = m_sections.find(name);
    if (it == m_sections.end()) {
        Result<SharedSection> section = SharedSection::createOrOpen(name, SharedSectionSize);
        if (!section) {
            qCWarning(lcRelay) << "shared section" << name << ":" << section.errorString();
            return false;
        }
        it = m_sections.emplace(name, std::move(section).value()).first;
    }
    if (!stream.seek(0))
        return false;
    return stream.read(it->second.data(), size) == size;
}

bool TMyBDERemoteSQL::ReadSharedMemory(const QString &name, QBuffer &stream, qint64 size)
{
    if (size < 0 || size > SharedSectionSize)
        return false;
    const Result<SharedSection> section = SharedSection::openReadOnly(name, size);
    if (!section) {
        qCWarning(lcRelay) << "shared section" << name << ":" << section.errorString();
        return false;
    }
    QByteArray bytes(size, Qt::Uninitialized);
    if (size > 0)
        std::memcpy(bytes.data(), section->constData(), size_t(size));
    stream.close();
    stream.setData(bytes);
    return stream.open(QIODevice::ReadWrite);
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
    const QString name = sectionName(app.requesterId());
    switch (message.lParam) {
    case ncServerGone:
        TryBecomeServer();
        break;
    case ncTextReady: {
        if (!ReadSharedMemory(name, FResultStream, message.wParam))
            throw Error(sharedMemoryText(name));
        FResultLines = loadLines(FResultStream.data());
        FResultStream.close();
        FResultStream.setData(QByteArray());
        FResultStream.open(QIODevice::ReadWrite);
        FReceived = true;
        if (FResultHandler)
            FResultHandler(this, FResultStream, joinLines(FResultLines));
        Q_EMIT resultDelivered();
        break;
    }
    case ncDataReady:
        if (!ReadSharedMemory(name, FResultStream, message.wParam))
            throw Error(sharedMemoryText(name));
        if (FResultHandler)
            FResultHandler(this, FResultStream, QString());
        FReceived = true;
        Q_EMIT resultDelivered();
        break;
    default:
        break;
    }
    handled = true;
}

void TMyBDERemoteSQL::reportDeliveryError(const QString &message)
{
    if (m_waiting > 0) {
        m_waitError = message;
        Q_EMIT deliveryFailed(message);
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
    const TRemoteSQLHeader header{app.requesterId(), rkSQLRequest,
                                  quint32(std::min<qsizetype>(bytes.size(), UINT32_MAX))};
    QElapsedTimer elapsed;
    elapsed.start();
    // Released on every way out of here.
    const std::unique_ptr<WindowLock> lock = app.lockActiveWindow();

    SendData(host, bytes, header);
    FReceived = false;
    m_waitError.reset();

    // Sleep in the event loop until a result or an error arrives or the time is up; datagrams
    // and notifications are handled meanwhile, requests from other machines included.
    const qint64 timeout = m_settings.receiveTimeoutMs;
    const qint64 left = timeout - elapsed.elapsed();
    if (left > 0) {
        QEventLoop loop;
        QTimer deadline;
        deadline.setSingleShot(true);
        deadline.setTimerType(Qt::PreciseTimer); // a coarse timer may end the wait early
        connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
        connect(this, &TMyBDERemoteSQL::resultDelivered, &loop, &QEventLoop::quit);
        connect(this, &TMyBDERemoteSQL::deliveryFailed, &loop, &QEventLoop::quit);
        deadline.start(int(std::min<qint64>(left, INT_MAX)));
        ++m_waiting;
        loop.exec();
        --m_waiting;
    }
    if (m_waitError) {
        const QString message = *m_waitError;
        m_waitError.reset();
        throw Error(message);
    }
    if (!FReceived)
        throw Error(noAnswerText(timeout));
}

} // namespace remotesql
