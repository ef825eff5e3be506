#include "Sandbox.h"

#include <QFile>

#include <seccomp.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace remotesql {

namespace {
QString osError(const char *what, int error)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(error)));
}

// Owns a libseccomp context.
class SeccompFilter
{
public:
    SeccompFilter() : m_ctx(seccomp_init(SCMP_ACT_ALLOW)) { }
    ~SeccompFilter()
    {
        if (m_ctx)
            seccomp_release(m_ctx);
    }
    SeccompFilter(const SeccompFilter &) = delete;
    SeccompFilter &operator=(const SeccompFilter &) = delete;
    scmp_filter_ctx get() const { return m_ctx; }

private:
    scmp_filter_ctx m_ctx;
};

const char *const AlwaysRefused[] = {
        "execve", "execveat", "fork", "vfork", "ptrace", "process_vm_readv", "process_vm_writev",
        "kill", "unshare", "setns", "mount", "umount2", "pivot_root", "chroot", "setuid", "setgid",
        "setreuid", "setregid", "setresuid", "setresgid", "setfsuid", "setfsgid", "setgroups",
        "capset", "keyctl", "add_key", "request_key", "bpf", "perf_event_open", "userfaultfd",
        "io_uring_setup", "io_uring_enter", "io_uring_register", "init_module", "finit_module",
        "delete_module", "reboot", "kexec_load", "kexec_file_load", "swapon", "swapoff", "acct",
        "settimeofday", "clock_settime", "adjtimex", "clock_adjtime", "personality", "link",
        "linkat", "symlink", "symlinkat", "mknod", "mknodat", "open_by_handle_at",
        "name_to_handle_at", "quotactl", "lookup_dcookie", "fanotify_init", "mount_setattr",
        "move_mount", "open_tree", "fsopen", "fsmount", "fsconfig", "fspick",
};
const char *const NetworkRefused[] = {"socket", "socketpair", "connect", "bind", "listen", "accept", "accept4"};

Status refuse(scmp_filter_ctx ctx, const char *name, int error = EPERM)
{
    const int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR)
        return success(); // not on this architecture
    if (const int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(error), nr, 0); rc != 0)
        return Status::failure(osError(name, -rc));
    return success();
}
} // namespace

Status dieWithParent()
{
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        return Status::failure(osError("PR_SET_PDEATHSIG", errno));
    // The parent may have gone before the line above.
    if (::getppid() == 1)
        return Status::failure(QStringLiteral("the serving process is gone"));
    return success();
}

qint64 addressSpaceNow()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmSize:"))
            return line.mid(7).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

Status limitCpuFromNow(int seconds)
{
    rusage usage = {};
    if (::getrusage(RUSAGE_SELF, &usage) != 0)
        return Status::failure(osError("getrusage", errno));
    rlimit limit = {};
    if (::getrlimit(RLIMIT_CPU, &limit) != 0)
        return Status::failure(osError("getrlimit", errno));
    const rlim_t used = rlim_t(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + 1;
    limit.rlim_cur = std::min<rlim_t>(used + rlim_t(std::max(1, seconds)), limit.rlim_max);
    if (::setrlimit(RLIMIT_CPU, &limit) != 0)
        return Status::failure(osError("RLIMIT_CPU", errno));
    return success();
}

Status enterSandbox(const SandboxLimits &limits)
{
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return Status::failure(osError("PR_SET_NO_NEW_PRIVS", errno));
    const rlimit noCore{0, 0};
    if (::setrlimit(RLIMIT_CORE, &noCore) != 0)
        return Status::failure(osError("RLIMIT_CORE", errno));
    if (limits.addressSpaceBytes > 0) {
        const rlimit space{rlim_t(limits.addressSpaceBytes), rlim_t(limits.addressSpaceBytes)};
        if (::setrlimit(RLIMIT_AS, &space) != 0)
            return Status::failure(osError("RLIMIT_AS", errno));
    }
    if (limits.cpuSecondsCeiling > 0) {
        const rlimit cpu{rlim_t(limits.cpuSecondsCeiling), rlim_t(limits.cpuSecondsCeiling)};
        if (::setrlimit(RLIMIT_CPU, &cpu) != 0)
            return Status::failure(osError("RLIMIT_CPU", errno));
    }

    SeccompFilter filter;
    if (!filter.get())
        return Status::failure(QStringLiteral("seccomp: no filter"));
    for (const char *name : AlwaysRefused) {
        if (Status s = refuse(filter.get(), name); !s)
            return s;
    }
    if (!limits.network) {
        for (const char *name : NetworkRefused) {
            if (Status s = refuse(filter.get(), name); !s)
                return s;
        }
    }
    // Threads yes, processes no: clone3 passes its flags in memory, which a filter cannot read,
    // so it is "not implemented" and the C library falls back to clone.
    if (Status s = refuse(filter.get(), "clone3", ENOSYS); !s)
        return s;
    if (const int rc = seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                                        SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0));
        rc != 0)
        return Status::failure(osError("clone", -rc));
    if (const int rc = seccomp_load(filter.get()); rc != 0)
        return Status::failure(osError("seccomp_load", -rc));
    return success();
}

} // namespace remotesql
