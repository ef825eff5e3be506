// One statement sent to another machine and the wait for its answer, as an object of its own
// (in the manner of QNetworkReply): its request number, its destination machine, its deadline,
// its answer or failure, and its cancellation belong to it, so calls never share state and a
// call inside another's wait waits for its own answer.
//
// Made by TMyBDERemoteSQL::StartRemoteSQL(); the caller owns it (deleteLater() once finished;
// deleting a call that runs cancels it). It finishes exactly once, emitting finished() from the
// event loop: with the answer (a data packet or a message text), or with a failure text (the
// statement was refused before sending, the destination could not be reached, nothing
// answered within the time-out, or the call was cancelled). An answer is taken only from the
// destination machine (any of its addresses) and only with this call's request number (or, from
// a destination of the base protocol, without one); a result that arrives after the call
// finished is dropped.
#pragma once

#include "Batch.h"
#include "RemoteSQLHeader.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <optional>

QT_FORWARD_DECLARE_CLASS(QEventLoop)

namespace remotesql {

class TMyBDERemoteSQL;

class RemoteCall : public QObject
{
    Q_OBJECT
public:
    enum class State { Running, Answered, Failed, Cancelled };

    ~RemoteCall() override;

    const QString &host() const { return m_host; }
    quint16 request() const { return m_header.Request; }
    // The address the statement went to; null while the name is being looked up.
    const QHostAddress &destination() const { return m_destination; }

    State state() const { return m_state; }
    bool isFinished() const { return m_state != State::Running; }
    // Empty unless the call failed or was cancelled.
    const QString &errorString() const { return m_error; }
    // The answer (State::Answered): a data packet, or a message text whose lines end with CR LF.
    // Empty for a paged result: its rows came through pageReceived().
    bool isDataPacket() const { return m_kind == rkDataResult || m_kind == rkPage; }
    // Whether the destination acknowledged the whole statement (or batch): before that, a call
    // that failed sent nothing that could have run.
    bool delivered() const { return m_delivered; }
    // A batch's call (StartRemoteBatch) and, once answered so, its answer (see Batch.h).
    bool isBatch() const { return m_header.Kind == rkBatch; }
    std::optional<BatchAnswer> batchAnswer() const;
    const QByteArray &answer() const { return m_answer; }
    QString text() const;
    // Where in the statement the far end's database found the error text() tells of: the count
    // of the statement's UTF-8 bytes before the place, when the far end said.
    std::optional<quint32> errorOffset() const { return m_errorOffset; }
    // A result set too large for one packet arrives in pages (pageReceived); the call finishes
    // after its last page, or fails when the stream ends early (the text says why; the pages
    // before it were delivered).
    bool isPaged() const { return m_pages > 0; }
    // A paged result that the far end ended with a text of its own (errorString() holds it).
    bool brokenOffByTheFarEnd() const { return m_farEndText; }
    quint32 pagesReceived() const { return m_pages; }

    // What the answer is, for a program to test rather than read its text.
    enum class Outcome {
        None,         // running, failed on the way (errorString() says why), or cancelled
        Rows,         // a result set: answer() holds it, or its pages came through pageReceived()
        RowsAffected, // a statement without a result set: rowsAffected() says how many
        TooLarge,     // a result set too large for one packet, answered with the size text
                      // (the far end takes this call for one that takes no pages)
        FarEndError,  // the database's own error text (text()), or the text that ended a paged
                      // result early (errorString())
        Batch,        // a batch's answer (batchAnswer()): committed, or rolled back at the
                      // statement it names; a batch answered with a text (nothing applied) is
                      // FarEndError
    };
    Outcome outcome() const;
    // RowsAffected: the number the far end gave (-1 where the database could not count); -1
    // otherwise.
    qint64 rowsAffected() const;

    // Milliseconds from the start to the end (or to now while running).
    qint64 elapsedMs() const { return m_finishedMs >= 0 ? m_finishedMs : m_clock.elapsed(); }

