#include "Sandbox.h"

#include <QFile>

#include <linux/capability.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <seccomp.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace remotesql {

namespace {
QString osError(const char *what, int error)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(error)));
}

// ---------------------------------------------------------------------------------------------
// Landlock, through its system calls (the C library has no wrappers). The kernel's structures
// and rights of later versions than the installed headers know are spelt out here; they are
// part of the kernel's stable interface.

struct RulesetAttr {
    quint64 handledAccessFs = 0;
    quint64 handledAccessNet = 0; // version 4
    quint64 scoped = 0;           // version 6
};
struct NetPortAttr {
    quint64 allowedAccess = 0;
    quint64 port = 0;
};
constexpr quint64 FsTruncate = 1ULL << 14; // version 3
constexpr quint64 FsIoctlDev = 1ULL << 15; // version 5
constexpr quint64 NetBindTcp = 1ULL << 0;
constexpr quint64 NetConnectTcp = 1ULL << 1;
constexpr quint64 ScopeAbstractUnixSocket = 1ULL << 0;
constexpr quint64 ScopeSignal = 1ULL << 1;
constexpr int RuleNetPort = 2;

int landlockAbi()
{
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi > 0 ? int(abi) : 0;
}

// The file-system rights this kernel's Landlock knows.
quint64 landlockFsRights(int abi)
{
    quint64 rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1; // every right of the first version
    if (abi >= 2)
        rights |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3)
        rights |= FsTruncate;
    if (abi >= 5)
        rights |= FsIoctlDev;
    return rights;
}

constexpr quint64 FileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE
        | LANDLOCK_ACCESS_FS_READ_FILE | FsTruncate | FsIoctlDev;

// Allows `rights` beneath `path` (only the rights for files when it is a file). A path that
// does not exist is left out; a file is taken as it is, never through a symbolic link (one put
// in a journal's place must not hand out the file it points to).
Status allowBeneath(int ruleset, const QString &path, quint64 rights, bool file = false)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_PATH | O_CLOEXEC | (file ? O_NOFOLLOW : 0));
    if (fd < 0)
        return success();
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || (file && !S_ISREG(st.st_mode))) {
        ::close(fd);
        return success();
    }
    if (!S_ISDIR(st.st_mode))
        rights &= FileRights;
    landlock_path_beneath_attr rule = {};
    rule.allowed_access = rights;
    rule.parent_fd = fd;
    const long rc = ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
    const int error = errno;
    ::close(fd);
    if (rc != 0)
        return Status::failure(osError("landlock_add_rule", error));
    return success();
}

bool landlocked = false;

// Limits the files, ports and signals of this process (see Sandbox.h); nothing when the kernel
// has no Landlock.
Status restrictWithLandlock(const SandboxLimits &limits)
{
    const int abi = landlockAbi();
    if (abi < 1)
        return success();
    const quint64 handled = landlockFsRights(abi);
    RulesetAttr attr;
    attr.handledAccessFs = handled;
    if (abi >= 4)
        attr.handledAccessNet = NetBindTcp | NetConnectTcp;
    if (abi >= 6)
        attr.scoped = ScopeAbstractUnixSocket | ScopeSignal;
    // The size the kernel of that version knows (a larger one with zeros is accepted too).
    const size_t size = abi >= 6 ? sizeof(RulesetAttr) : abi >= 4 ? 2 * sizeof(quint64) : sizeof(quint64);
    const int ruleset = int(::syscall(SYS_landlock_create_ruleset, &attr, size, 0));
    if (ruleset < 0)
        return Status::failure(osError("landlock_create_ruleset", errno));
    const quint64 read = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
    const quint64 readWrite = (LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE | FsTruncate) & handled;
    const quint64 folder = (read | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_FILE
                            | LANDLOCK_ACCESS_FS_MAKE_REG | FsTruncate)
            & handled;
    Status s = success();
    for (const char *dir : {"/usr", "/lib", "/lib64", "/etc", "/dev/urandom"}) {
        if (s)
            s = allowBeneath(ruleset, QString::fromLatin1(dir), read);
    }
    if (s)
        s = allowBeneath(ruleset, QStringLiteral("/dev/null"), read | LANDLOCK_ACCESS_FS_WRITE_FILE);
    for (const QString &file : limits.readableFiles) {
        if (s && !file.isEmpty())
            s = allowBeneath(ruleset, file, LANDLOCK_ACCESS_FS_READ_FILE, true);
    }
    for (const QString &file : limits.writableFiles) {
        if (s && !file.isEmpty())
            s = allowBeneath(ruleset, file, readWrite, true);
    }
    for (const QString &dir : limits.writableDirs) {
        if (s && !dir.isEmpty())
            s = allowBeneath(ruleset, dir, folder);
    }
    if (s && abi >= 4 && limits.engine == SandboxLimits::Engine::Server && limits.serverPort > 0
        && (limits.serverFamily == AF_INET || limits.serverFamily == AF_INET6)) {
        NetPortAttr port;
        port.allowedAccess = NetConnectTcp;
        port.port = quint64(limits.serverPort);
        if (::syscall(SYS_landlock_add_rule, ruleset, RuleNetPort, &port, 0) != 0)
            s = Status::failure(osError("landlock_add_rule (port)", errno));
    }
    if (s && ::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0)
        s = Status::failure(osError("landlock_restrict_self", errno));
    ::close(ruleset);
    if (s)
        landlocked = true;
    return s;
}

