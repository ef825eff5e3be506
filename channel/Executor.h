// Runs statements off the thread that answers the network.
//
// A small pool of workers takes statements and hands every answer back on the executor's thread
// (from its event loop, never inside a call to the executor): a data packet for a statement that
// produced a result set, a message text otherwise or when anything failed. Each worker is a
// worker process of its own (remotesql-worker: one confined database connection, clean for every
// request, see ServingSession and Sandbox), driven from the executor's thread (ProcessWorker.h),
// so a statement that crashes its worker, overruns its time inside one function call or its
// memory ends that process only: it is killed and replaced, and its requester told so. Without
// the worker program, threads of this process run the statements themselves, on sessions that
// the database layer provides (StatementExecution.h): a program that does not link it (a
// requester) refuses statements when it has no worker program either.
//
// Fair to every source address, and never refusing while there is room: one source runs at most
// MaxWorkersPerSource statements at a time, so the other workers stay free for other machines;
// up to MaxQueued statements wait, from one source or many. Waiting sources take turns (round
// robin), and a statement whose source had nothing running or waiting when it came goes first.
// When the queue is full, the newest waiting statement of the source that holds the most is
// refused (the busy text) in favour of the newcomer, unless the newcomer's source is that one
// or nearly as heavy: then the newcomer is refused. A statement whose source had nothing else
// that finds every worker busy has one statement stopped for it: the longest-running one of the
// heaviest source holding more than one, once it has run MinRunBeforePreemptMs; its requester
// is told the server was busy (preemptedText). So a machine with one statement starts it within
// about a second even while many others keep slow ones going (the fairness counts addresses:
// many addresses with one statement each look like as many machines). A statement whose
// requester stopped waiting before a worker got to it is dropped without running.
//
// A batch still running when its requester stops waiting (the request's deadline) is stopped
// and rolled back: a requester that gave up, or was killed before it could cancel, has told
// its user the outcome is not known, and must not find it committed later.
//
// A statement that runs longer than the statement time-out is interrupted (SQLite interrupt,
// PostgreSQL cancel request; a worker process that does not end it within InterruptGraceMs is
// killed) and answered with the cancel text; cancel() ends one the requester no longer wants,
// without any answer. Destroying the executor interrupts every running statement and waits at
// most StopWaitMs for the workers: without worker processes, one stuck where no interrupt
// reaches (inside a single SQL function call) is left behind, see workersLeftBehind().
#pragma once

#include "RemoteSQLHeader.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QTimer;

namespace remotesql {

class InThreadSession;
class ProcessWorker;
struct ExecutorPool;
struct PoolWorker;

// Hands one page of a result on and waits until the next may be read; false: stop reading.
using PageSink = std::function<bool(QByteArray packet)>;

class Executor : public QObject
{
    Q_OBJECT
public:
    struct Answer {
        quint8 kind = rkTextResult; // rkTextResult or rkDataResult
        QByteArray payload;
        QString outcome; // for the log: "1200 rows", "7 rows changed", or the error's first line
        // Pages went before this answer: it is the last page (a data packet), or the text that
        // says why the result ended early.
        bool paged = false;
        // A text that is the database's refusal of the statement: where it found the error (the
        // statement's bytes before the place), when it said.
        std::optional<quint32> errorOffset = std::nullopt;
    };
    using Done = std::function<void(Answer)>;
    // One page of a result sent in pages, on the executor's thread.
    using Page = std::function<void(QByteArray packet)>;

    // One statement and who asked for it.
    struct Request {
        QByteArray statement;
        QString aliasName;
        QHostAddress source;  // the requesting machine: the unit of the fair share
        quint32 handle = 0;   // requester id
        quint16 request = 0;  // its request number
        // When the requester stops waiting for the answer; a statement not started by then is
        // never run.
        QDeadlineTimer deadline{QDeadlineTimer::Forever};
        // `statement` is a batch's payload (Batch.h), run in one transaction; never in pages.
        bool batch = false;
        // Set: a result set too large for one packet comes here a page at a time; the next
        // page is read once morePages() is called for the request (stopping happens through
        // cancel(), or the statement time-out, which covers the whole result).
        Page onPage;
    };

