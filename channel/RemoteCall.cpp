/*
 * Keeps one call's state from start to end, with both of its time bounds measured on one clock
 * that starts in the constructor. Pages push the time-out forward while the overall limit stays
 * put, and the single timer is set again whenever either bound moves. Time-out, cancellation and
 * the last page all end in finish(), which acts only while the state is Running, so later ends
 * change nothing. The destructor is the exception: it detaches from the channel itself and posts
 * no finished().
 */
#include "RemoteCall.h"

#include "BDERemoteSQLS.h"
#include "SqlText.h"

#include <QEventLoop>
#include <QHostInfo>

namespace remotesql {

// Whole seconds are shown as seconds, anything else in milliseconds: 30000 gives "30 s", 1500
// gives "1500 ms".
QString callLimitText(qint64 maxTimeMs, quint32 pages)
{
    const QString limit = maxTimeMs % 1000 == 0 ? QStringLiteral("%1 s").arg(maxTimeMs / 1000)
                                                 : QStringLiteral("%1 ms").arg(maxTimeMs);
    return pages > 0 ? QStringLiteral("The answer did not end within the call's limit of %1: stopped after %2 page(s)")
                               .arg(limit).arg(pages)
                     : QStringLiteral("No answer within the call's limit of %1").arg(limit);
}

RemoteCall::RemoteCall(TMyBDERemoteSQL *channel, const QString &host,
                       const TRemoteSQLHeader &header, int timeoutMs, qint64 maxTimeMs)
    : QObject(nullptr), m_channel(channel), m_timeoutMs(timeoutMs), m_host(host), m_header(header),
      m_maxTimeMs(std::max<qint64>(0, maxTimeMs))
{
    m_clock.start();
    // The whole call, name lookup and sending included, is counted from here.
    m_dueMs = std::max(0, timeoutMs);
    m_deadline.setSingleShot(true);
    m_deadline.setTimerType(Qt::PreciseTimer);
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        if (!expireIfDue())
            armDeadline(); // a timer that came early
    });
    armDeadline();
}

void RemoteCall::setMaxTimeMs(qint64 ms)
{
    m_maxTimeMs = std::max<qint64>(0, ms);
    // A new limit that has already passed ends the call here, without waiting for the timer.
    if (m_state == State::Running && !expireIfDue())
        armDeadline();
}

// With a time-out of 30000 ms and a limit of 45000, a page at 20000 moves m_dueMs to 50000; the
// limit comes first, so the timer is set for 25000 ms.
void RemoteCall::armDeadline()
{
    qint64 at = m_dueMs;
    if (m_maxTimeMs > 0)
        at = std::min(at, m_maxTimeMs);
    const qint64 wait = std::max<qint64>(0, at - m_clock.elapsed());
    // A wait cut to INT_MAX fires before its time; the timeout handler then finds nothing due and
    // arms the rest.
    m_deadline.start(int(std::min<qint64>(wait, INT_MAX)));
}

bool RemoteCall::expireIfDue()
{
    if (m_state != State::Running)
        return false;
    const qint64 now = m_clock.elapsed();
    // The limit is tested first, so its text is the one reported when both bounds have passed.
    if (m_maxTimeMs > 0 && now >= m_maxTimeMs) {
        // Set before finish(), which calls the channel's endCall() before it returns.
        m_cancelReason = CancelTimedOut;
        finish(State::Failed, callLimitText(m_maxTimeMs, m_pages));
        return true;
    }
    if (now >= m_dueMs) {
        m_cancelReason = CancelTimedOut;
        const QString text = noAnswerText(m_timeoutMs);
        finish(State::Failed, m_channel ? m_channel->callFailureText(text, m_destination) : text);
        return true;
    }
    return false;
}

RemoteCall::~RemoteCall()
{
    if (m_state == State::Running) {
        // No longer Running before endCall(), so a finish() reached from there would do nothing.
        m_state = State::Cancelled;
        if (m_lookup >= 0)
            QHostInfo::abortHostLookup(m_lookup);
        if (m_channel)
            m_channel->endCall(this);
    }
}

QString RemoteCall::text() const
{
    return m_kind == rkTextResult ? joinLines(loadLines(m_answer)) : QString();
}

RemoteCall::Outcome RemoteCall::outcome() const
{
    if (m_state == State::Failed && m_farEndText)
        return Outcome::FarEndError;
    if (m_state != State::Answered)
        return Outcome::None;
    if (isDataPacket() || isPaged())
        return Outcome::Rows;
    if (m_kind == rkBatchResult)
        return Outcome::Batch;
    // Only the wording tells the remaining text answers apart; a text that matches neither form
    // counts as the far end's error.
    const QString answer = text();
    if (rowsAffectedIn(answer))
        return Outcome::RowsAffected;
    if (answer.trimmed() == tooLargeText())
        return Outcome::TooLarge;
    return Outcome::FarEndError;
}

std::optional<BatchAnswer> RemoteCall::batchAnswer() const
{
    if (m_state != State::Answered || m_kind != rkBatchResult)
        return std::nullopt;
    Result<BatchAnswer> answer = decodeBatchAnswer(m_answer);
    if (!answer)
        return std::nullopt;
    return std::move(answer).value();
}

qint64 RemoteCall::rowsAffected() const
{
    if (m_state != State::Answered || isDataPacket())
        return -1;
    return rowsAffectedIn(text()).value_or(-1);
}

void RemoteCall::cancel()
{
    finish(State::Cancelled, QStringLiteral("cancelled"));
}

bool RemoteCall::pageFollows(quint32 page)
{
    if (m_state != State::Running || expireIfDue())
        return false;
    // After page 1 only page 2 passes: a repeated page 1 fails the call just as page 3 does.
    if (page != m_pages + 1) {
        finish(State::Failed, QStringLiteral("The result broke off: page %1 came after page %2").arg(page).arg(m_pages));
        return false;
    }
    return true;
}

void RemoteCall::takePage(const QByteArray &packet, quint32 page, bool last)
{
    if (!pageFollows(page))
        return;
    ++m_pages;
    m_dueMs = m_clock.elapsed() + std::max(0, m_timeoutMs);
    armDeadline();
    // A handler of pageReceived() may delete this call, so members are touched afterwards only if
    // the guard still holds.
    const QPointer<RemoteCall> guard(this);
    Q_EMIT pageReceived(packet, page, last);
    if (guard && last) {
        m_answerComplete = true;
        finish(State::Answered, QString(), rkPage);
    }
}

void RemoteCall::finish(State state, const QString &error, quint8 kind, QByteArray answer)
{
    if (m_state != State::Running)
        return;
    m_state = state;
    m_error = error;
    m_kind = kind;
    m_answer = std::move(answer);
    m_finishedMs = m_clock.elapsed();
    m_deadline.stop();
    // Cleared after the abort, so the lookup is not aborted twice.
    if (m_lookup >= 0) {
        QHostInfo::abortHostLookup(m_lookup);
        m_lookup = -1;
    }
    if (m_channel)
        m_channel->endCall(this);
    if (m_waiter) {
        // Only ends the loop (once whatever runs now returns to it): nothing is called back.
        m_waiter->quit();
        return;
    }
    // Never from inside whoever ended it: a call may end before its maker has connected.
    QMetaObject::invokeMethod(this, &RemoteCall::finished, Qt::QueuedConnection);
}

} // namespace remotesql
