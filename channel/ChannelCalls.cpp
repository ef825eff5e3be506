// The component's calls: starting them (statements and batches), finding the one an answer is
// for, and ending them.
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

Q_DECLARE_LOGGING_CATEGORY(lcWire)

namespace remotesql {

namespace {
// The failure of a batch whose destination does not run batches.
QString noBatchesText(const QHostAddress &destination, quint8 version)
{
    return version == 0 ? QStringLiteral("%1 does not run batches of statements: it answered no probe "
                                         "(a peer of the base protocol, or nothing there)")
                                  .arg(destination.toString())
                        : QStringLiteral("%1 does not run batches of statements (it answered version %2; "
                                         "batches need %3)")
                                  .arg(destination.toString())
                                  .arg(version)
                                  .arg(BatchVersion);
}

QString tooManyCallsText()
{
    return QStringLiteral("%1 calls of this process wait already").arg(CallRegistry::MaxCalls);
}

} // namespace

bool TMyBDERemoteSQL::sameMachine(const QHostAddress &a, const QHostAddress &b) const
{
    if (a == b)
        return true;
    const bool severalMachines = !m_settings.bindAddress.isNull()
            && m_settings.bindAddress != QHostAddress::AnyIPv4;
    return !severalMachines && LocalHost::isOwnAddress(a) && LocalHost::isOwnAddress(b);
}

RemoteCall *TMyBDERemoteSQL::findCall(quint16 request, const QHostAddress &source) const
{
    for (RemoteCall *call : m_calls) {
        if (call->destination().isNull())
            continue;
        // A result relayed without its source (0) was handed over inside this machine.
        if (!source.isNull() && source.toIPv4Address() != 0 && !sameMachine(source, call->destination()))
            continue;
        if (call->request() == request)
            return call;
        // A destination of the base protocol answers without request numbers, and its answer
        // may arrive before its plain acknowledgement has been read.
        if (request == 0
            && m_sender.peerOf(call->destination(), m_settings.port) != SendWindow::Peer::Extended)
            return call;
    }
    return nullptr;
}

bool TMyBDERemoteSQL::awaitsResult(const TRemoteSQLHeader &header, const QHostAddress &source)
{
    Application &app = Application::instance();
    m_awaited.reset();
    if (header.Handle == app.requesterId())
        return findCall(header.Request, source) != nullptr;
    // A process that waits has joined the bus before its statement left.
    if (!reachesProcess(header.Handle))
        return false;
    const std::optional<bool> inlined = waitingCallTakesInline(header, source);
    if (!inlined)
        return false;
    m_awaited = AwaitedResult{header.Handle, header.Request, source, *inlined};
    return true;
}

std::optional<bool> TMyBDERemoteSQL::waitingCallTakesInline(const TRemoteSQLHeader &header, const QHostAddress &source)
{
    bool inlined = false;
    if (!m_registry->waits(header.Handle, header.Request,
                           [&](quint32 destination) { return sameMachine(source, QHostAddress(destination)); }, &inlined))
        return std::nullopt;
    return inlined;
}

bool TMyBDERemoteSQL::registerCall(const RemoteCall &call, bool waiting)
{
    const quint32 destination = call.destination().toIPv4Address();
    if (!waiting) {
        m_registry->remove(call.request(), destination);
        return true;
    }
    return m_registry->add(call.request(), destination);
}

RemoteCall *TMyBDERemoteSQL::StartRemoteSQL(const QString &host, const QString &statement)
{
    const QByteArray bytes = statement.toUtf8();
    return startCall(host,
                     {Application::instance().requesterId(), rkSQLRequest,
                      quint32(std::min<qsizetype>(bytes.size(), UINT32_MAX)), nextRequest(), 0},
                     bytes);
}

RemoteCall *TMyBDERemoteSQL::StartRemoteBatch(const QString &host, const QStringList &statements)
{
    QList<QByteArray> texts;
    texts.reserve(statements.size());
    for (const QString &s : statements)
        texts.append(s.toUtf8());
    const bool empty = texts.isEmpty() || std::any_of(texts.cbegin(), texts.cend(), [](const QByteArray &t) {
        return t.trimmed().isEmpty();
    });
    const QByteArray bytes = empty ? QByteArray() : encodeBatch(texts);
    RemoteCall *call = startCall(host,
                                 {Application::instance().requesterId(), rkBatch,
                                  quint32(std::min<qsizetype>(bytes.size(), UINT32_MAX)), nextRequest(), 0},
                                 bytes);
    if (!call->isFinished() && statements.size() > batch::MaxStatements)
        call->finish(RemoteCall::State::Failed, QStringLiteral("A batch holds at most %1 statements; this one has %2")
                                                        .arg(batch::MaxStatements)
                                                        .arg(statements.size()));
    return call;
}

RemoteCall *TMyBDERemoteSQL::startCall(const QString &host, const TRemoteSQLHeader &header, const QByteArray &bytes)
{
    auto *call = new RemoteCall(this, host, header, m_settings.receiveTimeoutMs, m_settings.maxCallMs);
    m_calls.append(call);
    if (bytes.isEmpty()) {
        call->finish(RemoteCall::State::Failed, QStringLiteral("No SQL statement available"));
        return call;
    }
    if (bytes.size() > SharedSectionSize) {
        call->finish(RemoteCall::State::Failed, tooLargeText());
        return call;
    }
    if (const std::optional<QHostAddress> literal = LocalHost::literalAddress(host)) {
        sendCall(call, *literal, bytes);
        return call;
    }
    // A name is looked up off this thread; the call goes on once it is known.
    call->m_lookup = QHostInfo::lookupHost(host, call, [this, call, host, bytes](const QHostInfo &info) {
        call->m_lookup = -1;
        if (call->isFinished())
            return;
        const Result<QHostAddress> destination = LocalHost::addressOf(host, info);
        if (!destination) {
            call->finish(RemoteCall::State::Failed, destination.errorString());
            return;
        }
        sendCall(call, destination.value(), bytes);
    });
    return call;
}

void TMyBDERemoteSQL::sendCall(RemoteCall *call, const QHostAddress &destination,
                               const QByteArray &bytes)
{
    // This process holds the port of its machine but has no database to run statements on
    // (`remotesql exec` while no `serve` runs): nothing would ever answer. Fail at once, as a
    // machine where nothing serves does, instead of after the whole time-out.
    if (reachesOwnEndpoint(destination) && !servedAlias()) {
        call->finish(RemoteCall::State::Failed,
                     unreachableText(destination.toString(), m_settings.port,
                                     QStringLiteral("no process of this machine serves a database")));
        return;
    }
    call->m_destination = destination;
    if (call->m_header.Kind == rkBatch && !reachesOwnEndpoint(destination)) {
        const quint8 version = m_sender.versionOf(destination, m_settings.port);
        if (version == 0) {
            // Its probe's answer (or its end) comes through onVersionLearnt; as many may wait
            // as calls may.
            if (m_versionWaits.size() >= size_t(CallRegistry::MaxCalls)) {
                failUnsent(call, tooManyCallsText());
                return;
            }
            m_versionWaits.push_back({call, destination, bytes});
            m_sender.learn(destination, m_settings.port, callSlot(), true);
            return;
        }
        if (version < BatchVersion) {
            failUnsent(call, noBatchesText(destination, version));
            return;
        }
    }
    // Written down before anything is sent: the answer may overtake the last acknowledgement.
    if (!registerCall(*call, true)) {
        failUnsent(call, tooManyCallsText());
        return;
    }
    const QPointer<RemoteCall> guard(call);
    const quint64 id = startTransfer(destination, bytes, call->m_header, {}, [this, guard](const Sender::Outcome &o) {
        if (!guard)
            return;
        guard->m_sending = 0;
        if (o.delivered()) {
            guard->m_delivered = true;
            guard->m_cancelToken = o.cancelToken;
        } else {
            guard->finish(RemoteCall::State::Failed, callFailureText(o.failure, guard->destination()));
        }
    }, callSlot());
    if (guard && !guard->isFinished() && !guard->m_delivered)
        guard->m_sending = id;
}

void TMyBDERemoteSQL::failUnsent(RemoteCall *call, const QString &text)
{
    call->m_destination = QHostAddress(); // nothing went there: nothing to cancel or unregister
    call->finish(RemoteCall::State::Failed, text);
}

void TMyBDERemoteSQL::onVersionLearnt(const QHostAddress &to, quint16 port, quint8 version)
{
    if (port != m_settings.port || m_versionWaits.empty())
        return;
    std::vector<VersionWait> ready;
    for (auto it = m_versionWaits.begin(); it != m_versionWaits.end();) {
        if (!it->call || it->call->isFinished()) {
            it = m_versionWaits.erase(it);
        } else if (it->destination == to) {
            ready.push_back(std::move(*it));
            it = m_versionWaits.erase(it);
        } else {
            ++it;
        }
    }
    for (VersionWait &w : ready) {
        if (!w.call || w.call->isFinished())
            continue;
        if (version < BatchVersion) {
            failUnsent(w.call, noBatchesText(to, version));
        } else {
            sendCall(w.call, to, w.bytes);
        }
    }
}

void TMyBDERemoteSQL::endCall(RemoteCall *call)
{
    m_calls.removeAll(call);
    // A batch that ended while its destination was being asked whether it runs batches: nothing
    // of it was sent. Its time-out means the destination answered no probe in that time.
    const auto waiting = std::find_if(m_versionWaits.begin(), m_versionWaits.end(),
                                      [call](const VersionWait &w) { return w.call == call; });
    if (waiting != m_versionWaits.end()) {
        m_versionWaits.erase(waiting);
        if (call->m_state == RemoteCall::State::Failed)
            call->m_error = noBatchesText(call->destination(), 0);
        return;
    }
    if (call->m_sending != 0) {
        m_sender.cancel(call->m_sending);
        call->m_sending = 0;
    }
    if (call->destination().isNull())
        return;
    registerCall(*call, false);
    if (call->m_answerComplete)
        return;
    // The destination is asked to stop the statement and send nothing more for it; only one
    // that understands numbered transfers ever sees the request.
    const bool ownEndpoint = reachesOwnEndpoint(call->destination());
    if (!ownEndpoint
        && m_sender.peerOf(call->destination(), m_settings.port) != SendWindow::Peer::Extended)
        return;
    // A numbered transfer of its own, repeated until it is acknowledged, in the call's own lane:
    // it holds up nothing else. It carries the token the statement's acknowledgement brought
    // (in-process, this process's own serving side knows the call).
    const QByteArray payload = encodeCancel(CancelReason(call->m_cancelReason), call->m_cancelToken);
    const TRemoteSQLHeader header{call->m_header.Handle, rkCancel, quint32(payload.size()), call->request(), 0};
    if (ownEndpoint) {
        deliverInProcess(call->destination(), payload, header, {});
        return;
    }
    ++m_cancelsOut;
    startTransfer(call->destination(), payload, header, {}, [this](const Sender::Outcome &o) {
        --m_cancelsOut;
        if (!o.delivered())
            qCDebug(lcWire).noquote() << "cancel not delivered:" << o.failure;
        Q_EMIT progress();
    }, callSlot());
}

QString TMyBDERemoteSQL::callFailureText(const QString &failure, const QHostAddress &destination) const
{
    if (!m_keys || failure != noAnswerText(m_settings.receiveTimeoutMs))
        return failure;
    // Plain datagrams from there ended nothing (anyone may forge them), but they say something
    // of the destination: perhaps it serves without the key.
    return failure + keyedNoAnswerNote()
            + (!destination.isNull() && m_sender.plainCameFrom(destination) ? plainDatagramsNote(destination.toString())
                                                                              : QString());
}

void TMyBDERemoteSQL::CancelCalls()
{
    const QList<RemoteCall *> running = m_calls;
    for (RemoteCall *call : running)
        call->cancel();
}

void TMyBDERemoteSQL::deliverResult(const RemoteCall &call)
{
    FResultStream.close();
    FResultErrorOffset = call.isDataPacket() ? std::nullopt : call.errorOffset();
    if (call.isDataPacket()) {
        FResultStream.setData(call.answer());
        FResultStream.open(QIODevice::ReadWrite);
        if (FResultHandler)
            FResultHandler(this, FResultStream, QString());
    } else {
        FResultLines = loadLines(call.answer());
        FResultStream.setData(QByteArray());
        FResultStream.open(QIODevice::ReadWrite);
        if (FResultHandler)
            FResultHandler(this, FResultStream, joinLines(FResultLines));
    }
    Q_EMIT resultDelivered();
}

TMyBDERemoteSQL::Outcome TMyBDERemoteSQL::ExecuteRemoteSQL(const QString &host, const QString &statement)
{
    // Released on every way out of here.
    const std::unique_ptr<WindowLock> lock = Application::instance().lockActiveWindow();
    const std::unique_ptr<RemoteCall> call(StartRemoteSQL(host, statement));
    call->m_toHandler = true;
    // Sleep in the event loop until the call ends; datagrams and notifications are handled
    // meanwhile, requests from other machines and calls made by event handlers included.
    if (!call->isFinished()) {
        QEventLoop loop;
        call->m_waiter = &loop;
        loop.exec();
        call->m_waiter = nullptr;
    }
    if (!call->isFinished()) {
        // The application is ending.
        call->cancel();
        throw Error(QStringLiteral("interrupted"));
    }
    if (!call->m_handlerError.isEmpty())
        throw Error(call->m_handlerError);
    if (call->brokenOffByTheFarEnd())
        throw RemoteError(call->errorString());
    if (call->state() != RemoteCall::State::Answered)
        throw Error(call->errorString());
    return Outcome{call->outcome(), call->rowsAffected()};
}

} // namespace remotesql