// ---------------------------------------------------------------------------------------------
// The system call filter.

// Owns a libseccomp context.
class SeccompFilter
{
public:
    // Whatever is not listed fails with EPERM.
    SeccompFilter() : m_ctx(seccomp_init(SCMP_ACT_ERRNO(EPERM))) { }
    ~SeccompFilter()
    {
        if (m_ctx)
            seccomp_release(m_ctx);
    }
    SeccompFilter(const SeccompFilter &) = delete;
    SeccompFilter &operator=(const SeccompFilter &) = delete;
    scmp_filter_ctx get() const { return m_ctx; }

    // Allows (or answers with `action`) a call by name, when the conditions hold; a name this
    // architecture does not have is left out.
    template <typename... Conditions>
    Status add(const char *name, uint32_t action, Conditions... conditions)
    {
        if (!m_status)
            return m_status;
        const int nr = seccomp_syscall_resolve_name(name);
        if (nr == __NR_SCMP_ERROR)
            return success();
        if (const int rc = seccomp_rule_add(m_ctx, action, nr, sizeof...(Conditions), conditions...); rc != 0)
            m_status = Status::failure(osError(name, -rc));
        return m_status;
    }
    Status status() const { return m_status; }

private:
    scmp_filter_ctx m_ctx;
    Status m_status = success();
};

// What every worker calls once confined: its descriptors, files (Landlock decides which),
// memory, time, waiting, its own signals, its end.
const char *const Allowed[] = {
        // descriptors and files
        "read", "write", "readv", "writev", "pread64", "pwrite64", "preadv", "pwritev", "preadv2",
        "pwritev2", "lseek", "close", "dup", "dup2", "dup3", "fstat", "stat", "lstat", "newfstatat", "statx",
        "fstatfs", "statfs", "open", "openat", "unlink", "unlinkat", "access", "faccessat",
        "faccessat2", "getcwd", "readlink", "readlinkat", "fsync", "fdatasync", "ftruncate",
        "fallocate", "getdents64", "umask", "flock",
        // waiting on descriptors
        "poll", "ppoll", "select", "pselect6",
        // memory
        "brk", "mmap", "munmap", "mremap", "mprotect", "madvise", "mincore", "msync",
        // time, waiting, randomness
        "clock_gettime", "clock_getres", "gettimeofday", "time", "nanosleep", "clock_nanosleep",
        "futex", "sched_yield", "getrandom", "restart_syscall",
        // who it is
        "getpid", "gettid", "getppid", "getuid", "geteuid", "getgid", "getegid", "getresuid",
        "getresgid", "getgroups", "uname", "getrusage", "getrlimit", "sched_getaffinity",
        "sysinfo", "times",
        // its own signals
        "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "rt_sigpending", "rt_sigtimedwait",
        "rt_sigsuspend", "sigaltstack",
        // the end
        "exit", "exit_group",
        // pipes of its own (the sanitizers test memory through one before they print it)
        "pipe", "pipe2",
        // sending and receiving on the descriptors it holds (its socket to the serving process)
        "sendto", "recvfrom", "shutdown",
};
// What a server's worker also calls: a cancel request opens a connection of its own.
const char *const ServerAllowed[] = {"connect", "getsockopt", "setsockopt", "getsockname", "getpeername", "sendmsg",
                                     "recvmsg"};

