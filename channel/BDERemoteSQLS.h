// TMyBDERemoteSQL: the remote statement channel of one process.
//
// On every machine the first process to construct the component claims the channel's UDP port
// and becomes the machine's serving process; the others are clients. Every process can send:
// a statement goes to the serving process of another machine, which runs it against its own
// database and sends the answer back to the serving process of the requesting machine, which
// passes it on to the requesting process.
//
// Transfers are cut into datagrams of at most BufferSize bytes, each acknowledged before the
// next is sent (SendData); a lost datagram of a numbered transfer is sent again. The serving endpoint joins the chunks of each transfer and, once it
// is complete, dispatches it by kind (HandleUDPRead).
//
// Every statement sent is a RemoteCall of its own (StartRemoteSQL; ExecuteRemoteSQL waits on
// one). A result always arrives at the serving process of the requesting machine, which takes it
// only while a call of the machine waits for it (its own calls, and those the machine's other
// processes keep in their CallRegistry tables): anything else is refused at its first datagram, so a forged
// statement cannot make another machine send us a whole answer. That process copies it into
// sealed memory and passes it with a notification to the requester, whose message hook hands it
// to the call it answers (by source machine and request number); a result no call waits for is
// dropped. A destination that is this machine (loopback, a name of it, any of its addresses) is
// served exactly like another machine. A serving process that ends tells the machine's other processes,
// and the first of them to claim the port serves next; a client also claims it by itself every
// fifth of a second, in case the holder was killed without a word. Only this relay needs the
// machine's runtime folder: a client joins it at once, a holder only once it has another process
// of the machine to hand an answer to (or keeps a keyed replay floor there), so that a lone
// process that claims the port and asks touches nothing there. Answers that reach the port
// while nobody holds it are repeated by their senders for a short while, and a result half
// taken by the holder that ended is started again by its sender (a restart notice).
//
// A result set too large for one packet goes, to a requesting machine that says it takes them
// (its probe answer's version), as pages: one page transfer at a time, the worker reading the
// next while one travels, so the serving process holds two pages of a result at the most. The
// requesting machine takes a page only for a call that waits, and holds up the pages of a
// process of its own that has not taken the ones before (RemoteCall::pageReceived).
//
// With keys (ChannelSettings::keys), every datagram the process exchanges with another machine
// is sealed (KeyedEnvelope): what reaches the serving endpoint is opened before anything else,
// and one that does not open is dropped unanswered; the serving endpoint's replies and answers
// are sealed with the key the request used, and its own calls with the first key; each is bound
// to the address and port it goes to, and its way (to a serving port, or a reply from one). The
// serving endpoint takes nothing stamped before it claimed the port or before the floor the
// holder before it left in the runtime folder, so a recording is not run again after a
// restart. A plain
// statement is run only from the sources ChannelSettings::allowPlain names; from any other it is
// answered with a refusal text, and every other plain datagram is dropped.
//
// Nothing waits on the network. Datagrams and notifications are handled one at a time from the
// event loop of the thread that owns the component (the main thread), and every acknowledgement
// goes out from there at once. Transfers are sent asynchronously by the Sender; statements run
// on the Executor's worker threads. The blocking calls (SendData, ExecuteRemoteSQL) wait in a
// nested event loop, so the channel keeps answering while they wait.
#pragma once

#include "Application.h"
#include "CallRegistry.h"
#include "ChannelSettings.h"
#include "Error.h"
#include "RemoteSQLHeader.h"
#include "Executor.h"
#include "RemoteCall.h"
#include "ReplayFloorFile.h"
#include "Responder.h"
#include "Sender.h"
#include "TransferTable.h"
#include "UdpServingEndpoint.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QHash>
#include <QIODevice>
#include <QNetworkDatagram>
#include <QObject>
#include <QTimer>

#include <deque>
#include <functional>
#include <map>
#include <tuple>
#include <vector>
#include <memory>
#include <optional>

