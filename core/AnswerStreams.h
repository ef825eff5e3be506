// The serving side's state of every statement it took, as one state machine with no I/O of its
// own: the caller feeds it what happens (a statement complete, the executor's answer, a page of a
// result, a transfer that ended, a cancel, what a requesting machine takes, the time, the end of
// the process) and carries out what it asks for (run a statement, send an answer or a page, stop
// a statement, read the next page, ask a machine what it takes, write the log line). Time is
// passed in; so are the tokens, which the caller draws.
//
// One record per statement, from the moment it is complete until its answer was delivered or
// given up, and then for a while (Linger) so that a late executor answer or a repeated cancel
// finds it ended:
//
//   Running ──answer in one transfer──────────────▶ Ending ──transfer ended──▶ Done
//      │  └─first page──▶ Streaming ──last page or text──▶ Ending
//      │                   (a page at a time; the next page is read once one is on its way)
//      └──cancel (with its token), shutdown, the requester's machine takes no pages──▶ ...
//
// What it guarantees:
//  - every record ends exactly once, with exactly one log line saying how: the answer (rows,
//    rows changed, the error) delivered or not, cancelled by its requester (and why), refused
//    (busy, a result too large for a requester that takes no pages), stopped by the shutdown, or
//    dropped unrun;
//  - a requester whose statement was numbered always gets an answer it can take: the result in
//    pages where its machine takes them, else the size text; a text that ends a paged result
//    after the pages sent;
//  - a database error's place goes with its text (rkPositionedText) only to a numbered requester
//    whose machine said it takes it; asking costs at most PlaceWaitMs, once a minute for a
//    machine that never says, and every other requester gets the text alone;
//  - a cancel is taken only with the token drawn for its statement, and only while the statement
//    lives; nothing is remembered of an unknown cancel;
//  - at most two pages of a result are held (the one on its way and the one read meanwhile);
//  - at most MaxRecords records live; a statement beyond that is refused by the caller.
#pragma once

#include "RemoteSQLHeader.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace remotesql {

class AnswerStreams
{
public:
    // Records at once, ended ones lingering included.
    static constexpr size_t MaxRecords = 4096;
    // How long a database error that says where it is waits for the requesting machine to tell
    // whether it takes the place with the text (rkPositionedText); then the text goes alone.
    // A machine that answered a probe in the last minute is known at once; only one that never
    // does (a peer of the base protocol) makes an error wait this long, once a time-out.
    static constexpr qint64 PlaceWaitMs = 200;
    // A machine that did not say in time is not asked again for this long (its errors go
    // without their place at once), nor are more than this many such machines remembered.
    static constexpr qint64 PlacelessMemoryMs = 60'000;
    static constexpr size_t MaxPlacelessMachines = 1024;

    struct Limits {
        qint64 timeoutMs = DefaultReceiveTimeoutMs; // the channel's time-out: lingering, waiting for a version
        qint64 statementTimeoutMs = DefaultReceiveTimeoutMs; // the longest a statement (and its stream) runs
    };

    // A statement taken, and who asked for it.
    struct Statement {
        QHostAddress source;    // the requesting machine
        QHostAddress addressed; // the address the request was sent to: answers leave from it
        quint32 handle = 0;
        quint16 request = 0; // 0: a plain request (no pages, no cancel)
        int keySlot = -1;    // the key its answers are sealed with; -1: plain
        QString text;        // its beginning, for the log
        quint64 token = 0;   // its cancel token (numbered requests)
        bool ownMachine = false; // the requester is this machine, which takes pages
        qsizetype receivedBytes = 0; // what its datagrams weighed, headers included
    };

    struct Action {
        enum class Type {
            Run,        // hand the statement to the executor
            Send,       // send an answer transfer (kind, payload; page and last for kind 5)
            CancelSend, // the transfer in flight for the record is no longer wanted
            Stop,       // stop the statement (waiting: never run; running: interrupted)
            MorePages,  // the executor may read the next page
            AskVersion, // ask the requesting machine what it takes (then versionLearnt())
            Log,        // the record ended: its one log line
        };
        Type type = Type::Run;
        quint64 id = 0;
        quint8 kind = 0;
        QByteArray payload;
        quint32 page = 0;
        bool last = false;
        QString outcome;     // Log
        qint64 elapsedMs = 0; // Log: from taking the statement to its end
    };

    enum class CancelVerdict {
        Taken,      // the statement is stopped, nothing more is sent for it
        Unknown,    // no live statement of that call (ended, or never taken): nothing changes
        WrongToken, // not from its caller: nothing changes
    };

    explicit AnswerStreams(Limits limits) : m_limits(limits) { }

