// Standard output written by a thread of its own, so that a reader that takes its time (a pipe
// into `sleep`, a terminal on hold) never holds up the event loop: a process that holds the
// channel's port relays the answers of its machine's other processes from that loop, and keeps
// doing so while its own output waits.
//
// Text is queued at once; the thread writes it in order. What can be written at once without
// any wait is written by push() itself, saving the thread two wake-ups per result: with nothing
// queued ahead of it, a pipe or socket that takes it all now (a write that would wait instead
// gives the rest to the thread), or a small write to a regular file (no reader to wait for).
// A terminal always goes through the thread: one on hold blocks its writer. Past HighWaterBytes the queue is
// congested (the producer holds its pages back); below LowWaterBytes again `relieved` runs on
// the thread that made the queue. The first write that fails is kept (EPIPE: the reader went
// away) and everything after it is dropped.
#pragma once

#include <QByteArray>
#include <QObject>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace remotesql::cli {

class OutputQueue
{
public:
    static constexpr qsizetype HighWaterBytes = 8 * 1024 * 1024;
    static constexpr qsizetype LowWaterBytes = 2 * 1024 * 1024;
    // The most push() writes to a regular file itself; more goes to the thread, so that a slow
    // disk holds the event loop up for a short write at the most.
    static constexpr qsizetype DirectFileBytes = 64 * 1024;

    explicit OutputQueue(int fd);
    // Waits for what is queued unless the queue was abandoned (see abandon()).
    ~OutputQueue();
    OutputQueue(const OutputQueue &) = delete;
    OutputQueue &operator=(const OutputQueue &) = delete;

    void push(QByteArray bytes);
    // Bytes queued and not yet written.
    qsizetype pending() const;
    bool congested() const { return pending() > HighWaterBytes; }
    // 0, or the errno of the first write that failed.
    int error() const;
    // Runs on the queue's own thread each time the queue falls below LowWaterBytes after it was
    // congested, and when everything is written (or a write failed).
    void setRelieved(std::function<void()> relieved) { m_relieved = std::move(relieved); }

    // Waits, with the event loop running, until everything queued is written or a write failed,
    // or until stop() holds (checked whenever the queue moves, and when `wake()` is called).
    // Returns error().
    int drain(const std::function<bool()> &stop = {});
    // Ends a drain() that waits, so that it checks its stop condition again.
    void wake();
    // Drops what is queued; the destructor then does not wait for a write that may never end.
    void abandon();
    // Writes to `fd` from now on (a pager's pipe, and standard output again once it is closed),
    // starting afresh: a failed write of the descriptor before is forgotten. Only once drained
    // (nothing queued, no write under way): false, and nothing changes, otherwise. The caller
    // keeps `fd` open until the queue is drained again or has moved on.
    bool setFd(int fd);

private:
    // What the writing thread shares: kept alive by it when an abandoned queue goes first.
    struct Shared {
        mutable std::mutex mutex;
        std::condition_variable wakeWriter;
        std::deque<QByteArray> queue;
        qsizetype pending = 0;
        bool writing = false;
        bool congested = false;
        bool stop = false;
        bool abandoned = false;
        int error = 0;
        int fd = -1;
        std::function<void()> notify; // null once the queue is gone
    };
    static void run(const std::shared_ptr<Shared> &shared);
    // Writes what it can of `bytes` to `fd` without waiting; returns how much, or -errno when
    // the write failed for good. 0 when it cannot be done without a wait (the thread's turn).
    static qsizetype writeNow(int fd, const QByteArray &bytes);
    bool drained() const;

    std::shared_ptr<Shared> m_shared;
    std::function<void()> m_relieved;
    std::function<void()> m_drainWake;
    QObject m_context; // lives on the maker's thread: notifications are queued to it
    std::thread m_thread;
};

// Runs `job` on a thread of its own while this thread's event loop runs, and returns what it
// returned: for what blocks by nature (a pager that a person reads at leisure).
int runWhileServing(const std::function<int()> &job);

} // namespace remotesql::cli