Status buildFilter(SeccompFilter &f, const SandboxLimits &limits)
{
    const scmp_datum_t self = scmp_datum_t(::getpid());
    for (const char *name : Allowed)
        f.add(name, SCMP_ACT_ALLOW);
    // Its own signals only (abort() raises one); none to another process, no pidfd.
    f.add("kill", SCMP_ACT_ALLOW, SCMP_A0(SCMP_CMP_EQ, self));
    f.add("tgkill", SCMP_ACT_ALLOW, SCMP_A0(SCMP_CMP_EQ, self));
    f.add("tkill", SCMP_ACT_ALLOW, SCMP_A0(SCMP_CMP_EQ, self));
    f.add("rt_sigqueueinfo", SCMP_ACT_ALLOW, SCMP_A0(SCMP_CMP_EQ, self));
    f.add("rt_tgsigqueueinfo", SCMP_ACT_ALLOW, SCMP_A0(SCMP_CMP_EQ, self));
    // Limits are read, never set, and only its own.
    f.add("prlimit64", SCMP_ACT_ALLOW, SCMP_A0(SCMP_CMP_EQ, 0), SCMP_A2(SCMP_CMP_EQ, 0));
    // Whether a descriptor is a terminal, and how much it holds: nothing a terminal would type.
    f.add("ioctl", SCMP_ACT_ALLOW, SCMP_A1(SCMP_CMP_EQ, TCGETS));
    f.add("ioctl", SCMP_ACT_ALLOW, SCMP_A1(SCMP_CMP_EQ, FIONREAD));
    // Descriptor flags and record locks (SQLite's); never an owner for signals (F_SETOWN,
    // F_SETSIG: a signal on input to any process).
    for (const int command : {F_GETFD, F_SETFD, F_GETFL, F_SETFL, F_GETLK, F_SETLK, F_SETLKW, F_OFD_GETLK,
                              F_OFD_SETLK, F_OFD_SETLKW, F_DUPFD, F_DUPFD_CLOEXEC})
        f.add("fcntl", SCMP_ACT_ALLOW, SCMP_A1(SCMP_CMP_EQ, scmp_datum_t(command)));
    // prctl only to read its own name and state (the sanitizers ask).
    for (const int option : {PR_GET_NAME, PR_GET_DUMPABLE, PR_GET_NO_NEW_PRIVS, PR_GET_SECCOMP})
        f.add("prctl", SCMP_ACT_ALLOW, SCMP_A0(SCMP_CMP_EQ, scmp_datum_t(option)));
    // No thread or process: the same answer as a process limit (clone3 passes its flags in
    // memory, which a filter cannot read: "not implemented", and the C library falls back to
    // clone).
    f.add("clone", SCMP_ACT_ERRNO(EAGAIN));
    f.add("clone3", SCMP_ACT_ERRNO(ENOSYS));
    if (limits.engine == SandboxLimits::Engine::Server) {
        for (const char *name : ServerAllowed)
            f.add(name, SCMP_ACT_ALLOW);
        // Stream sockets of the connection's family only.
        const int family = limits.serverFamily > 0 ? limits.serverFamily : AF_INET;
        f.add("socket", SCMP_ACT_ALLOW, SCMP_A0(SCMP_CMP_EQ, scmp_datum_t(family)),
              SCMP_A1(SCMP_CMP_MASKED_EQ, 0xf, SOCK_STREAM));
    }
    return f.status();
}

// Gives up every capability (a worker of root has them all): bounding set, ambient,
// effective, permitted and inheritable.
Status dropCapabilities()
{
    // The bounding set, up to the last capability this kernel knows (without CAP_SETPCAP one
    // stays there, but nothing can grant it any more).
    for (int cap = 0;; ++cap) {
        const int held = ::prctl(PR_CAPBSET_READ, cap);
        if (held < 0)
            break;
        if (held == 1)
            ::prctl(PR_CAPBSET_DROP, cap);
    }
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &header, data) != 0)
        return Status::failure(osError("capset", errno));
    return success();
}

Status setLimit(int resource, rlim_t soft, rlim_t hard, const char *name)
{
    const rlimit limit{soft, hard};
    if (::setrlimit(resource, &limit) != 0)
        return Status::failure(osError(name, errno));
    return success();
}
} // namespace

QString Confinement::describe() const
{
    QString text = seccomp ? QStringLiteral("seccomp allow-list") : QStringLiteral("no seccomp");
    if (landlockAbi == 0)
        return text + QStringLiteral("; no Landlock (the kernel has none: a worker may open whatever its user may)");
    QStringList what{QStringLiteral("files")};
    if (landlockNetwork())
        what << QStringLiteral("TCP ports");
    if (landlockSignals())
        what << QStringLiteral("signals");
    return text + QStringLiteral("; Landlock ABI %1 (%2)").arg(landlockAbi).arg(what.join(QStringLiteral(", ")));
}

Confinement confinementAvailable()
{
    Confinement c;
    // A kernel with filters answers which mode this process is in; one without, EINVAL.
    const quint32 action = SECCOMP_RET_ERRNO;
    c.seccomp = ::prctl(PR_GET_SECCOMP) >= 0
            && ::syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
    c.landlockAbi = landlockAbi();
    return c;
}

bool landlockActive()
{
    return landlocked;
}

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