namespace remotesql {


// The result handler: Sender is the component; AData holds a data packet at position 0 (empty
// for a message text); AString holds a message text, every line ended by carriage return and
// line feed (empty for a data packet).
using TRecResultEvent = std::function<void(QObject *Sender, QIODevice &AData, const QString &AString)>;

// The page handler, for ExecuteRemoteSQL's results too large for one packet: AData holds one
// page at position 0, a data packet of its own (the columns, then the next rows); pages come in
// order from 1, and `last` marks the final one. Without a page handler such a result is refused
// as before: the call is cancelled and AfterReceiveResult gets the size text.
using TRecPageEvent = std::function<void(QObject *Sender, QIODevice &AData, quint32 page, bool last)>;

class TMyBDERemoteSQL : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool IsServer READ IsServer NOTIFY servingChanged)

public:
    explicit TMyBDERemoteSQL(QObject *owner, ChannelSettings settings = {});
    ~TMyBDERemoteSQL() override;

    bool IsServer() const { return FServing; }
    const ChannelSettings &settings() const { return m_settings; }
    const TRecResultEvent &AfterReceiveResult() const { return FResultHandler; }
    void setAfterReceiveResult(TRecResultEvent handler) { FResultHandler = std::move(handler); }
    const TRecPageEvent &AfterReceivePage() const { return FPageHandler; }
    void setAfterReceivePage(TRecPageEvent handler) { FPageHandler = std::move(handler); }
    quint32 messageId() const { return FMessageID; }
    // While AfterReceiveResult hears a message text: where in the statement the far end's
    // database found the error it tells of (the statement's UTF-8 bytes before the place), when
    // the far end said.
    std::optional<quint32> ResultErrorOffset() const { return FResultErrorOffset; }

    // Sends `statement` to the machine `host` and waits, with the active window locked, until
    // the answer to this call has been delivered to AfterReceiveResult or the time-out (counted
    // from before sending) has passed. Only the answer to this call's own request from `host`
    // ends the wait; a call made meanwhile (from an event handler) waits for its own. Throws
    // Error: an empty statement, a statement over the largest transfer, the destination cannot
    // be reached, the time-out, the call was cancelled (CancelCalls), or an error raised by the
    // result handler; RemoteError when the far end ended a paged result early with its own text.
    // Returns what the answer was, for a program to test rather than read the text its handler
    // got: a result set, rows affected (and how many), the size text (a result too large for
    // one packet, without a page handler), or the database's own error text.
    struct Outcome {
        RemoteCall::Outcome kind = RemoteCall::Outcome::None;
        qint64 rowsAffected = -1; // RowsAffected: how many
    };
    Outcome ExecuteRemoteSQL(const QString &host, const QString &statement);

    // The same call without waiting: returns at once with a call the caller owns, which emits
    // finished() once (see RemoteCall). Its answer does not go to AfterReceiveResult.
    RemoteCall *StartRemoteSQL(const QString &host, const QString &statement);
    // Several statements run on `host` in one transaction, all or nothing (see Batch.h): the
    // call's answer is a batch answer (RemoteCall::batchAnswer()), or a text when nothing of the
    // batch was applied. Fails at once past batch::MaxStatements or the largest transfer, and
    // when `host` does not run batches (its probe answer says so, or it answers none).
    RemoteCall *StartRemoteBatch(const QString &host, const QStringList &statements);
    // Cancels every call that runs (each ends with the text "cancelled"; its destination is
    // asked to stop the statement).
    void CancelCalls();

    // Sends one transfer to the serving process of `host` and returns once every datagram has
    // been acknowledged; the event loop runs meanwhile. A header with a request number makes a
    // numbered transfer. Throws Error: the payload is over the largest transfer, a datagram went
    // unanswered, the destination cannot be reached, or the network failed.
    void SendData(const QString &host, QByteArrayView bytes, TRemoteSQLHeader header);
    void SendString(const QString &host, const QString &text, TRemoteSQLHeader header);
    void SendStream(const QString &host, QIODevice &stream, TRemoteSQLHeader header);

    // Holds back the pages of this process's own calls (a reader whose output cannot keep up):
    // a page that reaches the port is not taken (its sender sends it again), and one relayed by
    // the machine's port holder waits, untaken, until the hold ends; everything else goes on
    // as before. Pages held this way still count against the calls' time-outs.
    void HoldPages(bool hold);
    bool pagesHeld() const { return m_holdPages; }

    // Claims the port unless another process holds it; returns IsServer(). A client retries
    // on its own every fifth of a second, so a holder that was killed outright is replaced.
    bool TryBecomeServer();

    // Handles one datagram that reached the serving endpoint: answers a probe, joins a chunk to
    // its transfer, acknowledges it, and dispatches the transfer once it is complete. Never
    // throws.
    void HandleUDPRead(const QNetworkDatagram &datagram);

    // Runs a complete statement transfer against the database of the main form's first
    // database component on a worker thread, and answers the requesting machine from the
    // address the request was sent to: a data packet for a result set, a message text
    // otherwise or when anything fails. Without a database component nothing is answered.
    // With `keySlot` >= 0 the answer is sealed with that key of the ring.
    void ExecuteStatement(const QByteArray &statement, const TRemoteSQLHeader &request,
                          const QHostAddress &source, const QHostAddress &addressed = {},
                          int keySlot = -1);

    // Hands a complete result transfer (kind 2 or 3) to its requester on this machine: in
    // sealed memory passed with a notification. Fails when the memory cannot be made, the
    // process is gone, or its notifications stay unread (see MessageBus::post).
    Status HandOffResult(const TRemoteSQLHeader &header, const QByteArray &payload,
                       const QHostAddress &source = {});
    // The hand-off's two halves: the result's bytes into sealed memory named `name` (null on
    // failure), and the bytes of a notification's memory into `stream`.
    std::shared_ptr<FileDescriptor> WriteSharedMemory(const QString &name, QIODevice &stream,
                                                      qint64 size);
    bool ReadSharedMemory(const TMessage &message, QBuffer &stream, qint64 size);

    // The component's part of the application's message event: the channel's notifications
    // addressed to this process are handled here and marked handled; everything else goes on
    // to the handler installed before. Throws Error when a result cannot be read.
    void ApplicationMessage(const TMessage &message, bool &handled);

    qsizetype incomingCount() const { return FIncoming.size(); }
    // Whether the channel seals what it exchanges (it holds a key).
    bool keyed() const { return m_keys != nullptr; }
    const Sender &sender() const { return m_sender; }

