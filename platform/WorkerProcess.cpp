#include "WorkerProcess.h"

#include "WorkerFrame.h"

#include <QFile>
#include <QLoggingCategory>
#include <QRegularExpression>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

// What the database side does: this process's statements and its worker processes.
Q_LOGGING_CATEGORY(lcSql, "remotesql.sql", QtWarningMsg)

namespace remotesql {

namespace {
QString osError(const char *what, int error)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(error)));
}

QString endingText(int status)
{
    if (WIFSIGNALED(status))
        return QStringLiteral("killed by signal %1 (%2)")
                .arg(WTERMSIG(status))
                .arg(QString::fromLocal8Bit(strsignal(WTERMSIG(status))));
    if (WIFEXITED(status))
        return QStringLiteral("exited with status %1").arg(WEXITSTATUS(status));
    return QStringLiteral("ended");
}
} // namespace

Result<std::unique_ptr<WorkerProcess>> WorkerProcess::start(const QString &program, const QStringList &args,
                                                            const QString &tempParent)
{
    using R = Result<std::unique_ptr<WorkerProcess>>;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return R::failure(osError("socketpair", errno));
    FileDescriptor ours(pair[0]), theirs(pair[1]);
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        return R::failure(osError("pipe", errno));
    FileDescriptor errors(pipe[0]), errorsTheirs(pipe[1]);
    // Ours never block: a worker that stops reading or writing must not hold this thread.
    ::fcntl(ours.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(errors.get(), F_SETFL, O_NONBLOCK);

    static std::once_flag swept;
    std::call_once(swept, [&tempParent] { sweepLeftTempDirs(tempParent); });
    QByteArray folder = QFile::encodeName(tempParent + QStringLiteral("/remotesql-worker-%1-XXXXXX").arg(::getpid()));
    if (!::mkdtemp(folder.data()))
        return R::failure(osError("cannot make the worker's temporary folder", errno));
    const QString tempDir = QFile::decodeName(folder);
    FileDescriptor tempDirFd(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Told when anything is made there, so that the folder is read only then. Without a watch
    // (the user's inotify instances used up) it is read after every statement.
    FileDescriptor tempWatch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (tempWatch.valid()
        && ::inotify_add_watch(tempWatch.get(), folder.constData(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0)
        tempWatch.reset();

    const QByteArray path = QFile::encodeName(program);
    QList<QByteArray> argBytes{path};
    for (const QString &a : args)
        argBytes << a.toUtf8();
    argBytes << QByteArrayLiteral("--temp-dir") << folder;
    std::vector<char *> argv;
    for (QByteArray &a : argBytes)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Nothing of this process's terminal: standard input is /dev/null, and what the worker
    // writes goes to the pipe. dup2 onto the descriptors the worker expects clears
    // close-on-exec there; every other descriptor of ours is close-on-exec and stays behind.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errorsTheirs.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, errorsTheirs.get(), 2);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), ChildSocket);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A worker starts with default signal handling and nothing blocked, whatever this thread
    // has, in a session of its own: no controlling terminal to open, no signal from one.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.constData(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        ::rmdir(folder.constData());
        return R::failure(osError("cannot start the worker", rc));
    }
    return std::unique_ptr<WorkerProcess>(
            new WorkerProcess(pid, std::move(ours), std::move(errors), tempDir, std::move(tempDirFd), std::move(tempWatch)));
}

WorkerProcess::~WorkerProcess()
{
    reap();
}

Status WorkerProcess::send(QByteArrayView frame, QDeadlineTimer deadline)
{
    qsizetype sent = 0;
    while (sent < frame.size()) {
        const ssize_t n = ::send(m_socket.get(), frame.data() + sent, size_t(frame.size() - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return Status::failure(osError("the worker took no statement", errno));
        pollfd writable{m_socket.get(), POLLOUT, 0};
        const qint64 remaining = deadline.remainingTime();
        if (remaining == 0)
            return Status::failure(QStringLiteral("it stopped reading"));
        if (::poll(&writable, 1, remaining < 0 ? -1 : int(std::min<qint64>(remaining, 1 << 30))) < 0 && errno != EINTR)
            return Status::failure(osError("poll", errno));
    }
    return success();
}

void WorkerProcess::drainErrors(bool final)
{
    if (!m_errors.valid())
        return;
    constexpr qsizetype MaxLine = 1000;
    const auto log = [this](QByteArrayView line) {
        if (m_logged >= MaxLoggedBytes)
            return;
        m_logged += line.size() + 1;
        if (m_logged >= MaxLoggedBytes)
            qCWarning(lcSql).noquote() << QStringLiteral("remotesql-worker[%1]: (more of its output is not logged)").arg(m_pid);
        else
            qCWarning(lcSql).noquote() << QStringLiteral("remotesql-worker[%1]: %2").arg(m_pid).arg(QString::fromUtf8(line));
    };
    for (;;) {
        char chunk[4096];
        const ssize_t got = ::read(m_errors.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got == 0 || final) {
                if (!m_errorLine.isEmpty())
                    log(m_errorLine);
                m_errorLine.clear();
                if (got == 0)
                    m_errors.reset();
            }
            return;
        }
        for (ssize_t i = 0; i < got; ++i) {
            if (chunk[i] == '\n') {
                log(m_errorLine);
                m_errorLine.clear();
            } else if (m_errorLine.size() < MaxLine) {
                m_errorLine.append(chunk[i]);
            }
        }
    }
}

namespace {
// Removes every file of the folder open as `dir`, reading it from its start (a worker's folder
// holds files only).
void unlinkEntries(int dir)
{
    if (::lseek(dir, 0, SEEK_SET) != 0)
        return;
    alignas(dirent64) char entries[4096];
    for (;;) {
        const ssize_t got = ::getdents64(dir, entries, sizeof entries);
        if (got <= 0)
            return;
        for (ssize_t at = 0; at < got;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(entries + at);
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                ::unlinkat(dir, entry->d_name, 0);
            at += entry->d_reclen;
        }
    }
}

// The folder `name` beneath the folder open as `parent` (or a path when `parent` is AT_FDCWD),
// its files removed.
void emptyFolder(int parent, const char *name)
{
    const FileDescriptor folder(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.valid())
        unlinkEntries(folder.get());
}
} // namespace

int WorkerProcess::sweepLeftTempDirs(const QString &tempParent)
{
    static const QRegularExpression name(QStringLiteral("^remotesql-worker-([0-9]+)-[A-Za-z0-9]{6}$"));
    const QByteArray parentPath = QFile::encodeName(tempParent);
    DIR *parent = ::opendir(parentPath.constData());
    if (!parent)
        return 0;
    int swept = 0;
    while (const dirent *entry = ::readdir(parent)) {
        const QRegularExpressionMatch m = name.match(QString::fromLatin1(entry->d_name));
        if (!m.hasMatch())
            continue;
        bool ok = false;
        const qint64 owner = m.captured(1).toLongLong(&ok);
        // Its serving process still runs (or is another user's): not ours to touch.
        if (!ok || owner <= 0 || owner > std::numeric_limits<pid_t>::max()
            || ::kill(pid_t(owner), 0) == 0 || errno != ESRCH)
            continue;
        struct stat st = {};
        if (::fstatat(::dirfd(parent), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)
            || st.st_uid != ::getuid())
            continue;
        emptyFolder(::dirfd(parent), entry->d_name);
        if (::unlinkat(::dirfd(parent), entry->d_name, AT_REMOVEDIR) == 0)
            ++swept;
    }
    ::closedir(parent);
    return swept;
}

bool WorkerProcess::tempDirTouched()
{
    bool touched = false;
    alignas(inotify_event) char events[4096];
    for (;;) {
        const ssize_t got = ::read(m_tempWatch.get(), events, sizeof events);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return touched;
        touched = true;
    }
}

void WorkerProcess::clearTempDir()
{
    if (m_tempDir.isEmpty())
        return;
    // Cheaply, from its open descriptor: the folder is empty unless someone planted files.
    if (m_tempDirFd.valid())
        unlinkEntries(m_tempDirFd.get());
    else
        emptyFolder(AT_FDCWD, QFile::encodeName(m_tempDir).constData());
}

WorkerProcess::Wait WorkerProcess::receive(QDeadlineTimer deadline, qsizetype limit, QByteArray *body)
{
    bool read = false; // what was read before first
    for (;;) {
        switch (takeFrame(limit, body, std::exchange(read, false))) {
        case Take::Frame:
            return Wait::Frame;
        case Take::Ended:
            return Wait::Ended;
        case Take::Pending:
            break;
        }
        // The worker's standard error is read on the way: a worker that writes much there
        // must not stall on a full pipe.
        pollfd fds[2] = {{m_socket.get(), POLLIN, 0}, {m_errors.get(), POLLIN, 0}};
        const qint64 remaining = deadline.remainingTime();
        if (remaining == 0)
            return Wait::TimedOut;
        const int n = ::poll(fds, 2, remaining < 0 ? -1 : int(std::min<qint64>(remaining, 1 << 30)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Wait::Ended;
        if (n == 0)
            return Wait::TimedOut;
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR))
            drainErrors(false);
        read = (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
}

Result<qsizetype> WorkerProcess::sendSome(QByteArrayView data)
{
    for (;;) {
        const ssize_t n = ::send(m_socket.get(), data.data(), size_t(data.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return qsizetype(n);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return qsizetype(0);
        return Result<qsizetype>::failure(osError("the worker took no statement", errno));
    }
}

WorkerProcess::Take WorkerProcess::takeFrame(qsizetype limit, QByteArray *body, bool read)
{
    for (;;) {
        if (m_buffer.size() >= worker::FrameHeaderLength) {
            const std::optional<qsizetype> length = frameBodyLength(m_buffer, limit);
            if (!length)
                return Take::Ended; // no worker of ours sends that
            if (m_buffer.size() >= worker::FrameHeaderLength + *length) {
                if (m_buffer.size() == worker::FrameHeaderLength + *length) {
                    // The usual case, one frame read whole: its body without another copy.
                    *body = std::move(m_buffer);
                    body->remove(0, worker::FrameHeaderLength);
                    m_buffer = QByteArray();
                } else {
                    *body = m_buffer.mid(worker::FrameHeaderLength, *length);
                    m_buffer.remove(0, worker::FrameHeaderLength + *length);
                }
                return Take::Frame;
            }
        }
        if (!read)
            return Take::Pending;
        // Read until a read comes back short: the socket then holds nothing more for now (what
        // comes later wakes the caller again), without a last read to hear it say so.
        char chunk[65536];
        const ssize_t got = ::recv(m_socket.get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return Take::Pending;
        if (got <= 0)
            return Take::Ended;
        m_buffer.append(chunk, got);
        read = got == ssize_t(sizeof chunk);
    }
}

void WorkerProcess::signal(int sig)
{
    if (m_pid > 0)
        ::kill(m_pid, sig);
}

QString WorkerProcess::reap()
{
    if (m_pid <= 0)
        return m_ended;
    int status = 0;
    pid_t got = m_status >= 0 ? m_pid : ::waitpid(m_pid, &status, WNOHANG);
    if (m_status >= 0)
        status = m_status;
    if (got == 0) {
        ::kill(m_pid, SIGKILL);
        do
            got = ::waitpid(m_pid, &status, 0);
        while (got < 0 && errno == EINTR);
    }
    m_ended = got == m_pid ? endingText(status) : QStringLiteral("ended");
    drainErrors(true);
    m_errors.reset();
    m_pid = -1;
    m_socket.reset();
    if (!m_tempDir.isEmpty()) {
        clearTempDir();
        ::rmdir(QFile::encodeName(m_tempDir).constData());
        m_tempDir.clear();
    }
    return m_ended;
}

namespace {
// Workers killed and not yet reaped, with their folders, for reapAbandoned().
struct Abandoned {
    pid_t pid;
    QByteArray folder;
};
std::mutex abandonedMutex;
std::vector<Abandoned> abandonedWorkers;

void removeFolder(const QByteArray &folder)
{
    if (folder.isEmpty())
        return;
    emptyFolder(AT_FDCWD, folder.constData());
    ::rmdir(folder.constData());
}
} // namespace

QString WorkerProcess::abandon(int graceMs)
{
    if (m_pid <= 0)
        return m_ended;
    int status = 0;
    pid_t got = ::waitpid(m_pid, &status, WNOHANG);
    const QDeadlineTimer grace(graceMs);
    while (got == 0 && !grace.hasExpired()) {
        ::usleep(200);
        got = ::waitpid(m_pid, &status, WNOHANG);
    }
    if (got == m_pid)
        m_status = status;
    if (got != 0)
        return reap(); // it has ended: no wait
    ::kill(m_pid, SIGKILL);
    {
        std::lock_guard lock(abandonedMutex);
        abandonedWorkers.push_back({m_pid, QFile::encodeName(m_tempDir)});
    }
    m_ended = QStringLiteral("killed");
    drainErrors(true);
    m_errors.reset();
    m_pid = -1;
    m_socket.reset();
    m_tempDir.clear();
    return m_ended;
}

void WorkerProcess::reapAbandoned(QDeadlineTimer until)
{
    for (;;) {
        std::vector<Abandoned> gone;
        bool left = false;
        {
            std::lock_guard lock(abandonedMutex);
            std::erase_if(abandonedWorkers, [&](const Abandoned &a) {
                int status = 0;
                const pid_t got = ::waitpid(a.pid, &status, WNOHANG);
                if (got == 0)
                    return false;
                gone.push_back(a);
                return true;
            });
            left = !abandonedWorkers.empty();
        }
        for (const Abandoned &a : gone)
            removeFolder(a.folder);
        if (!left || until.hasExpired())
            return;
        ::usleep(1000);
    }
}

Result<QByteArray> FrameReader::next(qsizetype limit)
{
    using R = Result<QByteArray>;
    for (;;) {
        if (m_buffer.size() >= worker::FrameHeaderLength) {
            const std::optional<qsizetype> length = frameBodyLength(m_buffer, limit);
            if (!length)
                return R::failure(QStringLiteral("frame over the limit"));
            const qsizetype whole = worker::FrameHeaderLength + *length;
            if (m_buffer.size() >= whole) {
                QByteArray body = m_buffer.mid(worker::FrameHeaderLength, *length);
                m_buffer.remove(0, whole);
                return body;
            }
            // A long frame: the rest of it at once.
            const qsizetype had = m_buffer.size();
            m_buffer.resize(whole);
            for (qsizetype got = had; got < whole;) {
                const ssize_t r = ::read(m_fd, m_buffer.data() + got, size_t(whole - got));
                if (r < 0 && errno == EINTR)
                    continue;
                if (r <= 0)
                    return R::failure(QStringLiteral("end of stream"));
                got += r;
            }
            continue;
        }
        char chunk[4096];
        const ssize_t r = ::read(m_fd, chunk, sizeof chunk);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return R::failure(QStringLiteral("end of stream"));
        m_buffer.append(chunk, r);
    }
}

Status writeFrame(int fd, QByteArrayView body)
{
    const QByteArray frame = encodeFrame(body);
    for (qsizetype sent = 0; sent < frame.size();) {
        const ssize_t n = ::send(fd, frame.constData() + sent, size_t(frame.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Status::failure(osError("write", errno));
        sent += n;
    }
    return success();
}

} // namespace remotesql