Status limitWorker(qint64 pid, int seconds, int cpuSecondsCeiling, qint64 fileBytes, qint64 nowNs,
                   WorkerLimitsApplied *applied)
{
    if (applied->pid != pid)
        *applied = WorkerLimitsApplied{pid};
    // The hard limits stay as they are (the worker's own ceiling, no file limit): only the
    // soft ones move, both ways, with one call each.
    const rlim_t ceiling = cpuSecondsCeiling > 0 ? rlim_t(cpuSecondsCeiling) : RLIM_INFINITY;
    const auto softFor = [&](qint64 usedNs) {
        return qint64(std::min<rlim_t>(rlim_t(usedNs / 1000000000) + 1 + rlim_t(std::max(1, seconds)), ceiling));
    };
    const bool unchanged = applied->seconds == seconds && applied->cpuSoftSeconds >= 0 && nowNs >= applied->readAtNs
            && softFor(applied->cpuUsedNs + (nowNs - applied->readAtNs)) == applied->cpuSoftSeconds;
    if (!unchanged) {
        // The process's CPU clock, named as the C library names it (clock_getcpuclockid asks
        // the kernel first whether the process exists; reading the clock tells that too).
        const clockid_t clock = clockid_t((~clockid_t(pid)) << 3) | 2;
        timespec used = {};
        if (::clock_gettime(clock, &used) != 0)
            return Status::failure(osError("the worker's CPU time", errno));
        const qint64 usedNs = qint64(used.tv_sec) * 1000000000 + used.tv_nsec;
        const rlimit cpu{rlim_t(softFor(usedNs)), ceiling};
        if (qint64(cpu.rlim_cur) != applied->cpuSoftSeconds) {
            applied->cpuSoftSeconds = -1;
            if (::prlimit(pid_t(pid), RLIMIT_CPU, &cpu, nullptr) != 0)
                return Status::failure(osError("the worker's CPU limit", errno));
        }
        *applied = WorkerLimitsApplied{pid, seconds, qint64(cpu.rlim_cur), usedNs, nowNs, applied->fileBytes};
    }
    if (fileBytes >= 0 && fileBytes != applied->fileBytes) {
        applied->fileBytes = -1;
        const rlimit size{rlim_t(fileBytes), RLIM_INFINITY};
        if (::prlimit(pid_t(pid), RLIMIT_FSIZE, &size, nullptr) != 0)
            return Status::failure(osError("the worker's file size limit", errno));
        applied->fileBytes = fileBytes;
    }
    return success();
}

Status enterSandbox(const SandboxLimits &limits)
{
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return Status::failure(osError("PR_SET_NO_NEW_PRIVS", errno));
    Status s = setLimit(RLIMIT_CORE, 0, 0, "RLIMIT_CORE");
    if (s && limits.addressSpaceBytes > 0)
        s = setLimit(RLIMIT_AS, rlim_t(limits.addressSpaceBytes), rlim_t(limits.addressSpaceBytes), "RLIMIT_AS");
    if (s && limits.cpuSecondsCeiling > 0)
        s = setLimit(RLIMIT_CPU, rlim_t(limits.cpuSecondsCeiling), rlim_t(limits.cpuSecondsCeiling), "RLIMIT_CPU");
    if (s && limits.maxOpenFiles > 0)
        s = setLimit(RLIMIT_NOFILE, rlim_t(limits.maxOpenFiles), rlim_t(limits.maxOpenFiles), "RLIMIT_NOFILE");
    if (s)
        s = setLimit(RLIMIT_NPROC, 0, 0, "RLIMIT_NPROC");
    // A server's worker writes no file; an SQLite worker's file size is set by the serving
    // process for each statement (its database may grow).
    if (s && limits.engine == SandboxLimits::Engine::Server)
        s = setLimit(RLIMIT_FSIZE, 0, 0, "RLIMIT_FSIZE");
    if (s) {
        // A file over the size limit is a failed write, not a signal that ends the worker.
        ::signal(SIGXFSZ, SIG_IGN);
        s = dropCapabilities();
    }
    // Files first, then calls.
    if (s)
        s = restrictWithLandlock(limits);
    if (!s)
        return s;

    // Without filters in the kernel, only where serve was told to go on unconfined.
    if (!confinementAvailable().seccomp && qEnvironmentVariableIsSet("REMOTESQL_UNCONFINED"))
        return success();
    SeccompFilter filter;
    if (!filter.get())
        return Status::failure(QStringLiteral("seccomp: no filter"));
    if (Status f = buildFilter(filter, limits); !f)
        return f;
    // A tree of the listed calls rather than a list: every call of the worker passes it.
    seccomp_attr_set(filter.get(), SCMP_FLTATR_CTL_OPTIMIZE, 2);
    if (const int rc = seccomp_load(filter.get()); rc != 0)
        return Status::failure(osError("seccomp_load", -rc));
    return success();
}

} // namespace remotesql