    // A complete statement: a record, and the action to run it. nullopt (and nothing else) when
    // a live record has the same (source, handle, request): a statement of another call cannot
    // take its place; or when MaxRecords live.
    std::optional<quint64> statement(Statement s, qint64 nowMs);
    // The executor's answer: the result in one packet, a text, or (after pages) the last page
    // or the text that ended the result early. `outcome`: for the log. `errorOffset`: where in
    // the statement the database found the error a text tells of, when it said; a numbered
    // requester whose machine takes it gets it with the text.
    void executorAnswer(quint64 id, quint8 kind, QByteArray payload, const QString &outcome, qint64 nowMs,
                        std::optional<quint32> errorOffset = std::nullopt);
    // A page of a result too large for one packet.
    void page(quint64 id, QByteArray packet, qint64 nowMs);
    // The transfer asked for last ended: delivered (empty failure) or not.
    void transferEnded(quint64 id, const QString &failure, qint64 nowMs);
    CancelVerdict cancel(const QHostAddress &source, quint32 handle, quint16 request, quint64 token,
                         quint8 reason, qint64 nowMs);
    // What a machine takes (its probe answer's version; 0: it did not answer).
    void versionLearnt(const QHostAddress &machine, quint8 version, qint64 nowMs);
    // The process ends: every statement stops, and every requester still waiting is told so
    // (answers already on their way go on).
    void shutdown();
    void onTimer(qint64 nowMs);
    // The earliest time onTimer() has work; -1: none.
    qint64 nextDeadlineMs() const;

    std::vector<Action> takeActions() { return std::exchange(m_actions, {}); }

    // The facts of a record, for carrying out its actions (null once it is forgotten).
    const Statement *statementOf(quint64 id) const;
    // The cancel token of the numbered statement (source, handle, request), live or lingering;
    // 0 when none is known.
    quint64 tokenOf(const QHostAddress &source, quint32 handle, quint16 request) const;
    // Records not ended yet.
    int live() const;

    // The texts requesters get.
    static QString shutdownText();

private:
    enum class State { Running, Streaming, Ending, Done };
    struct Record {
        Statement statement;
        State state = State::Running;
        qint64 takenMs = 0;
        qint64 endedMs = 0;
        bool flying = false;      // a transfer of it is on its way
        quint32 pagesSent = 0;
        std::optional<QByteArray> held;  // the next page, read while one travels
        // The answer that ends a paged result, waiting for the pages before it.
        struct Last {
            quint8 kind = 0;
            QByteArray payload;
        };
        std::optional<Last> last;
        // Whether the requesting machine takes pages: unknown until asked.
        std::optional<bool> takesPages;
        qint64 askedMs = -1;
        // An error text and its place, waiting to learn whether the requesting machine takes
        // them together (the record is Ending meanwhile, nothing in flight).
        struct Placed {
            quint32 offset = 0;
            QByteArray text;
        };
        std::optional<Placed> placed;
        QString outcome; // what the log line will say of the answer
    };
    using Key = std::tuple<quint32, quint32, quint16>;
    static Key keyOf(const Statement &s) { return {s.source.toIPv4Address(), s.handle, s.request}; }

    Record *liveRecord(quint64 id);
    void pump(quint64 id, Record &r, qint64 nowMs);
    void act(Action::Type type, quint64 id);
    void send(quint64 id, Record &r, quint8 kind, QByteArray payload, quint32 page = 0, bool last = false);
    void end(quint64 id, Record &r, const QString &outcome, qint64 nowMs);
    // Sends the error text waiting with its place: with the place when the machine takes it.
    void sendPlaced(quint64 id, Record &r, bool withPlace);
    void forget(qint64 nowMs);
    // The live records' ids, copied: what is done to one may end it.
    std::vector<quint64> liveIds() const;

    Limits m_limits;
    std::map<quint64, Record> m_records;
    std::map<Key, quint64> m_byKey; // numbered records, live or lingering
    // The records not ended, and the ended ones in the order they ended: each event looks at
    // the live ones only, and forgetting takes the oldest ended first, so the thousands that
    // linger under load cost nothing per datagram.
    std::set<quint64> m_live;
    std::deque<std::pair<qint64, quint64>> m_ended; // (when it ended, id)
    // Machines (IPv4) that did not say within PlaceWaitMs whether they take an error's place:
    // until when their errors go without it.
    std::map<quint32, qint64> m_placeless;
    bool placeless(const QHostAddress &machine, qint64 nowMs);
    void rememberPlaceless(const QHostAddress &machine, qint64 nowMs);
    std::vector<Action> m_actions;
    quint64 m_nextId = 1;
};

} // namespace remotesql
