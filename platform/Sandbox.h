// What a worker process gives up before it runs a statement from the network, so that a
// statement that takes it over (through a bug in the database library) holds as little as the
// kernel lets us take away:
//  - no new privileges (PR_SET_NO_NEW_PRIVS): no set-user-id program, no file capability;
//  - resource limits: address space (RLIMIT_AS: its memory, whatever the statement), CPU time
//    (RLIMIT_CPU: set per statement, so even a statement no interrupt reaches ends), no core
//    files (RLIMIT_CORE: no copy of the database's pages on disk);
//  - a seccomp filter that refuses (EPERM) starting programs (execve, execveat), new processes
//    (fork, vfork, clone without CLONE_THREAD; clone3 answers ENOSYS so threads fall back to
//    clone), tracing and reading other processes (ptrace, process_vm_readv/writev), signals to
//    other processes (kill), namespaces and mounts (unshare, setns, mount, umount2,
//    pivot_root, chroot), privilege changes (set*uid, set*gid, setgroups, capset), kernel
//    keyrings, BPF, perf events, userfaultfd, io_uring, module loading, reboot, kexec, swap,
//    clock changes, personality, links and device nodes (link, linkat, symlink, symlinkat,
//    mknod, mknodat), handles to files by number (open_by_handle_at) and, unless the worker
//    needs the network for its database, new sockets (socket, socketpair, connect, bind,
//    listen, accept, accept4).
// A worker's parent death ends it (PR_SET_PDEATHSIG).
#pragma once

#include "Result.h"

#include <QtGlobal>

namespace remotesql {

struct SandboxLimits {
    qint64 addressSpaceBytes = 0; // 0: unlimited
    // Total CPU seconds a worker may ever use: a hard ceiling above the per-statement limit.
    int cpuSecondsCeiling = 0;    // 0: unlimited
    // A worker whose database is a server keeps sockets (a cancel request opens a connection).
    bool network = false;
};

// Ends this process when its parent ends. Called first thing in a worker.
Status dieWithParent();
Status enterSandbox(const SandboxLimits &limits);
// The CPU time the next statement may use, from now (RLIMIT_CPU's soft limit; SIGXCPU ends the
// worker beyond it).
Status limitCpuFromNow(int seconds);
// This process's address space now, in bytes (for a limit relative to it).
qint64 addressSpaceNow();

} // namespace remotesql
