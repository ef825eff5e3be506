// A worker process, seen from the process that started it: a program of ours started with its
// own stream socket on descriptor 3 (WorkerProcess::ChildSocket), through which frames
// (WorkerFrame.h) go both ways. It starts in a session of its own (no controlling terminal),
// with standard input from /dev/null and standard output and error into a pipe whose lines
// the serving process logs (bounded: a worker taken over cannot fill the log), and with a
// private temporary folder (`--temp-dir`), which goes with it. The process is killed and
// reaped, and its folder removed, when the object goes.
//
// Also the worker's side of the same socket: reading and writing whole frames.
#pragma once

#include "FileDescriptor.h"
#include "Result.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>
#include <QStringList>

#include <memory>
#include <sys/types.h>

namespace remotesql {

class WorkerProcess
{
public:
    static constexpr int ChildSocket = 3;

    // What a worker may write to standard error over its whole life, logged; the rest is
    // dropped.
    static constexpr qsizetype MaxLoggedBytes = 64 * 1024;

    // Starts `program` with `args` and `--temp-dir FOLDER`, the environment of this process,
    // and the socket. The folder is made beneath `tempParent` (mode 0700), named after this
    // process (remotesql-worker-PID-XXXXXX); the first start sweeps what a serving process
    // that was killed left there (sweepLeftTempDirs).
    static Result<std::unique_ptr<WorkerProcess>> start(const QString &program, const QStringList &args,
                                                        const QString &tempParent);
    // Removes the workers' folders beneath `tempParent` (and the files in them: a spilled sort
    // may have left 256 MB) whose serving process is gone: a process killed outright could not
    // remove its own. Only this user's folders of that name; returns how many went.
    static int sweepLeftTempDirs(const QString &tempParent);
    ~WorkerProcess();
    WorkerProcess(const WorkerProcess &) = delete;
    WorkerProcess &operator=(const WorkerProcess &) = delete;

    pid_t pid() const { return m_pid; }
    // The worker has sent its first, empty, frame: it is ready for statements.
    bool ready = false;
    // The worker's private temporary folder.
    QString tempDir() const { return m_tempDir; }
    // Sends a whole frame; fails when the worker is gone, or has not taken it all by `deadline`
    // (a worker that stopped reading).
    Status send(QByteArrayView frame, QDeadlineTimer deadline);
    // Removes whatever is left in the private folder (SQLite removes its temporary files as it
    // opens them: anything there is not SQLite's, and may go even while a statement runs).
    void clearTempDir();
    // Readable when something was made in the private folder (-1: no watch; clear the folder
    // after every statement instead).
    int tempWatch() const { return m_tempWatch.get(); }
    // Whether something was made there since the last call (reads what the watch holds).
    bool tempDirTouched();

    enum class Wait {
        Frame,    // *body holds the next frame's body
        Ended,    // the worker closed its socket or sent what no worker sends
        TimedOut, // the deadline passed
    };
    // Waits for the next frame of at most `limit` bytes, blocking (for an executor that is
    // going; the executor's event loop uses takeFrame()). Part of a frame read before a
    // time-out is kept for the next call.
    Wait receive(QDeadlineTimer deadline, qsizetype limit, QByteArray *body);
    // Without waiting, for a caller that watches the socket itself: the descriptors to watch
    // (the error pipe's is -1 once the worker closed it).
    int socket() const { return m_socket.get(); }
    int errorPipe() const { return m_errors.get(); }
    // Logs the whole lines the worker wrote to its standard error so far.
    void readErrors() { drainErrors(false); }
    // Sends as much of `data` as the socket takes now: how many bytes (0: none fits now); fails
    // when the worker is gone.
    Result<qsizetype> sendSome(QByteArrayView data);
    enum class Take {
        Frame,   // *body holds the next frame's body
        Pending, // no whole frame yet: wait until the socket is readable
        Ended,   // the worker closed its socket or sent what no worker sends
    };
    // Whether bytes read from the worker wait beyond the frames taken.
    bool buffered() const { return !m_buffer.isEmpty(); }
    // Takes the next frame of at most `limit` bytes, reading what the socket holds now first
    // when `read` (else only from what was read before).
    Take takeFrame(qsizetype limit, QByteArray *body, bool read);

    // Sends a signal to the worker (no-op once it has been reaped).
    void signal(int sig);
    // Kills the worker if it still runs, waits for its end and says how it ended ("killed by
    // signal 11 (Segmentation fault)", "exited with status 1").
    QString reap();
    // The same without waiting for a worker that still runs, for a thread that serves others
    // meanwhile (a large process takes a while to go): one that ends within `graceMs` (one
    // that closed its socket is on its way out) is reaped and its ending told; any other is
    // killed and reaped later, by reapAbandoned(), its folder with it.
    QString abandon(int graceMs);
    // Reaps the killed workers that have ended since, and removes their folders; waits until
    // `until` for those still going (they were killed: an executor that goes leaves no one to
    // reap them later).
    static void reapAbandoned(QDeadlineTimer until = QDeadlineTimer(0));

private:
    WorkerProcess(pid_t pid, FileDescriptor socket, FileDescriptor errors, QString tempDir, FileDescriptor tempDirFd,
                  FileDescriptor tempWatch)
        : m_pid(pid),
          m_socket(std::move(socket)),
          m_errors(std::move(errors)),
          m_tempDir(std::move(tempDir)),
          m_tempDirFd(std::move(tempDirFd)),
          m_tempWatch(std::move(tempWatch))
    {
    }
    // Reads what the worker wrote to its standard error and logs its whole lines.
    void drainErrors(bool final);

    pid_t m_pid = -1;
    int m_status = -1; // how it ended, once waited for
    FileDescriptor m_socket;
    FileDescriptor m_errors; // the pipe's reading end
    QString m_tempDir;
    FileDescriptor m_tempDirFd; // the folder, open, to clear it
    FileDescriptor m_tempWatch; // readable when something was made in it
    QByteArray m_errorLine;
    qsizetype m_logged = 0;
    QByteArray m_buffer;
    QString m_ended;
};

// The worker's side: frames read from its socket, blocking, as much as is there at a time (a
// statement's frame is one read, not one for its length and one for its body).
class FrameReader
{
public:
    explicit FrameReader(int fd) : m_fd(fd) { }
    // The next frame body of at most `limit` bytes; fails at the end of the stream or on a
    // frame over the limit.
    Result<QByteArray> next(qsizetype limit);

private:
    int m_fd;
    QByteArray m_buffer;
};
Status writeFrame(int fd, QByteArrayView body);

} // namespace remotesql
