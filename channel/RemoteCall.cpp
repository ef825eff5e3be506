#include "RemoteCall.h"

#include "BDERemoteSQLS.h"
#include "SqlText.h"

#include <QHostInfo>

namespace remotesql {

RemoteCall::RemoteCall(TMyBDERemoteSQL *channel, const QString &host,
                       const TRemoteSQLHeader &header, int timeoutMs)
    : QObject(nullptr), m_channel(channel), m_timeoutMs(timeoutMs), m_host(host), m_header(header)
{
    m_clock.start();
    // The whole call, name lookup and sending included, is counted from here.
    m_deadline.setSingleShot(true);
    m_deadline.setTimerType(Qt::PreciseTimer);
    connect(&m_deadline, &QTimer::timeout, this,
            [this, timeoutMs] {
                m_cancelReason = CancelTimedOut;
                finish(State::Failed, m_channel ? m_channel->callFailureText(noAnswerText(timeoutMs), m_destination)
                                                : noAnswerText(timeoutMs));
            });
    m_deadline.start(std::max(0, timeoutMs));
}

RemoteCall::~RemoteCall()
{
    if (m_state == State::Running) {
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

void RemoteCall::cancel()
{
    finish(State::Cancelled, QStringLiteral("cancelled"));
}

void RemoteCall::takePage(const QByteArray &packet, quint32 page, bool last)
{
    if (m_state != State::Running)
        return;
    if (page != m_pages + 1) {
        finish(State::Failed, QStringLiteral("The result broke off: page %1 came after page %2").arg(page).arg(m_pages));
        return;
    }
    ++m_pages;
    m_deadline.start(std::max(0, m_timeoutMs));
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
    if (m_lookup >= 0) {
        QHostInfo::abortHostLookup(m_lookup);
        m_lookup = -1;
    }
    if (m_channel)
        m_channel->endCall(this);
    // Never from inside whoever ended it: a call may end before its maker has connected.
    QMetaObject::invokeMethod(this, &RemoteCall::finished, Qt::QueuedConnection);
}

} // namespace remotesql
