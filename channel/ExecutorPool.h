// The executor's shared state: the statements waiting for a worker (one queue per source
// address, taken in turns), the workers' records, and the fair-share decisions made over them
// (which statement goes next, which one makes way for a lighter source). Executor.h says what
// the rules are; the ways a worker runs its statement (a worker process driven from the
// executor's thread, or a thread of this process) only read and mark their own record.
#pragma once

#include "Executor.h"
#include "FileDescriptor.h"

#include <QDeadlineTimer>
#include <QHostAddress>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace remotesql {

// Milliseconds on one clock for every executor of the process (statement start times).
qint64 executorNowMs();
qint64 executorNowNs();

// One worker's record: what it runs now and what was asked of it. Guarded by the pool's mutex.
struct PoolWorker {
    bool busy = false;
    QHostAddress source;
    quint32 handle = 0;
    quint16 request = 0;
    qint64 startedMs = -1; // on executorNowMs(); -1 until its statement is out
    bool timedOut = false;
    bool cancelled = false;
    bool preempted = false; // stopped for another source's statement
    // A batch: when its requester stops waiting. Still running then, it is stopped and rolled
    // back, so that a requester that gave up (or is gone) never leaves it to commit later.
    QDeadlineTimer batchDeadline{QDeadlineTimer::Forever};
    bool requesterGone = false;
    bool interruptAsked = false;
    int credits = 0; // pages taken by the requester's side: as many more may be read
    pid_t pid = -1;  // the worker process while a statement is out

    // Thread mode: the thread, its session (for interrupting it) and what wakes its waits.
    bool ended = false; // the thread has left its loop
    InThreadSession *live = nullptr;
    FileDescriptor wake;
    std::thread thread;
    // Process mode: tells the worker's driver, on the executor's thread, to look at this
    // record again (called with the pool's lock held: it must not take it).
    std::function<void()> poke;

    // Marks the record busy with a statement taken from the queue.
    void take(const Executor::Request &request, bool timedFromNow);
    // Called with the pool's lock held: ends what this worker runs as soon as it can.
    void interrupt();
    // Called with the pool's lock held: something changed that the worker may be waiting for
    // (a page taken, an interrupt).
    void nudge();
    // With the pool's lock held, once the statement is over: the answer its requester gets
    // (why we stopped it, unless it came to its end meanwhile), the record free again. Returns
    // whether anyone still wants the answer.
    bool conclude(Executor::Answer &answer, int statementTimeoutMs, bool executorGoing);
};

struct ExecutorPool {
    struct Job {
        Executor::Request request;
        Executor::Done done;
        quint64 sequence = 0;
        // Its source had nothing running or waiting when it came: while that source has still
        // nothing else, it goes before the round robin, and may have a statement of a heavier
        // source stopped for it.
        bool urgent = false;
    };
    // One source's waiting statements, oldest first.
    struct Source {
        QHostAddress address;
        std::deque<Job> jobs;
    };
    std::mutex mutex; // guards everything below and every worker's record
    std::condition_variable wake;    // worker threads: a job, or the end
    std::condition_variable stopped; // the destructor: a worker thread ended
    std::deque<Source> sources; // round robin: the front source goes next
    size_t queuedCount = 0;
    quint64 nextSequence = 1;
    std::vector<std::shared_ptr<PoolWorker>> workers;
    bool stopping = false;
    QObject *receiver = nullptr; // where answers go; null once the executor is gone
    int share = 1;
    int statementTimeoutMs = 0;
    bool readOnly = false;
    QString workerProgram; // empty: statements run on the worker threads themselves

    int runningFrom(const QHostAddress &source) const;
    Source *find(const QHostAddress &source);
    // Running and waiting statements of a source.
    int loadOf(const QHostAddress &source);
    // The next job a worker may take, dropping on the way those nobody waits for any more.
    std::optional<Job> take();
    bool isUrgent(const Source &source) const;
    // A statement of the source was refused or stopped: what it has waiting is not urgent.
    void notLight(const QHostAddress &source);
    // Removes a waiting job; false when there is none such.
    bool remove(const QHostAddress &source, quint32 handle, quint16 request);
    void clear()
    {
        sources.clear();
        queuedCount = 0;
    }
    // Stops a statement of a heavier source for an urgent job that waits with every worker
    // busy; returns whether one was stopped.
    bool preemptFor(qint64 nowMs);
    // Queues a job; when the queue is full, refuses it or the newest of a heavier source
    // (returned with the text its requester gets).
    struct Refusal {
        Executor::Done done;
        QString text;
        QHostAddress source; // whose request it was
        quint32 handle = 0;
        quint16 request = 0;
    };
    std::optional<Refusal> enqueue(Executor::Request request, Executor::Done done);
};

} // namespace remotesql
