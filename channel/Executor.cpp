#include "Executor.h"

#include "ExecutorPool.h"
#include "ProcessWorker.h"
#include "WorkerProcess.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

Q_DECLARE_LOGGING_CATEGORY(lcSql)

namespace remotesql {

namespace {
constexpr int WatchIntervalMs = 50;

std::atomic<bool> leftBehind{false};
} // namespace

QString Executor::batchAbandonedText()
{
    return QStringLiteral("The batch was stopped and rolled back: its requester had stopped waiting for it");
}

QString Executor::statementTimeoutText(int ms)
{
    return QStringLiteral("The statement was cancelled: it ran longer than %1 ms").arg(ms);
}

QString Executor::preemptedText(qint64 ranMs)
{
    return QStringLiteral("The server is busy: this statement was stopped after %1 ms so that another "
                          "machine's statement could run; nothing it did was kept. Send it again later.")
            .arg(ranMs);
}

QString Executor::busyText(int waiting, bool fromThisSource)
{
    return fromThisSource
            ? QStringLiteral("The server is busy: %1 statements from your machine are waiting already; "
                             "this one was not run. Send it again when an answer has come.")
                      .arg(waiting)
            : QStringLiteral("The server is busy: %1 statements are waiting already; this one was not "
                             "run. Send it again later.")
                      .arg(waiting);
}

namespace {
Executor::InThreadSessions &inThreadSessionsSlot()
{
    static Executor::InThreadSessions make;
    return make;
}
} // namespace

void Executor::provideInThreadSessions(InThreadSessions make)
{
    inThreadSessionsSlot() = std::move(make);
}

const Executor::InThreadSessions &Executor::inThreadSessions()
{
    return inThreadSessionsSlot();
}

QString Executor::workerProgram()
{
    const QString name = QStringLiteral("remotesql-worker");
    QStringList candidates;
    // Named, it is the one: a name that holds no program means none (never another in its place).
    if (const QString set = qEnvironmentVariable("REMOTESQL_WORKER"); !set.isEmpty())
        candidates << set;
    else if (QCoreApplication::instance())
        candidates << QCoreApplication::applicationDirPath() + QLatin1Char('/') + name;
#ifdef REMOTESQL_WORKER_BUILD_PATH
    if (qEnvironmentVariableIsEmpty("REMOTESQL_WORKER"))
        candidates << QStringLiteral(REMOTESQL_WORKER_BUILD_PATH);
#endif
    for (const QString &c : candidates) {
        const QFileInfo info(c);
        if (info.isFile() && info.isExecutable())
            return info.absoluteFilePath();
    }
    return {};
}

Executor::Executor(int workers, int statementTimeoutMs, bool readOnly, QObject *parent)
    : QObject(parent),
      m_workerCount(std::max(1, workers)),
      m_statementTimeoutMs(statementTimeoutMs),
      m_pool(std::make_shared<ExecutorPool>())
{
    executorNowMs();
    m_pool->receiver = this;
    m_pool->share = std::max(1, std::min(MaxWorkersPerSource, m_workerCount - 1));
    m_pool->statementTimeoutMs = statementTimeoutMs;
    m_pool->readOnly = readOnly;
    m_pool->workerProgram = workerProgram();
    if (m_pool->workerProgram.isEmpty())
        qCWarning(lcSql) << "no remotesql-worker program found: statements run inside this process";
}

Executor::~Executor()
{
    std::unique_lock lock(m_pool->mutex);
    m_pool->stopping = true;
    m_pool->receiver = nullptr;
    m_pool->clear();
    for (auto &worker : m_pool->workers) {
        if (worker->busy) {
            worker->cancelled = true;
            worker->interrupt();
        }
    }
    m_pool->wake.notify_all();
    const QDeadlineTimer deadline(StopWaitMs);
    if (!m_processWorkers.empty()) {
        lock.unlock();
        for (auto &w : m_processWorkers)
            w->stop(deadline);
        m_processWorkers.clear();
        // Those killed on the way were left to the watch, which goes with this object.
        WorkerProcess::reapAbandoned(deadline);
        return;
    }
    const auto allEnded = [this] {
        return std::all_of(m_pool->workers.begin(), m_pool->workers.end(),
                           [](const auto &w) { return w->ended; });
    };
    constexpr int ReinterruptMs = 100;
    while (!allEnded() && !deadline.hasExpired()) {
        m_pool->stopped.wait_for(lock, std::chrono::milliseconds(std::clamp<qint64>(deadline.remainingTime(), 1, ReinterruptMs)));
        // A PostgreSQL cancel request that arrived between two commands of a worker cancelled
        // nothing: asked again until the worker is out.
        for (auto &worker : m_pool->workers) {
            if (!worker->ended && worker->busy)
                worker->interrupt();
        }
    }
    std::vector<std::thread> finished;
    for (auto &worker : m_pool->workers) {
        if (worker->ended) {
            finished.push_back(std::move(worker->thread));
        } else {
            // Stuck where no interrupt reaches (inside a single SQL function call); it holds
            // its own share of the pool and ends on its own, answering nobody.
            qCWarning(lcSql) << "a worker did not end in" << StopWaitMs << "ms; left behind";
            worker->thread.detach();
            leftBehind.store(true);
        }
    }
    lock.unlock();
    for (std::thread &t : finished)
        t.join();
}

bool Executor::workersLeftBehind()
{
    return leftBehind.load();
}

void Executor::startWorkers()
{
    std::vector<std::shared_ptr<PoolWorker>> records;
    {
        std::lock_guard lock(m_pool->mutex);
        for (int i = 0; i < m_workerCount; ++i)
            records.push_back(m_pool->workers.emplace_back(std::make_shared<PoolWorker>()));
    }
    if (!m_pool->workerProgram.isEmpty()) {
        // Driven from this thread's event loop.
        const ProcessWorker::Hooks hooks{
                [this](const Request &r, Done done, Answer answer) {
                    // Delivered from the event loop, never inside the executor's own calls.
                    post(r.source, r.handle, r.request, std::move(done), std::move(answer));
                },
                [this](Page onPage, QByteArray page) {
                    QMetaObject::invokeMethod(
                            this, [onPage = std::move(onPage), page = std::move(page)]() mutable { onPage(std::move(page)); },
                            Qt::QueuedConnection);
                },
                [this] { dispatch(); }};
        for (const auto &record : records)
            m_processWorkers.push_back(std::make_unique<ProcessWorker>(m_pool, record, hooks));
        return;
    }
    for (const auto &record : records) {
        std::lock_guard lock(m_pool->mutex);
        record->wake = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        record->thread = std::thread(&Executor::workerLoop, m_pool, record);
    }
}

void Executor::dispatch()
{
    // A worker that finishes while this runs asks for another round rather than nesting one.
    if (m_dispatching) {
        m_dispatchAgain = true;
        return;
    }
    m_dispatching = true;
    do {
        m_dispatchAgain = false;
        for (size_t i = 0; i < m_processWorkers.size(); ++i) {
            std::optional<ExecutorPool::Job> job;
            {
                std::lock_guard lock(m_pool->mutex);
                PoolWorker &record = *m_pool->workers.at(i);
                if (record.busy || m_pool->stopping || !(job = m_pool->take()))
                    continue;
                record.take(job->request, false); // timed from when the process has it
            }
            m_processWorkers[i]->start(std::move(*job));
        }
    } while (m_dispatchAgain);
    m_dispatching = false;
}

void Executor::post(const QHostAddress &source, quint32 handle, quint16 request, Done done, Answer answer)
{
    if (!done)
        return;
    const quint64 id = m_nextPosted++;
    m_posted.emplace(id, Posted{source, handle, request});
    QMetaObject::invokeMethod(
            this,
            [this, id, done = std::move(done), answer = std::move(answer)]() mutable {
                // Cancelled on the way: its requester no longer wants it.
                if (m_posted.erase(id) == 1)
                    done(std::move(answer));
            },
            Qt::QueuedConnection);
}

void Executor::run(const QByteArray &statement, const QString &aliasName, Done done)
{
    Request request;
    request.statement = statement;
    request.aliasName = aliasName;
    run(std::move(request), std::move(done));
}

void Executor::run(Request request, Done done)
{
    if (!m_watch) {
        startWorkers();
        m_watch = new QTimer(this);
        m_watch->setInterval(WatchIntervalMs);
        connect(m_watch, &QTimer::timeout, this, &Executor::checkRunTimes);
        m_watch->start();
    }
    std::optional<ExecutorPool::Refusal> refusal;
    {
        std::lock_guard lock(m_pool->mutex);
        refusal = m_pool->enqueue(std::move(request), std::move(done));
    }
    if (refusal)
        post(refusal->source, refusal->handle, refusal->request, std::move(refusal->done),
             Answer{rkTextResult, refusal->text.toUtf8(), QStringLiteral("refused: busy")});
    if (!m_processWorkers.empty()) {
        dispatch();
        return;
    }
    // One statement more: one idle worker is enough. Waking them all would have each take the
    // lock in turn, for nothing, on every statement.
    m_pool->wake.notify_one();
}

void Executor::cancel(const QHostAddress &source, quint32 handle, quint16 request)
{
    std::erase_if(m_posted, [&](const auto &p) {
        return p.second.source == source && p.second.handle == handle && p.second.request == request;
    });
    std::lock_guard lock(m_pool->mutex);
    if (m_pool->remove(source, handle, request))
        return;
    for (auto &worker : m_pool->workers) {
        if (worker->busy && !worker->cancelled && worker->source == source && worker->handle == handle
            && worker->request == request) {
            worker->cancelled = true;
            worker->interrupt();
        }
    }
}

void Executor::morePages(const QHostAddress &source, quint32 handle, quint16 request)
{
    std::lock_guard lock(m_pool->mutex);
    for (auto &worker : m_pool->workers) {
        if (worker->busy && worker->source == source && worker->handle == handle && worker->request == request) {
            ++worker->credits;
            worker->nudge();
        }
    }
}

int Executor::queued() const
{
    std::lock_guard lock(m_pool->mutex);
    return int(m_pool->queuedCount);
}

void Executor::checkRunTimes()
{
    const qint64 now = executorNowMs();
    {
        std::lock_guard lock(m_pool->mutex);
        for (auto &worker : m_pool->workers) {
            if (m_statementTimeoutMs > 0 && worker->busy && !worker->timedOut && worker->startedMs >= 0
                && now - worker->startedMs > m_statementTimeoutMs) {
                worker->timedOut = true;
                worker->interrupt();
            } else if (worker->busy && !worker->timedOut && !worker->requesterGone && worker->batchDeadline.hasExpired()) {
                worker->requesterGone = true;
                worker->interrupt();
            }
        }
        // An urgent statement whose victim had not run long enough when it came.
        m_pool->preemptFor(now);
    }
    // Waiting statements whose requesters stopped waiting are dropped as workers look.
    if (!m_processWorkers.empty()) {
        WorkerProcess::reapAbandoned();
        dispatch();
    }
}

// Thread mode: hands a page to the executor's thread and waits until it was taken (true), or
// until the statement is to stop: cancelled, out of time, or the executor going (false).
bool Executor::relayPage(ExecutorPool &pool, PoolWorker &worker, const Page &onPage, QByteArray page)
{
    {
        std::lock_guard lock(pool.mutex);
        if (worker.cancelled || worker.timedOut || worker.interruptAsked || pool.stopping || !pool.receiver)
            return false;
        QMetaObject::invokeMethod(
                pool.receiver, [onPage, page = std::move(page)]() mutable { onPage(std::move(page)); },
                Qt::QueuedConnection);
    }
    for (;;) {
        {
            std::lock_guard lock(pool.mutex);
            if (worker.cancelled || worker.timedOut || worker.interruptAsked || pool.stopping)
                return false;
            if (worker.credits > 0) {
                --worker.credits;
                return true;
            }
        }
        pollfd ready{worker.wake.get(), POLLIN, 0};
        if (::poll(&ready, 1, -1) < 0 && errno != EINTR)
            return false;
        quint64 drained;
        [[maybe_unused]] const ssize_t n = ::read(worker.wake.get(), &drained, sizeof drained);
    }
}

// Thread mode: statements run on this thread's own session, inside this process.
void Executor::workerLoop(std::shared_ptr<ExecutorPool> pool, std::shared_ptr<PoolWorker> worker)
{
    std::unique_ptr<InThreadSession> session; // lives and dies on this thread
    for (;;) {
        std::optional<ExecutorPool::Job> job;
        {
            std::unique_lock lock(pool->mutex);
            pool->wake.wait(lock, [&] { return pool->stopping || (job = pool->take()).has_value(); });
            if (pool->stopping)
                break;
            worker->take(job->request, true);
            quint64 drained;
            [[maybe_unused]] const ssize_t n = ::read(worker->wake.get(), &drained, sizeof drained);
            if (session)
                session->clearInterrupt();
        }

        Answer answer;
        PageSink pages;
        bool relayed = false; // whatever ends the statement then ends a paged result
        if (job->request.onPage) {
            pages = [&pool, &worker, &relayed, onPage = job->request.onPage](QByteArray page) {
                relayed = true;
                return relayPage(*pool, *worker, onPage, std::move(page));
            };
        }
        if (const InThreadSessions &make = inThreadSessions(); !make) {
            answer = {rkTextResult,
                      QByteArrayLiteral("The statement was not run: this program has no worker program "
                                        "(remotesql-worker) and cannot run statements itself"),
                      QStringLiteral("error: no worker")};
        } else {
            if (!session || session->aliasName() != job->request.aliasName) {
                {
                    std::lock_guard lock(pool->mutex);
                    worker->live = nullptr;
                }
                session = make(job->request.aliasName, pool->readOnly, pool->statementTimeoutMs);
                std::lock_guard lock(pool->mutex);
                worker->live = session.get();
                if (worker->interruptAsked)
                    session->interrupt();
            }
            if (!session->interrupted())
                answer = job->request.batch ? session->runBatch(job->request.statement)
                                            : session->run(job->request.statement, pages);
        }

        answer.paged = answer.paged || relayed;
        std::lock_guard lock(pool->mutex);
        const bool wanted = worker->conclude(answer, pool->statementTimeoutMs, pool->stopping || !pool->receiver);
        if (wanted) {
            // Posted while the executor is known to be there (it clears `receiver` under this
            // lock before it goes); an event for an object deleted later is dropped by Qt.
            QMetaObject::invokeMethod(
                    pool->receiver,
                    [done = std::move(job->done), answer = std::move(answer)]() mutable {
                        if (done)
                            done(std::move(answer));
                    },
                    Qt::QueuedConnection);
        }
        // A source below its share again: its waiting statement may go, and this worker, back
        // at its wait, looks for it before it sleeps; nothing else became runnable.
    }
    {
        std::lock_guard lock(pool->mutex);
        worker->live = nullptr;
    }
    session.reset();
    std::lock_guard lock(pool->mutex);
    worker->ended = true;
    pool->stopped.notify_all();
}

} // namespace remotesql
