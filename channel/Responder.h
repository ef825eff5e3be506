// The serving side's answers: every complete statement that reaches this process's serving
// endpoint is taken here, run by the Executor, and answered through the Sender, as AnswerStreams
// decides. This class only carries out what that state machine asks for (and feeds it what
// happens): it holds no state of a statement of its own.
//
// A statement's cancel token is drawn here when it is taken, and goes back to its requester in
// the acknowledgement of the statement's last datagram (TMyBDERemoteSQL acknowledges with
// take()'s token, and with tokenOf() for a repeat). A cancel is taken only with it.
//
// One log line per statement: statementEnded() is emitted once for every statement taken or
// refused, when it ended, saying how.
#pragma once

#include "AnswerStreams.h"
#include "Executor.h"
#include "Sender.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>

namespace remotesql {

class Responder : public QObject
{
    Q_OBJECT
public:
    struct Settings {
        quint16 port = DefaultPort;
        int timeoutMs = DefaultReceiveTimeoutMs;
        int statementTimeoutMs = 0; // 0: the time-out
        bool readOnly = false;
    };
    // What the channel provides: a transfer started (in-process to its own endpoint, else
    // through the sender; returns the sender's id, 0 in-process), and whether an address is this
    // machine (whose processes take pages).
    using StartTransfer = std::function<quint64(const QHostAddress &to, QByteArrayView bytes,
                                                const TRemoteSQLHeader &header, const QHostAddress &from,
                                                Sender::Completion done, int keySlot, bool answer)>;
    // To an address not proven, what is sent in answer to a statement weighs at most this many
    // times what the statement weighed (see SendQueue), a refusal included.
    static constexpr int AmplificationLimit = 3;
    using IsOwnMachine = std::function<bool(const QHostAddress &)>;

    Responder(Settings settings, Sender &sender, StartTransfer start, IsOwnMachine own,
              QObject *parent = nullptr);
    ~Responder() override;

    // A complete statement from `source` (sent to `addressed`), to run against the database
    // alias `aliasName`. Returns the cancel token for the acknowledgement of its last datagram
    // (0 for a plain request, or a statement not taken).
    // `receivedBytes`: what its datagrams weighed.
    quint64 take(const QByteArray &statement, const TRemoteSQLHeader &request, const QHostAddress &source,
                 const QHostAddress &addressed, int keySlot, const QString &aliasName, qsizetype receivedBytes);
    // A statement that is not run: `text` goes back once (a refusal costs a forged source
    // nothing), and the log says why.
    void refuse(const QByteArray &statement, const TRemoteSQLHeader &request, const QHostAddress &source,
                const QHostAddress &addressed, const QString &text, const QString &why, qsizetype receivedBytes);
    // A complete cancel (kind 4). False when it was not taken for want of the right token.
    // `trusted`: handed over inside this process, which needs no token.
    bool cancel(const QHostAddress &source, quint32 handle, quint16 request, const QByteArray &payload,
                bool trusted = false);
    // The token of a statement taken, for the acknowledgement of a repeat of its last datagram.
    quint64 tokenOf(const QHostAddress &source, quint32 handle, quint16 request) const;

    // The process ends: every statement stops and every requester still waiting is told.
    // Returns once every answer has been delivered or given up, or after `waitMs`.
    void shutdown(int waitMs);
    int live() const { return m_streams.live(); }

    Executor *executor() const { return m_executor.get(); }

Q_SIGNALS:
    // A statement ended (its one log line): how, and how long it took from its arrival.
    void statementEnded(const QHostAddress &source, quint32 handle, quint16 request,
                        const QString &statement, const QString &outcome, qint64 elapsedMs);
    // Something shutdown() may wait for has happened.
    void progress();
    // An answer reached the machine it was for (every datagram acknowledged).
    void answerDelivered(const QHostAddress &machine);

private:
    qint64 nowMs() const { return m_clock.elapsed(); }
    // Carries out what the state machine asks, until it asks nothing more.
    void carryOut();
    void run(quint64 id);
    void startSend(quint64 id, const AnswerStreams::Action &a);
    void onVersionLearnt(const QHostAddress &to, quint16 port, quint8 version);
    void armTimer();
    Executor &executor();

    Settings m_settings;
    Sender &m_sender;
    StartTransfer m_start;
    IsOwnMachine m_own;
    AnswerStreams m_streams;
    std::unique_ptr<Executor> m_executor;
    QElapsedTimer m_clock;
    QTimer m_timer;
    // What the executor needs of a statement that is about to run.
    struct Pending {
        QByteArray statement;
        QString aliasName;
        bool batch = false; // `statement` is a batch's payload
    };
    std::map<quint64, Pending> m_pending;
    std::map<quint64, quint64> m_transfers; // record -> the sender's transfer in flight
    bool m_carrying = false;
};

} // namespace remotesql
