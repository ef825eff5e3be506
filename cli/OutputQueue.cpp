#include "OutputQueue.h"

#include <QEventLoop>

#include <cerrno>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace remotesql::cli {

OutputQueue::OutputQueue(int fd) : m_shared(std::make_shared<Shared>())
{
    m_shared->notify = [this] {
        QMetaObject::invokeMethod(&m_context, [this] {
            if (m_relieved)
                m_relieved();
            if (m_drainWake)
                m_drainWake();
        }, Qt::QueuedConnection);
    };
    m_shared->fd = fd;
    m_thread = std::thread([shared = m_shared] { run(shared); });
}

OutputQueue::~OutputQueue()
{
    bool leave;
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->stop = true;
        m_shared->notify = nullptr;
        // A write blocked on a reader that never reads would never end: an abandoned queue's
        // thread is left to the process's exit.
        leave = m_shared->abandoned;
    }
    m_shared->wakeWriter.notify_all();
    if (leave)
        m_thread.detach();
    else
        m_thread.join();
}

void OutputQueue::push(QByteArray bytes)
{
    if (bytes.isEmpty())
        return;
    int fd = -1;
    {
        std::lock_guard lock(m_shared->mutex);
        if (m_shared->error != 0 || m_shared->abandoned)
            return;
        // Only with nothing ahead of it, or it would overtake what is queued.
        if (m_shared->queue.empty() && !m_shared->writing) {
            fd = m_shared->fd;
            // The thread stays off the descriptor (and setFd() refuses) while this writes.
            m_shared->writing = true;
        }
    }
    if (fd >= 0) {
        const qsizetype written = writeNow(fd, bytes);
        std::lock_guard lock(m_shared->mutex);
        m_shared->writing = false;
        if (written < 0) {
            if (m_shared->error == 0)
                m_shared->error = int(-written);
            // As a failure the thread meets: heard from the event loop (a reader gone cancels
            // the call there).
            if (m_shared->notify)
                m_shared->notify();
            return;
        }
        if (written == bytes.size())
            return;
        bytes.remove(0, written);
    }
    {
        std::lock_guard lock(m_shared->mutex);
        if (m_shared->error != 0 || m_shared->abandoned)
            return;
        m_shared->pending += bytes.size();
        m_shared->queue.push_back(std::move(bytes));
        if (m_shared->pending > HighWaterBytes)
            m_shared->congested = true;
    }
    m_shared->wakeWriter.notify_one();
}

qsizetype OutputQueue::writeNow(int fd, const QByteArray &bytes)
{
    // Asked afresh each time: the descriptor's file may have been replaced under it (dup2).
    struct stat st = {};
    if (::fstat(fd, &st) != 0)
        return 0;
    if (S_ISREG(st.st_mode)) {
        if (bytes.size() > DirectFileBytes)
            return 0;
        for (qsizetype written = 0;;) {
            const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return written > 0 ? written : -(n < 0 ? errno : EIO);
            written += n;
            if (written == bytes.size())
                return written;
        }
    }
    // A terminal on hold would block even a write that asks not to wait.
    if (!S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode))
        return 0;
    // Never waits, whatever the descriptor's own flags (shared with whoever else holds it, so
    // not to be changed); the kernel refuses it (EOPNOTSUPP) where it cannot promise that.
    iovec part{const_cast<char *>(bytes.constData()), size_t(bytes.size())};
    for (qsizetype written = 0;;) {
        const ssize_t n = ::pwritev2(fd, &part, 1, -1, RWF_NOWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return written > 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EOPNOTSUPP ? written : -errno;
        if (n == 0)
            return written;
        written += n;
        if (written == bytes.size())
            return written;
        part.iov_base = const_cast<char *>(bytes.constData()) + written;
        part.iov_len = size_t(bytes.size() - written);
    }
}

qsizetype OutputQueue::pending() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->pending;
}

int OutputQueue::error() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->error;
}

void OutputQueue::abandon()
{
    std::lock_guard lock(m_shared->mutex);
    m_shared->abandoned = true;
    m_shared->queue.clear();
    m_shared->pending = 0;
}

bool OutputQueue::setFd(int fd)
{
    std::lock_guard lock(m_shared->mutex);
    if (m_shared->abandoned || m_shared->writing || m_shared->pending != 0)
        return false;
    m_shared->fd = fd;
    m_shared->error = 0;
    return true;
}

bool OutputQueue::drained() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->error != 0 || m_shared->abandoned || (m_shared->pending == 0 && !m_shared->writing);
}

void OutputQueue::wake()
{
    if (m_drainWake)
        m_drainWake();
}

int OutputQueue::drain(const std::function<bool()> &stop)
{
    if (!drained() && !(stop && stop())) {
        QEventLoop loop;
        m_drainWake = [&] {
            if (drained() || (stop && stop()))
                loop.quit();
        };
        loop.exec();
        m_drainWake = nullptr;
    }
    return error();
}

void OutputQueue::run(const std::shared_ptr<Shared> &shared)
{
    Shared &s = *shared;
    for (;;) {
        QByteArray bytes;
        int fd = -1;
        {
            std::unique_lock lock(s.mutex);
            s.wakeWriter.wait(lock, [&] { return s.stop || !s.queue.empty(); });
            if (s.queue.empty())
                return; // stopped, and everything written
            bytes = std::move(s.queue.front());
            s.queue.pop_front();
            s.writing = true;
            fd = s.fd;
        }
        int error = 0;
        for (qsizetype written = 0; written < bytes.size();) {
            const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                error = n < 0 ? errno : EIO;
                break;
            }
            written += n;
        }
        std::lock_guard lock(s.mutex);
        s.writing = false;
        if (!s.abandoned)
            s.pending -= bytes.size();
        if (error != 0 && s.error == 0) {
            s.error = error;
            s.queue.clear();
            s.pending = 0;
        }
        const bool relieved = s.congested && s.pending < LowWaterBytes;
        if (relieved)
            s.congested = false;
        // Under the lock: the queue cannot go while its notification is posted.
        if ((relieved || s.pending == 0 || error != 0) && s.notify)
            s.notify();
    }
}

int runWhileServing(const std::function<int()> &job)
{
    QEventLoop loop;
    QObject context;
    int result = 0;
    std::thread worker([&] {
        result = job();
        QMetaObject::invokeMethod(&context, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
    return result;
}

} // namespace remotesql::cli
