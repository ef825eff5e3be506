// What a worker process gives up before it runs a statement from the network, so that a
// statement that takes it over (through a bug in the database library) holds as little as the
// kernel lets us take away:
//  - no new privileges (PR_SET_NO_NEW_PRIVS) and no capabilities (a worker of root drops them
//    all): no set-user-id program, no file capability, no limit raised past its hard value;
//  - resource limits: address space (RLIMIT_AS), CPU time (RLIMIT_CPU: a hard ceiling for its
//    whole life; the serving process sets the soft limit from outside before each statement,
//    and the worker itself can set no limit at all), open files (RLIMIT_NOFILE), no new
//    processes or threads (RLIMIT_NPROC 0, which holds for any user but root; the filter
//    below holds for root too), no core files, and for a server's worker no file written;
//  - a seccomp filter that lists what a database worker calls and refuses everything else
//    (EPERM): files through descriptors and paths (which Landlock narrows), memory, time,
//    futexes, its own signals; ioctl only to ask whether a descriptor is a terminal (TCGETS)
//    or how much it holds (FIONREAD); fcntl without F_SETOWN or F_SETSIG; limits read, never
//    set; signals (kill, tgkill, tkill, rt_sigqueueinfo) to itself only; no pidfd, no
//    prlimit64 or setpriority on another process, no new process or thread (clone fails with
//    EAGAIN, clone3 is "not implemented"), no execve. An SQLite worker has no socket call but
//    sending and receiving on the descriptors it was given; a server's worker may open stream
//    sockets of its server connection's family (a cancel request opens one). Calls of another
//    architecture (x32 included) match nothing listed and are refused.
//  - where the kernel offers Landlock: files may be read only beneath the system's folders
//    (/usr, /lib, /lib64, /etc, /dev/null, /dev/urandom); written only as listed: the
//    database file and its journal, write-ahead log and shared-memory files (none when served
//    read-only), and the worker's private temporary folder, the only place where it may create
//    and remove files. With Landlock 4 and later a server's worker may connect over TCP only to
//    its server's port, and an SQLite worker nowhere; with 6 and later no signal leaves the
//    worker and no abstract Unix socket outside it is reached.
// A worker's parent death ends it (PR_SET_PDEATHSIG).
#pragma once

#include "Result.h"

#include <QString>
#include <QStringList>

namespace remotesql {

struct SandboxLimits {
    enum class Engine {
        Sqlite, // a file: no sockets of its own
        Server, // a database server: a cancel request opens a connection to it
    };
    Engine engine = Engine::Sqlite;
    qint64 addressSpaceBytes = 0; // 0: unlimited
    // Total CPU seconds a worker may ever use: the hard limit.
    int cpuSecondsCeiling = 0;    // 0: unlimited
    // Descriptors it may hold at once.
    int maxOpenFiles = 0;         // 0: unchanged
    // Server: the address family of its connection (AF_INET, AF_INET6 or AF_UNIX) and, for TCP,
    // the server's port.
    int serverFamily = 0;
    int serverPort = 0;
    // Files the worker may read and write, and files it may only read (beyond the system's).
    QStringList writableFiles;
    QStringList readableFiles;
    // Folders beneath which it may create, write, read and remove files.
    QStringList writableDirs;
};

// What confinement this kernel offers (and what a worker that entered it holds).
struct Confinement {
    bool seccomp = false;
    int landlockAbi = 0; // 0: none
    bool landlockNetwork() const { return landlockAbi >= 4; }
    bool landlockSignals() const { return landlockAbi >= 6; }
    // "seccomp allow-list; Landlock ABI 7 (files, TCP ports, signals)"
    QString describe() const;
};
Confinement confinementAvailable();

// Ends this process when its parent ends. Called first thing in a worker.
Status dieWithParent();
Status enterSandbox(const SandboxLimits &limits);
// This process's address space now, in bytes (for a limit relative to it).
qint64 addressSpaceNow();
// Whether enterSandbox() limited the files this process may open (the kernel has Landlock).
bool landlockActive();

// From the serving process, before each statement: the worker `pid` may use `seconds` more of
// CPU time (RLIMIT_CPU's soft limit, below the hard `cpuSecondsCeiling` it set itself; it cannot
// raise either: its filter allows no setrlimit), and may make no file larger than `fileBytes`
// (RLIMIT_FSIZE; < 0: unchanged, as for a server's worker, which may write none).
// `applied` is what was set for this worker before (kept by the caller, one per worker): a
// limit that would not change is not set again, since the worker cannot have moved it; and its
// CPU time is not read while the wall time since the last reading (`nowNs`, monotonic) cannot
// have moved the limit (a worker runs one thread: it cannot create another).
struct WorkerLimitsApplied {
    qint64 pid = -1;
    int seconds = -1;
    qint64 cpuSoftSeconds = -1;
    qint64 cpuUsedNs = -1; // at the last reading
    qint64 readAtNs = -1;
    qint64 fileBytes = -1;
};
Status limitWorker(qint64 pid, int seconds, int cpuSecondsCeiling, qint64 fileBytes, qint64 nowNs,
                   WorkerLimitsApplied *applied);

} // namespace remotesql
