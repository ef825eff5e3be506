// A worker process, seen from the process that started it: a program of ours started with its
// own stream socket on descriptor 3 (WorkerProcess::ChildSocket), through which frames
// (WorkerFrame.h) go both ways. The process is killed and reaped when the object goes.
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

    // Starts `program` with `args`, the environment of this process, and the socket.
    static Result<std::unique_ptr<WorkerProcess>> start(const QString &program, const QStringList &args);
    ~WorkerProcess();
    WorkerProcess(const WorkerProcess &) = delete;
    WorkerProcess &operator=(const WorkerProcess &) = delete;

    pid_t pid() const { return m_pid; }
    // Sends a whole frame; fails when the worker is gone.
    Status send(QByteArrayView frame);

    enum class Wait {
        Frame,    // *body holds the next frame's body
        Woken,    // `wakeFd` became readable (it is drained); the frame may still come
        Ended,    // the worker closed its socket or sent what no worker sends
        TimedOut, // the deadline passed
    };
    // Waits for the next frame of at most `limit` bytes. Part of a frame read before a wake or a
    // time-out is kept for the next call.
    Wait receive(int wakeFd, QDeadlineTimer deadline, qsizetype limit, QByteArray *body);
    // Sends a signal to the worker (no-op once it has been reaped).
    void signal(int sig);
    // Kills the worker if it still runs, waits for its end and says how it ended ("killed by
    // signal 11 (Segmentation fault)", "exited with status 1").
    QString reap();

private:
    WorkerProcess(pid_t pid, FileDescriptor socket) : m_pid(pid), m_socket(std::move(socket)) { }

    pid_t m_pid = -1;
    FileDescriptor m_socket;
    QByteArray m_buffer;
    QString m_ended;
};

// The worker's side: the next frame body of at most `limit` bytes, blocking; fails at the end
// of the stream or on a frame over the limit.
Result<QByteArray> readFrame(int fd, qsizetype limit);
Status writeFrame(int fd, QByteArrayView body);

} // namespace remotesql