    static constexpr int DefaultWorkers = 4;
    // Statements of one source address running at once (with fewer workers: all but one).
    static constexpr int MaxWorkersPerSource = 2;
    // Statements waiting for a worker, in all.
    static constexpr int MaxQueued = 64;
    // How long a statement runs at least before it may be stopped for another source's.
    static constexpr int MinRunBeforePreemptMs = 500;
    // How long a worker process may take to take a statement (or the word to go on with the
    // next page) before it is taken for stuck, killed and replaced.
    static constexpr int WorkerSendMs = 2000;
    // How long destruction waits for the workers to end once their statements are interrupted.
    static constexpr int StopWaitMs = 1000;
    // How long a worker process may take to end an interrupted statement itself before it is
    // killed (and replaced for the next statement).
    static constexpr int InterruptGraceMs = 300;
    // How long a new worker process may take to open its connection and confine itself.
    static constexpr int WorkerStartMs = 30000;

    // statementTimeoutMs <= 0: statements are never interrupted for their time. readOnly: the
    // workers' connections can change nothing (besides an alias's read_only).
    explicit Executor(int workers = DefaultWorkers, int statementTimeoutMs = 0, bool readOnly = false,
                      QObject *parent = nullptr);
    ~Executor() override;

    // Runs the request's statement against its database alias; `done` is called on this
    // object's thread, unless the executor is gone or the request was cancelled by then.
    void run(Request request, Done done);
    // A request of unknown origin (its own source, never dropped for its time).
    void run(const QByteArray &statement, const QString &aliasName, Done done);
    // The requester no longer wants this answer: a waiting statement is dropped, a running one
    // interrupted; its done is never called.
    void cancel(const QHostAddress &source, quint32 handle, quint16 request);
    // The request's last page has been taken: the next may be read.
    void morePages(const QHostAddress &source, quint32 handle, quint16 request);

    // The statements waiting for a worker now (for tests and the log).
    int queued() const;
    // Whether an executor of this process had to leave a worker thread running when it went:
    // the process should then end without running its static destructors.
    static bool workersLeftBehind();

    // The worker program: $REMOTESQL_WORKER when set (empty when it names no program), else
    // remotesql-worker beside this program, else the one of the build tree; empty when there is
    // none (statements then run on threads of this process, unconfined).
    static QString workerProgram();

    // Where the executor's threads get a connection each when there is no worker program:
    // given once, at start, by a program that links the database layer.
    using InThreadSessions = std::function<std::unique_ptr<InThreadSession>(
            const QString &aliasName, bool readOnly, int statementTimeoutMs)>;
    static void provideInThreadSessions(InThreadSessions make);
    static const InThreadSessions &inThreadSessions();

    // Texts of the refusals, as the requester gets them.
    static QString busyText(int waiting, bool fromThisSource);
    static QString preemptedText(qint64 ranMs);
    static QString statementTimeoutText(int ms);
    static QString batchAbandonedText();

private:
    static void workerLoop(std::shared_ptr<ExecutorPool> pool, std::shared_ptr<PoolWorker> worker);
    static bool relayPage(ExecutorPool &pool, PoolWorker &worker, const Page &onPage, QByteArray page);
    void startWorkers();
    // Worker processes: free ones take the next waiting statements.
    void dispatch();
    void checkRunTimes();
    // An answer handed to the event loop: a cancel that comes before it is delivered still
    // stops it (done is never called after cancel()).
    void post(const QHostAddress &source, quint32 handle, quint16 request, Done done, Answer answer);

    const int m_workerCount;
    const int m_statementTimeoutMs;
    std::shared_ptr<ExecutorPool> m_pool;
    std::vector<std::unique_ptr<ProcessWorker>> m_processWorkers; // empty: worker threads
    bool m_dispatching = false;
    bool m_dispatchAgain = false;
    QTimer *m_watch = nullptr;
    struct Posted {
        QHostAddress source;
        quint32 handle = 0;
        quint16 request = 0;
    };
    std::map<quint64, Posted> m_posted; // answers on their way, by number
    quint64 m_nextPosted = 1;
};

// A connection of one of the executor's threads: statements run inside this process,
// unconfined.
class InThreadSession
{
public:
    virtual ~InThreadSession() = default;
    virtual QString aliasName() const = 0;
    // On the session's thread.
    virtual Executor::Answer run(const QByteArray &statement, const PageSink &pages) = 0;
    virtual Executor::Answer runBatch(const QByteArray &payload) = 0;
    // Any thread: ends what runs now, and what starts until clearInterrupt().
    virtual void interrupt() = 0;
    virtual bool interrupted() const = 0;
    virtual void clearInterrupt() = 0;
};

} // namespace remotesql
