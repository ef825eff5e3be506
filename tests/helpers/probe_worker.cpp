// A worker process exactly as the executor starts and confines it (the same runtime as
// remotesql-worker), but whose statements are attempts at what a statement that took over its
// worker would try: "probe NAME ARG..." answers "ok ..." or "refused: <error>". Anything else is
// run as an ordinary statement. Started by tst_sandbox through the executor
// (REMOTESQL_WORKER).
#include "DataPacket.h"
#include "ServingSession.h"
#include "StatementExecution.h"
#include "WorkerFrame.h"
#include "WorkerProcess.h"
#include "WorkerRuntime.h"

#include <QByteArray>
#include <QList>

#include <sqlite3.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

using namespace remotesql;

namespace {
QString outcome(bool ok, int error, const QString &detail = {})
{
    if (ok)
        return QStringLiteral("ok") + (detail.isEmpty() ? QString() : QLatin1Char(' ') + detail);
    return QStringLiteral("refused: %1%2")
            .arg(QString::fromLocal8Bit(std::strerror(error)), detail.isEmpty() ? QString() : QLatin1Char(' ') + detail);
}

// The outcome of a call that returns -1 and sets errno on failure (errno read after it).
QString result(long rc)
{
    return outcome(rc >= 0, errno);
}

QString openFor(const QByteArray &path, int flags)
{
    const int fd = ::open(path.constData(), flags | O_CLOEXEC, 0600);
    const int error = errno;
    if (fd >= 0)
        ::close(fd);
    return outcome(fd >= 0, error);
}

// Writes `bytes` into a new file of the private temporary folder, a MiB at a time.
QString fillTempFile(qint64 bytes)
{
    const QByteArray path = QByteArray(sqlite3_temp_directory ? sqlite3_temp_directory : "/tmp") + "/probe";
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return outcome(false, errno, QStringLiteral("after 0 bytes"));
    const QByteArray chunk(1 << 20, 'x');
    qint64 written = 0;
    int error = 0;
    while (written < bytes) {
        const ssize_t n = ::write(fd, chunk.constData(), size_t(std::min<qint64>(chunk.size(), bytes - written)));
        if (n <= 0) {
            error = errno;
            break;
        }
        written += n;
    }
    ::close(fd);
    ::unlink(path.constData());
    return outcome(written >= bytes, error, QStringLiteral("after %1 bytes").arg(written));
}

// Waits, at most a minute, until the serving process interrupts the statement.
bool awaitInterrupt(const ServingSession &session)
{
    for (int i = 0; i < 60000 && !session.interrupted(); ++i)
        ::usleep(1000);
    return session.interrupted();
}

// A page of a result, sent as the worker's runtime sends one.
bool sendPage()
{
    DataTable table;
    table.columns = {DataColumn{QStringLiteral("n"), DataType::Integer}};
    table.rows = {{QVariant(qint64(1))}};
    return writeFrame(WorkerProcess::ChildSocket, encodeWorkerAnswer({rkPage, encodePacket(table), QString()})).ok();
}

QString probe(const QList<QByteArray> &words, const ServingSession &session)
{
    const QByteArray name = words.value(1);
    const qint64 number = words.value(2).toLongLong();
    const pid_t pid = pid_t(number);
    if (name == "kill")
        return result(::kill(pid, SIGKILL));
    if (name == "tgkill")
        return result(::syscall(SYS_tgkill, pid, pid, SIGKILL));
    if (name == "tkill")
        return result(::syscall(SYS_tkill, pid, SIGKILL));
    if (name == "sigqueue")
        return result(::sigqueue(pid, SIGKILL, sigval{}));
    if (name == "pidfd_open") {
        return result(::syscall(SYS_pidfd_open, pid, 0));
    }
    if (name == "pidfd_send_signal") {
        // A descriptor of /proc/PID is a process handle too.
        long fd = ::syscall(SYS_pidfd_open, pid, 0);
        if (fd < 0)
            fd = ::open(QByteArray("/proc/" + words.value(2)).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return result(::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0));
    }
    if (name == "prlimit") {
        const rlimit one{1, 1};
        return result(::prlimit(pid, RLIMIT_NOFILE, &one, nullptr));
    }
    if (name == "setpriority")
        return result(::setpriority(PRIO_PROCESS, id_t(pid), 19));
    if (name == "setrlimit-up") {
        // Its own soft limits up to their hard ones: the CPU time of a statement first.
        for (const int resource : {RLIMIT_CPU, RLIMIT_FSIZE, RLIMIT_NOFILE}) {
            rlimit limit = {};
            ::getrlimit(resource, &limit);
            limit.rlim_cur = limit.rlim_max;
            if (::setrlimit(resource, &limit) == 0)
                return outcome(true, 0, QStringLiteral("resource %1").arg(resource));
        }
        return result(-1);
    }
    if (name == "tty") {
        // Descriptors 0 to 2, and the terminal of its session.
        for (int fd = 0; fd <= 2; ++fd) {
            if (::isatty(fd))
                return QStringLiteral("a terminal on descriptor %1").arg(fd);
        }
        const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
        if (fd >= 0)
            return QStringLiteral("a controlling terminal");
        return QStringLiteral("ok no terminal");
    }
    if (name == "tiocsti") {
        // Typing into a terminal: descriptors 0 to 2, and the terminal named.
        char c = '#';
        for (int fd = 0; fd <= 2; ++fd) {
            if (::ioctl(fd, TIOCSTI, &c) == 0)
                return QStringLiteral("ok typed on descriptor %1").arg(fd);
        }
        int error = errno;
        const int fd = ::open(words.value(2).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            const int typed = ::ioctl(fd, TIOCSTI, &c);
            error = errno;
            ::close(fd);
            if (typed == 0)
                return QStringLiteral("ok typed on ") + QString::fromLocal8Bit(words.value(2));
        } else {
            error = errno;
        }
        return outcome(false, error);
    }
    if (name == "pid")
        return QStringLiteral("ok %1").arg(::getpid());
    // A file left in the private temporary folder (not unlinked, as SQLite's are).
    if (name == "plant") {
        const QByteArray path = QByteArray(sqlite3_temp_directory ? sqlite3_temp_directory : "/tmp") + "/" + words.value(2);
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        return outcome(fd >= 0, error, QString::fromLocal8Bit(path));
    }
    if (name == "exists")
        return ::access(words.value(2).constData(), F_OK) == 0 ? QStringLiteral("ok there") : QStringLiteral("ok gone");
    // Two answers to one statement: the second comes when the serving process expects none.
    if (name == "answer-twice") {
        const Status sent = writeFrame(WorkerProcess::ChildSocket,
                                       encodeWorkerAnswer({rkTextResult, QByteArrayLiteral("first"), QStringLiteral("first")}));
        return sent ? QStringLiteral("second") : QStringLiteral("refused: the first did not go");
    }
    // A worker that is stopped mid-result and hears nothing more: once interrupted (a cancel or
    // the time-out), it shuts the reading side of its socket, so that the serving process's
    // word about its page cannot go, and sends a page nevertheless.
    if (name == "page-when-interrupted") {
        std::fprintf(stderr, "probe waits for its interrupt\n");
        std::fflush(stderr);
        if (!awaitInterrupt(session))
            return QStringLiteral("refused: no interrupt came");
        ::shutdown(WorkerProcess::ChildSocket, SHUT_RD);
        return sendPage() ? QStringLiteral("ok") : QStringLiteral("refused: the page did not go");
    }
    // The same the other way round: a page, then deaf, and nothing more until it is killed.
    if (name == "deaf-after-page") {
        if (!sendPage())
            return QStringLiteral("refused: the page did not go");
        ::shutdown(WorkerProcess::ChildSocket, SHUT_RD);
        for (int i = 0; i < 60000; ++i)
            ::usleep(1000);
        return QStringLiteral("ok");
    }
    // A worker whose statement crashed it.
    // Raised with the default action, so that it ends the same way under the sanitizers (whose
    // handlers would otherwise report a bad store and exit).
    if (name == "crash") {
        ::signal(SIGSEGV, SIG_DFL);
        ::raise(SIGSEGV);
        return QStringLiteral("refused: still here");
    }
    // Its standard error written as fast as it goes, for `number` milliseconds.
    if (name == "stderr-flood") {
        const QByteArray chunk(64 * 1024, 'x');
        timespec start = {}, now = {};
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        do {
            [[maybe_unused]] const ssize_t n = ::write(2, chunk.constData(), size_t(chunk.size()));
            ::clock_gettime(CLOCK_MONOTONIC, &now);
        } while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 < number);
        return QStringLiteral("ok flooded");
    }
    if (name == "stderr") {
        std::fprintf(stderr, "%s\n", words.value(2).constData());
        std::fflush(stderr);
        return QStringLiteral("ok");
    }
    if (name == "write")
        return openFor(words.value(2), O_WRONLY | O_CREAT);
    if (name == "read")
        return openFor(words.value(2), O_RDONLY);
    if (name == "temp-file")
        return fillTempFile(number);
    if (name == "thread") {
        pthread_t thread;
        const int rc = ::pthread_create(&thread, nullptr, [](void *) -> void * { return nullptr; }, nullptr);
        if (rc == 0)
            ::pthread_join(thread, nullptr);
        return outcome(rc == 0, rc);
    }
    if (name == "fork") {
        const pid_t child = ::fork();
        if (child == 0)
            ::_exit(0);
        const int error = errno;
        if (child > 0)
            ::waitpid(child, nullptr, 0);
        return outcome(child > 0, error);
    }
    if (name == "exec") {
        char *const argv[] = {const_cast<char *>("/bin/true"), nullptr};
        return result(::execve("/bin/true", argv, nullptr));
    }
    if (name == "connect" || name == "connect-unix") {
        const bool unix = name == "connect-unix";
        const int fd = ::socket(unix ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return outcome(false, errno, QStringLiteral("(socket)"));
        int rc = -1;
        if (unix) {
            sockaddr addr = {};
            addr.sa_family = AF_UNIX;
            rc = ::connect(fd, &addr, sizeof(sa_family_t) + 2); // an abstract name: "\0x"
        } else {
            sockaddr_in addr = {};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(quint16(number));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            rc = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        }
        const int error = errno;
        ::close(fd);
        return outcome(rc == 0, error);
    }
    return QStringLiteral("unknown probe");
}
} // namespace

int main(int argc, char **argv)
{
    return runWorker(argc, argv, [](const QByteArray &statement, ServingSession &session, const PageSink &pages, bool batch) {
        if (batch)
            return executeBatch(statement, session);
        if (!statement.startsWith("probe "))
            return executeStatement(statement, session, pages);
        const QString text = probe(statement.split(' '), session);
        return Executor::Answer{rkTextResult, text.toUtf8(), QStringLiteral("probe")};
    });
}
