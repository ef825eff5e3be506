// The component's half that hands results, pages and batch answers to the other processes of
// this machine (shared memory sections and the notification message), and takes theirs.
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

#include <utility>

Q_DECLARE_LOGGING_CATEGORY(lcRelay)

namespace remotesql {

namespace {
QString sectionName(quint32 id)
{
    return QStringLiteral("Map") + requesterIdText(id);
}

} // namespace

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

Status TMyBDERemoteSQL::joinBus()
{
    return Application::instance().openMessageQueue(m_runtimeDir);
}

bool TMyBDERemoteSQL::reachesProcess(quint32 handle)
{
    Application &app = Application::instance();
    if (app.runtimeDir().isEmpty()) {
        if (!MessageBus::joined(m_runtimeDir, handle))
            return false;
        if (Status s = joinBus(); !s) {
            if (!std::exchange(m_busWarned, true))
                qCWarning(lcRelay).noquote() << "answers for other processes of this machine are dropped:"
                                             << s.errorString();
            return false;
        }
    }
    return app.hasMessageTarget(handle);
}

Status TMyBDERemoteSQL::HandOffResult(const TRemoteSQLHeader &header, const QByteArray &payload,
                                      const QHostAddress &source)
{
    Application &app = Application::instance();
    const QString name = sectionName(header.Handle);
    // Found a moment ago for this very datagram (a process gone since fails below, on posting).
    const std::optional<AwaitedResult> awaited = std::exchange(m_awaited, std::nullopt);
    const bool known = awaited && awaited->handle == header.Handle && awaited->request == header.Request
            && awaited->source == source;
    if (header.Handle != app.requesterId() && !known && !reachesProcess(header.Handle))
        return Status::failure(QStringLiteral("process %1 is gone").arg(header.Handle));
    // An error text with its place goes on as a text, the place beside it in the message (a
    // process that reads only the text still gets the whole answer).
    quint32 place = 0;
    QByteArray placedText;
    if (header.Kind == rkPositionedText) {
        if (std::optional<PositionedText> placed = decodePositionedText(payload)) {
            place = placed->offset + 1;
            placedText = std::move(placed->text);
        } else {
            placedText = QByteArrayLiteral("The other machine's error text does not decode");
        }
    }
    const QByteArray &carried = header.Kind == rkPositionedText ? placedText : payload;
    const quint32 code = header.Kind == rkTextResult || header.Kind == rkPositionedText ? ncTextReady
            : header.Kind == rkPage                                                    ? ncPageReady
            : header.Kind == rkBatchResult                                             ? ncBatchReady
                                                                                       : ncDataReady;
    TMessage message(header.Handle, FMessageID, quint32(carried.size()), code);
    message.request = header.Request;
    message.source = source.isNull() ? 0 : source.toIPv4Address();
    message.page = code == ncTextReady ? place : header.Page;
    message.lastPage = header.LastPage;
    message.from = app.requesterId();
    if (payload.size() != qsizetype(header.Size))
        return Status::failure(sharedMemoryText(name));
    if (header.Handle == app.requesterId()) {
        // For this process itself: delivered at once, the bytes kept as they are.
        message.local = carried;
        app.deliver(message);
        return success();
    }
    if (!carried.isEmpty() && carried.size() <= MessageBus::MaxInlineBytes
        && (known ? awaited->takesInline : waitingCallTakesInline(header, source).value_or(false))) {
        // Small enough to travel in the notification itself (an empty one would look like a
        // notification that carries nothing).
        message.local = carried;
    } else {
        QBuffer buffer;
        buffer.setData(carried);
        buffer.open(QIODevice::ReadOnly);
        message.memory = WriteSharedMemory(name, buffer, quint32(carried.size()));
        if (!message.memory)
            return Status::failure(sharedMemoryText(name));
    }
    Status posted = app.postMessage(header.Handle, message);
    if (posted && header.Kind == rkPage) {
        PagesOut &out = m_pagesOut[header.Handle];
        ++out.count;
        out.changedMs = m_clock.elapsed();
    }
    return posted;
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
    expireCalls();
    switch (message.lParam) {
    case ncServerGone:
        // Whoever serves next reads what every process waits for in its table: nothing needs
        // to be told again.
        TryBecomeServer();
        return;
    case ncPageTaken: {
        const auto it = m_pagesOut.find(message.wParam);
        if (it != m_pagesOut.end() && --it->count <= 0)
            m_pagesOut.erase(it);
        else if (it != m_pagesOut.end())
            it->changedMs = m_clock.elapsed();
        return;
    }
    case ncPageReady:
        if (m_holdPages || (!m_heldPages.empty() && !m_releasing)) {
            // Taken once the hold ends; its sender hears it was taken only then. (Its sender
            // hands over a few pages ahead at the most; past the bound one is dropped, and
            // its call fails on the gap.)
            if (m_heldPages.size() < MaxHeldPages)
                m_heldPages.push_back(message);
            else
                qCWarning(lcRelay) << "page" << message.page << "of request" << message.request
                                   << "dropped:" << MaxHeldPages << "pages held already";
            return;
        }
        break;
    case ncTextReady:
    case ncDataReady:
    case ncBatchReady:
        break;
    default:
        return;
    }
    // Whoever handed a page over hears that it was taken, whatever becomes of it here.
    struct PageTaken {
        const TMessage &message;
        quint32 self;
        ~PageTaken()
        {
            if (message.lParam == ncPageReady && message.from != 0 && message.from != self)
                (void)Application::instance().postMessage(
                        message.from, TMessage(message.from, message.msg, self, ncPageTaken));
        }
    } taken{message, app.requesterId()};
    RemoteCall *call = findCall(quint16(message.request), QHostAddress(message.source));
    if (!call) {
        qCDebug(lcRelay).nospace() << "result of request " << message.request << " from "
                                   << QHostAddress(message.source).toString()
                                   << " answers no call that waits; dropped";
        return;
    }
    QBuffer stream;
    if (!ReadSharedMemory(message, stream, message.wParam)) {
        call->finish(RemoteCall::State::Failed, sharedMemoryText(sectionName(app.requesterId())));
        return;
    }
    if (message.lParam == ncPageReady) {
        takePage(call, stream.data(), message.page, message.lastPage);
        return;
    }
    if (call->isPaged()) {
        // The result broke off after some pages: the text says why.
        call->m_farEndText = true;
        call->finish(RemoteCall::State::Failed, joinLines(loadLines(stream.data())));
        return;
    }
    call->m_answerComplete = true;
    // A batch is answered with a batch answer, or a text when nothing of it was applied; a
    // statement never with a batch answer.
    const bool batchCall = call->m_header.Kind == rkBatch;
    if ((message.lParam == ncBatchReady) != batchCall && !(batchCall && message.lParam == ncTextReady)) {
        call->finish(RemoteCall::State::Failed,
                     batchCall ? QStringLiteral("The other machine answered the batch with a result set")
                               : QStringLiteral("The other machine answered the statement with a batch's answer"));
        return;
    }
    if (batchCall && message.lParam == ncBatchReady) {
        if (const Result<BatchAnswer> decoded = decodeBatchAnswer(stream.data()); !decoded) {
            call->finish(RemoteCall::State::Failed,
                         QStringLiteral("The other machine's answer to the batch does not decode: %1")
                                 .arg(decoded.errorString()));
            return;
        }
    }
    // A text's place in the statement, when the far end said where its error is, and only one
    // that falls within the statement this call sent (its end included): a far end that names a
    // place past it gives its text alone, whoever reads errorOffset() then.
    if (message.lParam == ncTextReady && message.page > 0 && !batchCall && message.page - 1 <= call->m_header.Size)
        call->m_errorOffset = message.page - 1;
    call->finish(RemoteCall::State::Answered, QString(),
                 message.lParam == ncTextReady   ? rkTextResult
                         : message.lParam == ncBatchReady ? rkBatchResult
                                                          : rkDataResult,
                 stream.data());
    if (call->m_toHandler) {
        // At once, whatever loop runs now (a message box opened meanwhile included).
        try {
            deliverResult(*call);
        } catch (const std::exception &e) {
            call->m_handlerError = messageOf(e);
        }
    }
}

void TMyBDERemoteSQL::HoldPages(bool hold)
{
    m_holdPages = hold;
    if (!hold && !m_heldPages.empty())
        QMetaObject::invokeMethod(this, &TMyBDERemoteSQL::releaseHeldPages, Qt::QueuedConnection);
}

void TMyBDERemoteSQL::releaseHeldPages()
{
    // One at a time, each from the event loop, until a page handler holds them again.
    if (m_holdPages || m_heldPages.empty())
        return;
    const TMessage message = std::move(m_heldPages.front());
    m_heldPages.pop_front();
    bool handled = false;
    m_releasing = true;
    try {
        ApplicationMessage(message, handled);
    } catch (const std::exception &e) {
        reportDeliveryError(messageOf(e));
    }
    m_releasing = false;
    if (!m_heldPages.empty())
        QMetaObject::invokeMethod(this, &TMyBDERemoteSQL::releaseHeldPages, Qt::QueuedConnection);
}

void TMyBDERemoteSQL::takePage(RemoteCall *call, const QByteArray &packet, quint32 page, bool last)
{
    // A page out of order ends the call before anyone sees its rows: a reader never shows rows
    // with a hole before them.
    if (!call->pageFollows(page))
        return;
    if (!call->m_toHandler) {
        call->takePage(packet, page, last);
        return;
    }
    // ExecuteRemoteSQL's call: each page goes to the page handler; without one the result is
    // refused as it was before pages (and its destination asked to stop sending it).
    if (!FPageHandler) {
        call->finish(RemoteCall::State::Answered, QString(), rkTextResult, tooLargeText().toUtf8());
        try {
            deliverResult(*call);
        } catch (const std::exception &e) {
            call->m_handlerError = messageOf(e);
        }
        return;
    }
    const QPointer<RemoteCall> guard(call);
    try {
        FResultStream.close();
        FResultStream.setData(packet);
        FResultStream.open(QIODevice::ReadWrite);
        FPageHandler(this, FResultStream, page, last);
    } catch (const std::exception &e) {
        if (guard) {
            guard->m_handlerError = messageOf(e);
            guard->cancel();
        }
        return;
    }
    if (guard)
        guard->takePage(packet, page, last);
}

void TMyBDERemoteSQL::reportDeliveryError(const QString &message)
{
    Application::instance().showError(message);
}

} // namespace remotesql
