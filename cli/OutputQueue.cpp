#include "OutputQueue.h"

#include <QEventLoop>

#include <cerrno>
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
