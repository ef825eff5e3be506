// One worker process driven from the executor's thread: its socket and its error pipe watched
// by that thread's event loop, frames written and read as the socket allows, each wait bounded
// by a timer. A statement goes from the queue to the process and its answer back without any
// thread in between (what a hop costs is then two wake-ups of two processes).
//
// A statement's way through a worker: the process is started when there is none (or it serves
// another alias) and says when it has opened its connection and confined itself; then the
// statement goes out under the limits set for it from here (its CPU time and file size: the
// worker cannot raise them), and its answer comes back, or its pages one at a time (the next
// is asked for once the requester's side has taken one). Asked to stop, the worker has
// InterruptGraceMs to end the statement itself and stay; stuck where no interrupt reaches, or
// sending what no worker sends, it is killed, and the next statement gets a new one.
#pragma once

#include "ExecutorPool.h"
#include "Sandbox.h"

#include <QSocketNotifier>
#include <QTimer>

#include <memory>

namespace remotesql {

class WorkerProcess;

class ProcessWorker
{
public:
    // Where answers and pages go (the executor posts them to its own thread), and what is told
    // when this worker is free for the next statement.
    struct Hooks {
        std::function<void(const Executor::Request &, Executor::Done, Executor::Answer)> deliver;
        std::function<void(Executor::Page, QByteArray)> page;
        std::function<void()> idle;
    };
    ProcessWorker(std::shared_ptr<ExecutorPool> pool, std::shared_ptr<PoolWorker> record, Hooks hooks);
    ~ProcessWorker();
    ProcessWorker(const ProcessWorker &) = delete;
    ProcessWorker &operator=(const ProcessWorker &) = delete;

    // Runs a job taken from the queue; its record is marked busy already.
    void start(ExecutorPool::Job job);
    // The executor is going: a statement still out is interrupted and waited for until
    // `deadline` (its answer goes nowhere); then the process is ended.
    void stop(QDeadlineTimer deadline);

private:
    enum class Phase {
        Idle,
        Starting,      // the process was started and has not said it is ready
        Running,       // the statement is out
        AwaitingTake,  // a page went to the requester's side; the worker waits for the word
    };

    void begin();
    void onReadable();
    void onFrame(QByteArray body);
    void onPage(QByteArray page);
    // Looks at the record again: an interrupt, or a page taken.
    void react();
    // Both false when the process had to go: the statement is answered then, and this object
    // (its taker may have ended the executor) or its next statement must not be touched.
    [[nodiscard]] bool send(QByteArray frame);
    bool flush();
    void armGrace();
    void finish(Executor::Answer answer);
    // The process ended (or must): it is killed and reaped, and the statement answered with
    // why (`how`, or how it ended).
    void ended(const QString &how);
    enum class Ending {
        Kill,   // killed, reaped later
        Closed, // it closed its socket: reaped if it ends within a moment, else as Kill
        Wait,   // killed and waited for (the executor is going)
    };
    QString dropProcess(Ending ending);
    void watchProcess();

    std::shared_ptr<ExecutorPool> m_pool;
    std::shared_ptr<PoolWorker> m_record;
    Hooks m_hooks;

    std::unique_ptr<WorkerProcess> m_process;
    QString m_alias;        // the one the process serves
    QString m_databaseFile; // its SQLite file, if any
    std::unique_ptr<QSocketNotifier> m_readable;
    std::unique_ptr<QSocketNotifier> m_writable;
    std::unique_ptr<QSocketNotifier> m_errors;
    std::unique_ptr<QSocketNotifier> m_tempWatch;

    // How stale the database's size may be when a statement's file limit is set from it:
    // statements in between may have grown it by less than the bound the limit leaves, so a
    // stale size only makes the next limit tighter, never looser.
    static constexpr int FileSizeRecheckMs = 100;
    qint64 m_fileBytes = -1;
    QDeadlineTimer m_fileBytesAt;
    WorkerLimitsApplied m_limits;

    // Handlers called from the event loop mark it: an answer or a page taken there goes on at
    // once; inside a call to the executor (a statement that fails as it starts), it is posted.
    struct InEvent {
        explicit InEvent(ProcessWorker *w) : worker(w), alive(w->m_alive) { ++worker->m_inEvent; }
        ~InEvent()
        {
            if (!alive.expired())
                --worker->m_inEvent;
        }
        InEvent(const InEvent &) = delete;
        InEvent &operator=(const InEvent &) = delete;
        ProcessWorker *worker;
        std::weak_ptr<int> alive;
    };
    int m_inEvent = 0;
    // Expires with this object: a handler whose answer's taker ended the executor stops there.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);

    Phase m_phase = Phase::Idle;
    ExecutorPool::Job m_job;
    bool m_paged = false;
    bool m_graceArmed = false;
    QByteArray m_out; // what the socket has not taken yet
    qsizetype m_outSent = 0;
    QTimer m_phaseTimer; // start-up, or the grace of an interrupted statement
    QTimer m_sendTimer;  // a frame the worker does not take
    QTimer m_poke;       // react() from the event loop, never inside the caller that asked
};

} // namespace remotesql
