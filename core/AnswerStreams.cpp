#include "AnswerStreams.h"

#include <algorithm>

namespace remotesql {

namespace {
// Beyond its time-out and its statement's, a statement that never answered was dropped unrun by
// the executor (its requester had stopped waiting before a worker was free).
constexpr qint64 DropMarginMs = 1000;

QString cancelReasonText(quint8 reason)
{
    switch (reason) {
    case CancelTimedOut:
        return QStringLiteral(" (its time-out)");
    case CancelByUser:
        return QStringLiteral(" (interrupted)");
    case CancelEnough:
        return QStringLiteral(" (it had the rows it wanted)");
    default:
        return QString();
    }
}
} // namespace

QString AnswerStreams::shutdownText()
{
    return QStringLiteral("The server is shutting down: the statement was stopped before its answer was complete");
}

std::optional<quint64> AnswerStreams::statement(Statement s, qint64 nowMs)
{
    forget(nowMs);
    if (live() >= int(MaxRecords))
        return std::nullopt;
    const Key key = keyOf(s);
    if (s.request != 0) {
        if (const auto it = m_byKey.find(key); it != m_byKey.end()) {
            const auto r = m_records.find(it->second);
            if (r != m_records.end() && r->second.state != State::Done)
                return std::nullopt; // another statement of that call still runs
            m_byKey.erase(it);
        }
    }
    const quint64 id = m_nextId++;
    Record r;
    r.statement = std::move(s);
    r.takenMs = nowMs;
    if (r.statement.request != 0)
        m_byKey.emplace(key, id);
    m_records.emplace(id, std::move(r));
    m_live.insert(id);
    act(Action::Type::Run, id);
    return id;
}

AnswerStreams::Record *AnswerStreams::liveRecord(quint64 id)
{
    const auto it = m_records.find(id);
    if (it == m_records.end() || it->second.state == State::Done)
        return nullptr;
    return &it->second;
}

const AnswerStreams::Statement *AnswerStreams::statementOf(quint64 id) const
{
    const auto it = m_records.find(id);
    return it == m_records.end() ? nullptr : &it->second.statement;
}

quint64 AnswerStreams::tokenOf(const QHostAddress &source, quint32 handle, quint16 request) const
{
    const auto it = m_byKey.find(Key{source.toIPv4Address(), handle, request});
    if (it == m_byKey.end())
        return 0;
    const auto r = m_records.find(it->second);
    return r == m_records.end() ? 0 : r->second.statement.token;
}

int AnswerStreams::live() const
{
    return int(m_live.size());
}

void AnswerStreams::act(Action::Type type, quint64 id)
{
    Action a;
    a.type = type;
    a.id = id;
    m_actions.push_back(std::move(a));
}

void AnswerStreams::send(quint64 id, Record &r, quint8 kind, QByteArray payload, quint32 page, bool last)
{
    r.flying = true;
    Action a;
    a.type = Action::Type::Send;
    a.id = id;
    a.kind = kind;
    a.payload = std::move(payload);
    a.page = page;
    a.last = last;
    m_actions.push_back(std::move(a));
}

void AnswerStreams::end(quint64 id, Record &r, const QString &outcome, qint64 nowMs)
{
    r.state = State::Done;
    r.endedMs = nowMs;
    m_live.erase(id);
    m_ended.emplace_back(nowMs, id);
    r.held.reset();
    r.last.reset();
    r.placed.reset();
    Action a;
    a.type = Action::Type::Log;
    a.id = id;
    a.outcome = outcome;
    a.elapsedMs = nowMs - r.takenMs;
    m_actions.push_back(std::move(a));
}

void AnswerStreams::executorAnswer(quint64 id, quint8 kind, QByteArray payload, const QString &outcome, qint64 nowMs,
                                   std::optional<quint32> errorOffset)
{
    Record *r = liveRecord(id);
    if (!r)
        return; // ended meanwhile (cancelled, stopped): nothing goes out
    if (r->state == State::Ending)
        return; // its answer is settled (the size text)
    r->outcome = outcome;
    if (r->held || r->pagesSent > 0) {
        // The end of a result sent in pages: after the pages before it.
        r->last = Record::Last{kind, std::move(payload)};
        pump(id, *r, nowMs);
        return;
    }
    if (payload.size() > SharedSectionSize) {
        if (kind == rkTextResult) {
            payload = fitTextAnswer(QString::fromUtf8(payload));
        } else {
            payload = tooLargeText().toUtf8();
            kind = rkTextResult;
            r->outcome = QStringLiteral("refused: the result is larger than %1 bytes").arg(SharedSectionSize);
        }
    }
    if (payload.isEmpty()) {
        // Nothing a transfer can carry: the requester learns nothing, and the log says so.
        end(id, *r, r->outcome + QStringLiteral(", not sent: an empty answer"), nowMs);
        return;
    }
    r->state = State::Ending;
    if (kind == rkTextResult && errorOffset && r->statement.request != 0) {
        // The place goes only to a machine that said it takes it: a requester of an earlier
        // version would drop the answer as one of an unknown kind.
        r->placed = Record::Placed{*errorOffset, std::move(payload)};
        if (r->statement.ownMachine || placeless(r->statement.source, nowMs)) {
            sendPlaced(id, *r, r->statement.ownMachine);
            return;
        }
        if (r->askedMs < 0) {
            r->askedMs = nowMs;
            act(Action::Type::AskVersion, id);
        }
        return; // until versionLearnt() or PlaceWaitMs
    }
    send(id, *r, kind, std::move(payload));
}

void AnswerStreams::sendPlaced(quint64 id, Record &r, bool withPlace)
{
    Record::Placed placed = std::move(*r.placed);
    r.placed.reset();
    if (withPlace)
        send(id, r, rkPositionedText, encodePositionedText(placed.offset, placed.text));
    else
        send(id, r, rkTextResult, std::move(placed.text));
}

void AnswerStreams::page(quint64 id, QByteArray packet, qint64 nowMs)
{
    Record *r = liveRecord(id);
    if (!r || r->state == State::Ending)
        return; // no longer wanted: the statement is being stopped
    if (r->held) {
        // The executor reads a page only once the one before went out.
        act(Action::Type::Stop, id);
        end(id, *r, QStringLiteral("error: a page came before the one before it went out"), nowMs);
        return;
    }
    r->held = std::move(packet);
    r->state = State::Streaming;
    pump(id, *r, nowMs);
}

void AnswerStreams::pump(quint64 id, Record &r, qint64 nowMs)
{
    if (r.flying)
        return;
    if (r.held) {
        if (!r.takesPages && r.statement.ownMachine)
            r.takesPages = true;
        if (!r.takesPages) {
            if (r.askedMs < 0) {
                r.askedMs = nowMs;
                act(Action::Type::AskVersion, id);
            }
            return; // until versionLearnt() or the time-out
        }
        if (!*r.takesPages) {
            // A requester of an earlier version, or a machine that does not answer probes:
            // the size text, as before pages were sent.
            act(Action::Type::Stop, id);
            r.held.reset();
            r.last.reset();
            r.state = State::Ending;
            r.outcome = QStringLiteral("refused: the result is larger than %1 bytes, and the requesting machine "
                                       "takes no pages").arg(SharedSectionSize);
            send(id, r, rkTextResult, tooLargeText().toUtf8());
            return;
        }
        QByteArray next = std::move(*r.held);
        r.held.reset();
        send(id, r, rkPage, std::move(next), ++r.pagesSent, false);
        // The worker reads the next page while this one travels.
        act(Action::Type::MorePages, id);
        return;
    }
    if (!r.last)
        return;
    Record::Last last = std::move(*r.last);
    r.last.reset();
    r.state = State::Ending;
    if (last.kind == rkDataResult) {
        send(id, r, rkPage, std::move(last.payload), ++r.pagesSent, true);
        return;
    }
    // The result ended early (an error, the statement's time-out): its text says why.
    QByteArray text = last.payload.size() > SharedSectionSize ? fitTextAnswer(QString::fromUtf8(last.payload))
                                                              : std::move(last.payload);
    if (text.isEmpty())
        text = QByteArrayLiteral("The result ended early");
    send(id, r, rkTextResult, std::move(text));
}

void AnswerStreams::transferEnded(quint64 id, const QString &failure, qint64 nowMs)
{
    Record *r = liveRecord(id);
    if (!r || !r->flying)
        return;
    r->flying = false;
    // (The executor's outcome of a result in pages says how many there were.)
    const QString sent = r->outcome.isEmpty() && r->pagesSent > 0 ? QStringLiteral("%1 pages").arg(r->pagesSent)
                                                                  : r->outcome;
    if (!failure.isEmpty()) {
        // Its requester can take nothing more: the statement stops.
        act(Action::Type::Stop, id);
        end(id, *r, sent + QStringLiteral(", not delivered: ") + failure, nowMs);
        return;
    }
    if (r->state == State::Ending) {
        end(id, *r, sent, nowMs);
        return;
    }
    pump(id, *r, nowMs);
}

AnswerStreams::CancelVerdict AnswerStreams::cancel(const QHostAddress &source, quint32 handle, quint16 request,
                                                   quint64 token, quint8 reason, qint64 nowMs)
{
    if (request == 0)
        return CancelVerdict::Unknown;
    const auto it = m_byKey.find(Key{source.toIPv4Address(), handle, request});
    if (it == m_byKey.end())
        return CancelVerdict::Unknown;
    Record *r = liveRecord(it->second);
    if (!r)
        return CancelVerdict::Unknown;
    if (token == 0 || token != r->statement.token)
        return CancelVerdict::WrongToken;
    const quint64 id = it->second;
    act(Action::Type::Stop, id);
    if (r->flying)
        act(Action::Type::CancelSend, id);
    r->flying = false;
    QString outcome = QStringLiteral("cancelled by the requester") + cancelReasonText(reason);
    if (r->pagesSent > 0)
        outcome += QStringLiteral(" after %1 pages").arg(r->pagesSent);
    end(id, *r, outcome, nowMs);
    return CancelVerdict::Taken;
}

bool AnswerStreams::placeless(const QHostAddress &machine, qint64 nowMs)
{
    const auto it = m_placeless.find(machine.toIPv4Address());
    if (it == m_placeless.end())
        return false;
    if (it->second > nowMs)
        return true;
    m_placeless.erase(it);
    return false;
}

void AnswerStreams::rememberPlaceless(const QHostAddress &machine, qint64 nowMs)
{
    // A machine remembered already (several of its errors waited at once) takes no room of
    // another's.
    if (m_placeless.size() >= MaxPlacelessMachines && !m_placeless.contains(machine.toIPv4Address())) {
        std::erase_if(m_placeless, [nowMs](const auto &m) { return m.second <= nowMs; });
        if (m_placeless.size() >= MaxPlacelessMachines) {
            // The one remembered least long: forgetting it costs its next error one more wait.
            m_placeless.erase(std::min_element(m_placeless.begin(), m_placeless.end(), [](const auto &a, const auto &b) {
                return a.second < b.second;
            }));
        }
    }
    m_placeless[machine.toIPv4Address()] = nowMs + PlacelessMemoryMs;
}

void AnswerStreams::versionLearnt(const QHostAddress &machine, quint8 version, qint64 nowMs)
{
    if (version != 0)
        m_placeless.erase(machine.toIPv4Address());
    for (const quint64 id : liveIds()) {
        Record *r = liveRecord(id);
        if (!r || r->askedMs < 0 || r->statement.source != machine)
            continue;
        if (r->placed) {
            sendPlaced(id, *r, version >= PositionsVersion);
            continue;
        }
        if (r->takesPages)
            continue;
        r->takesPages = version >= PagesVersion;
        pump(id, *r, nowMs);
    }
}

void AnswerStreams::shutdown()
{
    for (const quint64 id : liveIds()) {
        Record *live = liveRecord(id);
        if (!live || (live->state == State::Ending && live->flying))
            continue; // ended, or its whole answer is on its way
        Record &r = *live;
        if (r.placed) {
            // Its answer is settled: it goes now, as the text every requester takes.
            sendPlaced(id, r, false);
            continue;
        }
        act(Action::Type::Stop, id);
        if (r.flying)
            act(Action::Type::CancelSend, id);
        r.flying = false;
        r.held.reset();
        r.last.reset();
        r.state = State::Ending;
        r.outcome = r.pagesSent > 0 ? QStringLiteral("stopped after %1 pages: the server is shutting down").arg(r.pagesSent)
                                    : QStringLiteral("stopped: the server is shutting down");
        r.pagesSent = 0; // the outcome says it already
        send(id, r, rkTextResult, shutdownText().toUtf8());
    }
}

void AnswerStreams::onTimer(qint64 nowMs)
{
    for (const quint64 id : liveIds()) {
        Record *live = liveRecord(id);
        if (!live)
            continue;
        Record &r = *live;
        if (r.placed && nowMs - r.askedMs >= std::min(PlaceWaitMs, m_limits.timeoutMs)) {
            // No word from the machine in time: the text alone, which every requester takes.
            rememberPlaceless(r.statement.source, nowMs);
            sendPlaced(id, r, false);
            continue;
        }
        if (r.held && !r.takesPages && r.askedMs >= 0 && nowMs - r.askedMs >= m_limits.timeoutMs) {
            // No answer to the probe: a machine that does not take pages.
            r.takesPages = false;
            pump(id, r, nowMs);
            continue;
        }
        if (r.state == State::Running && !r.flying && m_limits.statementTimeoutMs > 0
            && nowMs - r.takenMs >= m_limits.timeoutMs + m_limits.statementTimeoutMs + DropMarginMs) {
            act(Action::Type::Stop, id);
            end(id, r, QStringLiteral("dropped unrun: no worker was free before its requester stopped waiting"), nowMs);
        }
    }
    forget(nowMs);
}

qint64 AnswerStreams::nextDeadlineMs() const
{
    qint64 next = -1;
    const auto consider = [&next](qint64 at) {
        if (next < 0 || at < next)
            next = at;
    };
    for (const quint64 id : m_live) {
        const Record &r = m_records.at(id);
        if (r.held && !r.takesPages && r.askedMs >= 0)
            consider(r.askedMs + m_limits.timeoutMs);
        if (r.placed)
            consider(r.askedMs + std::min(PlaceWaitMs, m_limits.timeoutMs));
        if (r.state == State::Running && !r.flying && m_limits.statementTimeoutMs > 0)
            consider(r.takenMs + m_limits.timeoutMs + m_limits.statementTimeoutMs + DropMarginMs);
    }
    return next;
}

void AnswerStreams::forget(qint64 nowMs)
{
    // The oldest ended first, once their lingering is over, or sooner when the records are
    // at their bound.
    while (!m_ended.empty()) {
        const auto [endedMs, id] = m_ended.front();
        if (nowMs - endedMs <= m_limits.timeoutMs && m_records.size() < MaxRecords)
            break;
        m_ended.pop_front();
        const auto it = m_records.find(id);
        if (it == m_records.end() || it->second.state != State::Done)
            continue;
        if (it->second.statement.request != 0) {
            const auto k = m_byKey.find(keyOf(it->second.statement));
            if (k != m_byKey.end() && k->second == it->first)
                m_byKey.erase(k);
        }
        m_records.erase(it);
    }
}

std::vector<quint64> AnswerStreams::liveIds() const
{
    return std::vector<quint64>(m_live.begin(), m_live.end());
}

} // namespace remotesql