Q_SIGNALS:
    void servingChanged(bool serving);
    // A transfer has been joined completely (before it is dispatched).
    void transferCompleted(const remotesql::TRemoteSQLHeader &header, const QByteArray &payload,
                           const QHostAddress &source);
    // A result has been delivered to AfterReceiveResult.
    void resultDelivered();
    // Something a waiting SendData may be waiting for has happened.
    void progress();
    // A statement from `source` ended: answered (delivered or not), cancelled, refused or
    // stopped, as `outcome` says; once for every statement (the serving log).
    void statementAnswered(const QHostAddress &source, quint32 handle, quint16 request,
                           const QString &statement, const QString &outcome, qint64 elapsedMs);

private:
    struct MessageHook;
    friend class RemoteCall;

    void reportDeliveryError(const QString &message);
    // The call's statement is on its way to `destination`.
    void sendCall(RemoteCall *call, const QHostAddress &destination, const QByteArray &bytes);
    // A call of `header` carrying `bytes` (a statement, or a batch's payload) to `host`.
    RemoteCall *startCall(const QString &host, const TRemoteSQLHeader &header, const QByteArray &bytes);
    // Ends a call of which nothing was sent.
    void failUnsent(RemoteCall *call, const QString &text);
    // A batch goes only to a machine known to run batches: asked first when not known.
    void onVersionLearnt(const QHostAddress &to, quint16 port, quint8 version);
    // A call ended (from RemoteCall::finish): it stops waiting, and where no answer came its
    // destination is asked to stop the statement.
    void endCall(RemoteCall *call);
    // The call waits (or no longer waits) for its answer: written where whichever process of
    // this machine holds the port reads it (CallRegistry). False when no more calls fit.
    bool registerCall(const RemoteCall &call, bool waiting);
    // Whether two addresses name the same machine: equal, or both this machine's own when no
    // bind address makes several machines of one host.
    bool sameMachine(const QHostAddress &a, const QHostAddress &b) const;
    // The running call of this process that a result (request number, source) answers.
    RemoteCall *findCall(quint16 request, const QHostAddress &source) const;
    // Whether a call of this machine waits for a result with this header from `source`.
    bool awaitsResult(const TRemoteSQLHeader &header, const QHostAddress &source);
    // Whether the call of another process of this machine that a result answers takes a small
    // one inline in its notification (its table says so; an earlier program's does not);
    // nullopt when no such call waits.
    std::optional<bool> waitingCallTakesInline(const TRemoteSQLHeader &header, const QHostAddress &source);
    // The machine's notification bus, joined once (Application::openMessageQueue).
    Status joinBus();
    // Whether process `handle` of this machine is on the bus, which this process then joins to
    // reach it: false, joining nothing, when it is not.
    bool reachesProcess(quint32 handle);
    void deliverResult(const RemoteCall &call);
    // A page for one of this process's calls.
    void takePage(RemoteCall *call, const QByteArray &packet, quint32 page, bool last);
    // Whether a datagram sent to `destination` would reach this process's own serving endpoint.
    bool reachesOwnEndpoint(const QHostAddress &destination) const;
    // Refuses, before anything is sent, a transfer over the largest size; throws Error.
    void checkTransfer(QByteArrayView bytes, const TRemoteSQLHeader &header) const;
    // The destination's address; a name is looked up while the event loop runs. Throws Error.
    QHostAddress resolveDestination(const QString &host);
    void deliverInProcess(const QHostAddress &destination, QByteArrayView bytes,
                          const TRemoteSQLHeader &header, const QHostAddress &from);
    // Starts a transfer without waiting: in-process to this process's own serving endpoint,
    // through the sender elsewhere (leaving from `from` when set). `done` hears how it ended
    // (empty: delivered). Returns the sender's id for cancel(), 0 in-process.
    quint64 startTransfer(const QHostAddress &destination, QByteArrayView bytes,
                          const TRemoteSQLHeader &header, const QHostAddress &from,
                          Sender::Completion done, int keySlot = -1, bool answer = false);
    void handleDatagram(const QNetworkDatagram &datagram, bool fromSocket);
    // Ends the calls whose time-out or limit has passed (see RemoteCall::expireIfDue).
    void expireCalls();
    // A complete transfer that is neither a statement nor a result (a cancel).
    void dispatch(const TRemoteSQLHeader &header, const QByteArray &payload, const QHostAddress &source,
                  bool fromThisProcess);
    // A complete statement, run against the main form's database: its cancel token (0: none).
    quint64 takeStatement(const QByteArray &statement, const TRemoteSQLHeader &request,
                          const QHostAddress &source, const QHostAddress &addressed, int keySlot,
                          qsizetype receivedBytes = 0);
    // Replies from the serving port to the datagram's sender, sealed with `keySlot` (-1: plain).
    Status replyTo(const QNetworkDatagram &datagram, int keySlot, QByteArrayView bytes);
    // The key this process's own calls are sealed with: -1 unkeyed.
    int callSlot() const { return m_keys ? 0 : -1; }
    // A call's failure text; a keyed call's time-out says that no keyed answer came, and
    // whether plain datagrams came from `destination` meanwhile.
    QString callFailureText(const QString &failure, const QHostAddress &destination = {}) const;
    // Names a source whose datagrams are dropped, and why, once a minute at the most.
    void logRefusedPeer(const QHostAddress &source, const QString &why);
    // The alias of the database this process serves: its main form's TDatabase's; empty when it
    // has none (a requester). Found by name, so that a program that only asks links no part of
    // the database layer.
    static std::optional<QString> servedAlias();
    quint16 nextRequest();

    ChannelSettings m_settings;
    quint32 FMessageID = 0;
    bool FServing = false;
    Application::MessageEvent FPrevMessageHandler;
    TransferTable FIncoming;
    UdpServingEndpoint m_serving;
    Sender m_sender; // the client endpoint: every transfer leaves through it
    std::unique_ptr<Responder> m_responder; // the answers to statements from other machines
    int m_cancelsOut = 0; // cancels of this process's calls not yet acknowledged
    TRecResultEvent FResultHandler;
    TRecPageEvent FPageHandler;
    QStringList FResultLines;
    std::optional<quint32> FResultErrorOffset;
    QBuffer FResultStream;

    QList<RemoteCall *> m_calls; // running, oldest first
    // Batches waiting to know whether their destination runs batches (bounded by the calls).
    struct VersionWait {
        QPointer<RemoteCall> call;
        QHostAddress destination;
        QByteArray bytes;
    };
    std::vector<VersionWait> m_versionWaits;
    QString m_runtimeDir; // the bus's folder, whether joined yet or not
    bool m_busWarned = false;
    std::unique_ptr<CallRegistry> m_registry; // this process's waiting calls, for the port's holder
    // What awaitsResult() last found for a result of another process of this machine: the
    // hand-off of that datagram's result looks neither at the bus nor at the table again.
    struct AwaitedResult {
        quint32 handle = 0;
        quint32 request = 0;
        QHostAddress source;
        bool takesInline = false;
    };
    std::optional<AwaitedResult> m_awaited;
    // Pages handed to other processes of this machine that they have not taken yet, by process:
    // past MaxPagesAhead the next page of theirs is not taken (its sender sends it again), so
    // a slow reader holds up its sender instead of filling this machine's memory.
    struct PagesOut {
        int count = 0;
        qint64 changedMs = 0;
    };
    static constexpr int MaxPagesAhead = 4;
    QHash<quint32, PagesOut> m_pagesOut;
    bool mayTakePage(quint32 handle);
    // HoldPages: the relayed pages waiting for the hold to end, in the order they came.
    static constexpr size_t MaxHeldPages = 64;
    bool m_holdPages = false;
    bool m_releasing = false;
    std::deque<TMessage> m_heldPages;
    void releaseHeldPages();
    quint16 m_lastRequest = 0;

    QElapsedTimer m_clock;
    QTimer m_sweep;
    QTimer m_takeover;
    PeerPolicy m_peers; // the sources the serving endpoint accepts
    std::shared_ptr<KeyRing> m_keys; // null: unkeyed
    // With keys, while this process holds the port: the replay guard of the serving endpoint,
    // whose floor is the moment the port was claimed or the floor the holder before left,
    // and where this one leaves its own.
    ReplayGuard m_servingGuard;
    std::optional<ReplayFloorFile> m_floorFile;
    bool m_floorWarned = false;
    QHash<QHostAddress, qint64> m_refusedLogged;
};

// The process's one component, created on first use with the application object as owner and
// the settings given to SetRemoteSQLSettings() beforehand. Throws Error when the component
// cannot be built; the next call tries again.
TMyBDERemoteSQL *RemoteSQL();
void SetRemoteSQLSettings(const ChannelSettings &settings);

} // namespace remotesql