    // The most the whole call may take, its pages included, in milliseconds from its start
    // (0: no bound; the channel's ChannelSettings::maxCallMs unless set). Past it the call
    // fails with callLimitText() and its destination is asked to stop: a far end that sends
    // pages without end is stopped, whatever the time-out between its pages.
    qint64 maxTimeMs() const { return m_maxTimeMs; }
    void setMaxTimeMs(qint64 ms);

    // Ends the call when its time-out (since the statement went or its last page came) or its
    // limit has passed; true when it did. Its timer says the same, but a timer may be held up
    // while datagrams keep the event loop busy, so the channel asks this too as they arrive.
    bool expireIfDue();

public Q_SLOTS:
    // Ends the call at once with the text "cancelled" (when it still runs) and asks the
    // destination to stop the statement.
    void cancel();

Q_SIGNALS:
    // One page of a paged result, in order from page 1: a data packet of its own (the columns,
    // then the next rows). `last` marks the final one; finished() follows it. Connect before
    // the event loop runs again: a page no one hears is gone.
    void pageReceived(const QByteArray &packet, quint32 page, bool last);
    void finished();

private:
    friend class TMyBDERemoteSQL;
    RemoteCall(TMyBDERemoteSQL *channel, const QString &host, const TRemoteSQLHeader &header,
               int timeoutMs, qint64 maxTimeMs);

    // Ends the call; the first end wins. Emits finished() from the event loop.
    void finish(State state, const QString &error, quint8 kind = 0, QByteArray answer = {});
    // Whether `page` is the one that follows the pages delivered; anything else fails the call
    // before any handler sees the page ("page 3 came after page 1").
    bool pageFollows(quint32 page);
    // A page of its result: delivered in order (a gap fails the call), the last one ends it.
    // Every page restarts the time-out; the limit holds whatever comes.
    void takePage(const QByteArray &packet, quint32 page, bool last);
    // The timer for whichever comes first: the time-out or the limit.
    void armDeadline();

    QPointer<TMyBDERemoteSQL> m_channel;
    int m_timeoutMs = 0;
    QString m_host;
    TRemoteSQLHeader m_header;
    QHostAddress m_destination;
    QElapsedTimer m_clock;
    QTimer m_deadline;
    qint64 m_dueMs = 0;     // on m_clock: the time-out, from the statement or the last page
    qint64 m_maxTimeMs = 0; // on m_clock: the limit of the whole call (0: none)
    quint64 m_sending = 0; // the statement's transfer while the sender has it
    // What the acknowledgement of the statement's last datagram carried: a cancel must carry it.
    quint64 m_cancelToken = 0;
    quint8 m_cancelReason = CancelByUser; // why the call ended without its answer
    bool m_delivered = false; // the statement reached the destination
    int m_lookup = -1;        // a name lookup running
    // ExecuteRemoteSQL's call: the answer goes to AfterReceiveResult as soon as it is in, and
    // what the handler raised is kept for the caller.
    bool m_toHandler = false;
    QString m_handlerError;
    // The loop ExecuteRemoteSQL waits in: ended straight from finish(), as nobody else hears of
    // that call, so no `finished` is posted for it (a wake-up of the loop saved per statement).
    QEventLoop *m_waiter = nullptr;

    State m_state = State::Running;
    QString m_error;
    quint8 m_kind = 0;
    QByteArray m_answer;
    qint64 m_finishedMs = -1;
    quint32 m_pages = 0; // pages delivered
    // The whole answer came (one packet, or the last page): nothing is left to cancel.
    bool m_answerComplete = false;
    bool m_farEndText = false;
    std::optional<quint32> m_errorOffset;
};

// The failure text of a call that its limit ended: how long it ran and how many pages came.
QString callLimitText(qint64 maxTimeMs, quint32 pages);

} // namespace remotesql
