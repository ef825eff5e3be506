#include "Responder.h"

#include "Batch.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QRandomGenerator>

Q_DECLARE_LOGGING_CATEGORY(lcWire)

namespace remotesql {

namespace {
// The beginning of a statement kept for its log line.
constexpr qsizetype LoggedStatementBytes = 320;

QString head(const QByteArray &statement, quint8 kind)
{
    if (kind != rkBatch)
        return QString::fromUtf8(statement.left(LoggedStatementBytes));
    const Result<QList<QByteArray>> statements = decodeBatch(statement);
    if (!statements)
        return QStringLiteral("a batch that does not decode");
    return QStringLiteral("batch of %1: ").arg(statements->size())
            + QString::fromUtf8(statements->first().left(LoggedStatementBytes));
}
} // namespace

Responder::Responder(Settings settings, Sender &sender, StartTransfer start, IsOwnMachine own, QObject *parent)
    : QObject(parent),
      m_settings(settings),
      m_sender(sender),
      m_start(std::move(start)),
      m_own(std::move(own)),
      m_streams({settings.timeoutMs, settings.statementTimeoutMs > 0 ? settings.statementTimeoutMs : settings.timeoutMs})
{
    m_clock.start();
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_streams.onTimer(nowMs());
        carryOut();
    });
    connect(&m_sender, &Sender::versionLearnt, this, &Responder::onVersionLearnt);
}

Responder::~Responder()
{
    // Running statements are interrupted; their answers are not sent.
    m_executor.reset();
}

Executor &Responder::executor()
{
    if (!m_executor) {
        const int limit = m_settings.statementTimeoutMs > 0 ? m_settings.statementTimeoutMs : m_settings.timeoutMs;
        m_executor = std::make_unique<Executor>(Executor::DefaultWorkers, limit, m_settings.readOnly);
    }
    return *m_executor;
}

quint64 Responder::take(const QByteArray &statement, const TRemoteSQLHeader &request, const QHostAddress &source,
                        const QHostAddress &addressed, int keySlot, const QString &aliasName, qsizetype receivedBytes)
{
    AnswerStreams::Statement s;
    s.source = source;
    s.addressed = addressed;
    s.handle = request.Handle;
    s.request = request.Request;
    s.keySlot = keySlot;
    s.text = head(statement, request.Kind);
    s.ownMachine = m_own && m_own(source);
    s.receivedBytes = receivedBytes;
    // What its answer may weigh before the address proves itself.
    m_sender.allow(source, m_settings.port, AmplificationLimit * receivedBytes);
    if (request.Request != 0) {
        // Never 0: 0 says "no token".
        do {
            s.token = QRandomGenerator::system()->generate64();
        } while (s.token == 0);
    }
    const quint64 token = s.token;
    const std::optional<quint64> id = m_streams.statement(std::move(s), nowMs());
    if (!id) {
        // Another statement of that call still runs (or far too many do): it cannot be told
        // apart from that one's answer, so nothing is sent for it.
        Q_EMIT statementEnded(source, request.Handle, request.Request, head(statement, request.Kind),
                              QStringLiteral("refused: a statement of the same call still runs"), 0);
        return 0;
    }
    m_pending.emplace(*id, Pending{statement, aliasName, request.Kind == rkBatch});
    carryOut();
    return token;
}

void Responder::refuse(const QByteArray &statement, const TRemoteSQLHeader &request, const QHostAddress &source,
                       const QHostAddress &addressed, const QString &text, const QString &why, qsizetype receivedBytes)
{
    Q_UNUSED(addressed);
    const QByteArray bytes = fitTextAnswer(text, LargestChunk);
    TRemoteSQLHeader header{request.Handle, rkTextResult, quint32(bytes.size()), request.Request,
                            quint8(request.Request != 0 ? 1 : 0)};
    const QByteArray datagram = encodeHeader(header) + bytes;
    QString outcome = QStringLiteral("refused: ") + why;
    m_sender.allow(source, m_settings.port, AmplificationLimit * receivedBytes);
    if (!m_sender.spend(source, m_settings.port, datagram.size())) {
        // Far more than the statement weighed, to an address nothing vouches for: not sent.
        outcome += QStringLiteral(" (no text sent: the statement was too small to answer an unproven address)");
    } else if (Status s = m_sender.sendOnce(source, m_settings.port, datagram); !s) {
        qCDebug(lcWire).noquote() << "refusal to" << source.toString() << "not sent:" << s.errorString();
    }
    Q_EMIT statementEnded(source, request.Handle, request.Request, head(statement, request.Kind), outcome, 0);
}

bool Responder::cancel(const QHostAddress &source, quint32 handle, quint16 request, const QByteArray &payload,
                       bool trusted)
{
    const std::optional<CancelInfo> c = decodeCancel(payload);
    if (!c)
        return false;
    const quint64 token = trusted ? m_streams.tokenOf(source, handle, request) : c->token;
    const AnswerStreams::CancelVerdict verdict = m_streams.cancel(source, handle, request, token, c->reason, nowMs());
    carryOut();
    return verdict != AnswerStreams::CancelVerdict::WrongToken;
}

quint64 Responder::tokenOf(const QHostAddress &source, quint32 handle, quint16 request) const
{
    return m_streams.tokenOf(source, handle, request);
}

void Responder::onVersionLearnt(const QHostAddress &to, quint16 port, quint8 version)
{
    if (port != m_settings.port)
        return;
    m_streams.versionLearnt(to, version, nowMs());
    carryOut();
}

void Responder::run(quint64 id)
{
    const auto pending = m_pending.find(id);
    const AnswerStreams::Statement *s = m_streams.statementOf(id);
    if (pending == m_pending.end() || !s)
        return;
    Executor::Request job;
    job.statement = std::move(pending->second.statement);
    job.aliasName = pending->second.aliasName;
    job.batch = pending->second.batch;
    m_pending.erase(pending);
    job.source = s->source;
    job.handle = s->handle;
    job.request = s->request;
    // The requester waits one time-out for its answer; a statement not started by then is not
    // worth running.
    job.deadline = QDeadlineTimer(m_settings.timeoutMs);
    // A numbered request comes from a requester that may take a large result in pages: the
    // executor hands them here one at a time. (A plain one gets the size text, as ever.)
    if (s->request != 0 && !job.batch) {
        job.onPage = [this, id](QByteArray page) {
            m_streams.page(id, std::move(page), nowMs());
            carryOut();
        };
    }
    executor().run(std::move(job), [this, id](Executor::Answer a) {
        m_streams.executorAnswer(id, a.kind, std::move(a.payload), a.outcome, nowMs(), a.errorOffset);
        carryOut();
    });
}

void Responder::startSend(quint64 id, const AnswerStreams::Action &a)
{
    const AnswerStreams::Statement *s = m_streams.statementOf(id);
    if (!s)
        return;
    TRemoteSQLHeader header{s->handle, a.kind, quint32(a.payload.size()), s->request, 0};
    header.Page = a.page;
    header.LastPage = a.last;
    // The answer goes to the serving process of the requesting machine, at the channel's port,
    // with the requester's id and request number, from the address the request was sent to.
    const auto ended = std::make_shared<bool>(false);
    const quint64 transfer = m_start(s->source, a.payload, header, s->addressed,
                                     [this, id, ended](const Sender::Outcome &outcome) {
                                         *ended = true;
                                         m_transfers.erase(id);
                                         if (!outcome.delivered()) {
                                             if (const AnswerStreams::Statement *st = m_streams.statementOf(id))
                                                 qCDebug(lcWire).noquote() << "answer to" << st->source.toString()
                                                                           << "lost:" << outcome.failure;
                                         }
                                         if (outcome.delivered()) {
                                             if (const AnswerStreams::Statement *st = m_streams.statementOf(id))
                                                 Q_EMIT answerDelivered(st->source);
                                         }
                                         m_streams.transferEnded(id, outcome.failure, nowMs());
                                         carryOut();
                                         Q_EMIT progress();
                                     },
                                     s->keySlot, true);
    if (transfer != 0 && !*ended)
        m_transfers[id] = transfer;
}

void Responder::carryOut()
{
    // Whatever an action sets off (a transfer that ends at once, a version known already) feeds
    // the state machine again: the outer loop takes what that asked for.
    if (m_carrying)
        return;
    m_carrying = true;
    for (std::vector<AnswerStreams::Action> actions; !(actions = m_streams.takeActions()).empty();) {
        for (const AnswerStreams::Action &a : actions) {
            using T = AnswerStreams::Action::Type;
            const AnswerStreams::Statement *s = m_streams.statementOf(a.id);
            switch (a.type) {
            case T::Run:
                run(a.id);
                break;
            case T::Send:
                startSend(a.id, a);
                break;
            case T::CancelSend:
                if (const auto t = m_transfers.find(a.id); t != m_transfers.end()) {
                    m_sender.cancel(t->second);
                    m_transfers.erase(t);
                }
                break;
            case T::Stop:
                m_pending.erase(a.id);
                if (s && m_executor)
                    m_executor->cancel(s->source, s->handle, s->request);
                break;
            case T::MorePages:
                if (s && m_executor)
                    m_executor->morePages(s->source, s->handle, s->request);
                break;
            case T::AskVersion:
                if (s)
                    m_sender.learn(s->source, m_settings.port, s->keySlot);
                break;
            case T::Log:
                if (s)
                    Q_EMIT statementEnded(s->source, s->handle, s->request, s->text, a.outcome, a.elapsedMs);
                Q_EMIT progress();
                break;
            }
        }
    }
    m_carrying = false;
    armTimer();
}

void Responder::armTimer()
{
    const qint64 next = m_streams.nextDeadlineMs();
    if (next < 0) {
        m_timer.stop();
        return;
    }
    m_timer.start(int(std::clamp<qint64>(next - nowMs(), 0, INT_MAX)));
}

void Responder::shutdown(int waitMs)
{
    m_streams.shutdown();
    carryOut();
    // The texts (and answers already on their way) are given a moment to be acknowledged.
    if (m_streams.live() == 0 || waitMs <= 0)
        return;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(this, &Responder::progress, &loop, [this, &loop] {
        if (m_streams.live() == 0)
            loop.quit();
    });
    deadline.start(waitMs);
    loop.exec();
}

} // namespace remotesql
