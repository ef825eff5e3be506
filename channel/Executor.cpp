#include "Executor.h"

#include "Batch.h"
#include "SqlText.h"

#include "Aliases.h"
#include "Sandbox.h"
#include "TempSpace.h"
#include "WorkerFrame.h"
#include "WorkerProcess.h"
#include "WorkerRuntime.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <csignal>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

Q_DECLARE_LOGGING_CATEGORY(lcSql)

namespace remotesql {

namespace {
constexpr int WatchIntervalMs = 50;

QElapsedTimer &executorClock()
{
    static QElapsedTimer clock = [] {
        QElapsedTimer c;
        c.start();
        return c;
    }();
    return clock;
}

std::atomic<bool> leftBehind{false};

// Whether an answer is the statement's own (its rows or its count), rather than what its
// interruption left: a cancel, a stop, a killed worker, or an error (the interrupt's, as far as
// can be told).
bool ranToItsEnd(const Executor::Answer &answer)
{
    if (answer.kind == rkDataResult)
        return true;
    for (const char *cut : {"cancelled", "worker ended", "stopped", "error"}) {
        if (answer.outcome.startsWith(QLatin1String(cut)))
            return false;
    }
    return true;
}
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

// The executor's state that its worker threads share; it outlives the executor while a worker
// thread left behind still runs.
struct Executor::Pool {
    struct Job {
        Request request;
        Done done;
        quint64 sequence = 0;
        // Its source had nothing running or waiting when it came: while that source has still
        // nothing else, it goes before the round robin, and may have a statement of a heavier
        // source stopped for it.
        bool urgent = false;
    };
    // One source's waiting statements, oldest first.
    struct Source {
        QHostAddress address;
        std::deque<Job> jobs;
    };
    std::mutex mutex; // guards everything below and every Worker's fields
    std::condition_variable wake;    // workers: a job, or the end
    std::condition_variable stopped; // the destructor: a worker ended
    std::deque<Source> sources; // round robin: the front source goes next
    size_t queuedCount = 0;
    quint64 nextSequence = 1;
    std::vector<std::shared_ptr<Worker>> workers;
    bool stopping = false;
    QObject *receiver = nullptr; // where answers go; null once the executor is gone
    int share = 1;
    int statementTimeoutMs = 0;
    bool readOnly = false;
    QString workerProgram; // empty: statements run on the worker threads themselves

    int runningFrom(const QHostAddress &source) const;
    Source *find(const QHostAddress &source);
    // Running and waiting statements of a source.
    int loadOf(const QHostAddress &source);
    // The next job a worker may take, dropping on the way those nobody waits for any more.
    std::optional<Job> take();
    bool isUrgent(const Source &source) const;
    // A statement of the source was refused or stopped: what it has waiting is not urgent.
    void notLight(const QHostAddress &source);
    // Removes a waiting job; false when there is none such.
    bool remove(const QHostAddress &source, quint32 handle, quint16 request);
    void clear()
    {
        sources.clear();
        queuedCount = 0;
    }
    // Stops a statement of a heavier source for an urgent job that waits with every worker
    // busy; returns whether one was stopped.
    bool preemptFor(qint64 nowMs);
};

// One worker: a thread that hands statements to its worker process and waits for the answers
// (or, without a worker program, runs them itself on its own session).
struct Executor::Worker {
    bool busy = false;
    QHostAddress source;
    quint32 handle = 0;
    quint16 request = 0;
    qint64 startedMs = -1; // on the executor's clock
    bool timedOut = false;
    bool cancelled = false;
    bool preempted = false; // stopped for another source's statement
    // A batch: when its requester stops waiting. Still running then, it is stopped and rolled
    // back, so that a requester that gave up (or is gone) never leaves it to commit later.
    QDeadlineTimer batchDeadline{QDeadlineTimer::Forever};
    bool requesterGone = false;
    bool ended = false;             // the thread has left its loop
    InThreadSession *live = nullptr; // thread mode: the worker's session, for interrupting it
    pid_t pid = -1;                 // process mode: the worker process while a statement is out
    bool interruptAsked = false;
    int credits = 0; // pages taken by the requester's side: as many more may be read
    FileDescriptor wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)}; // wakes the thread's wait
    std::thread thread;

    // Called with the pool's lock held: ends what this worker runs as soon as it can.
    void interrupt()
    {
        interruptAsked = true;
        if (live)
            live->interrupt();
        if (pid > 0)
            ::kill(pid, SIGUSR1);
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake.get(), &one, sizeof one);
    }
};

int Executor::Pool::runningFrom(const QHostAddress &source) const
{
    return int(std::count_if(workers.begin(), workers.end(),
                             [&](const auto &w) { return w->busy && w->source == source; }));
}

Executor::Pool::Source *Executor::Pool::find(const QHostAddress &source)
{
    const auto it = std::find_if(sources.begin(), sources.end(), [&](const Source &s) { return s.address == source; });
    return it == sources.end() ? nullptr : &*it;
}

int Executor::Pool::loadOf(const QHostAddress &source)
{
    const Source *s = find(source);
    return runningFrom(source) + (s ? int(s->jobs.size()) : 0);
}

std::optional<Executor::Pool::Job> Executor::Pool::take()
{
    // Nobody waits for these any more.
    for (Source &s : sources) {
        for (auto it = s.jobs.begin(); it != s.jobs.end();) {
            if (it->request.deadline.hasExpired()) {
                qCInfo(lcSql).noquote() << "dropped a statement of" << it->request.source.toString()
                                        << "whose requester stopped waiting before it could run";
                it = s.jobs.erase(it);
                --queuedCount;
            } else {
                ++it;
            }
        }
    }
    std::erase_if(sources, [](const Source &s) { return s.jobs.empty(); });
    // The urgent first (the oldest of them), then the sources in turn.
    auto chosen = sources.end();
    for (auto it = sources.begin(); it != sources.end(); ++it) {
        if (isUrgent(*it) && (chosen == sources.end() || it->jobs.front().sequence < chosen->jobs.front().sequence))
            chosen = it;
    }
    if (chosen == sources.end()) {
        chosen = std::find_if(sources.begin(), sources.end(),
                              [&](const Source &s) { return runningFrom(s.address) < share; });
    }
    if (chosen == sources.end())
        return std::nullopt;
    Job job = std::move(chosen->jobs.front());
    chosen->jobs.pop_front();
    --queuedCount;
    // Its turn is over: to the back of the round.
    Source rest = std::move(*chosen);
    sources.erase(chosen);
    if (!rest.jobs.empty())
        sources.push_back(std::move(rest));
    return job;
}

bool Executor::Pool::isUrgent(const Source &source) const
{
    // Came to a source with nothing, and it still has nothing else: a source whose second
    // statement followed its first is not light, however early the first came.
    return source.jobs.size() == 1 && source.jobs.front().urgent && runningFrom(source.address) == 0;
}

bool Executor::Pool::remove(const QHostAddress &source, quint32 handle, quint16 request)
{
    Source *s = find(source);
    if (!s)
        return false;
    const auto it = std::find_if(s->jobs.begin(), s->jobs.end(), [&](const Job &j) {
        return j.request.handle == handle && j.request.request == request;
    });
    if (it == s->jobs.end())
        return false;
    s->jobs.erase(it);
    --queuedCount;
    if (s->jobs.empty())
        std::erase_if(sources, [](const Source &x) { return x.jobs.empty(); });
    return true;
}

bool Executor::Pool::preemptFor(qint64 nowMs)
{
    if (std::any_of(workers.begin(), workers.end(), [](const auto &w) { return !w->busy; }))
        return false; // a free worker takes it
    // Workers already making way serve the oldest urgent statements first.
    int makingWay = int(std::count_if(workers.begin(), workers.end(),
                                      [](const auto &w) { return w->busy && w->preempted; }));
    std::vector<Source *> urgent;
    for (Source &s : sources) {
        if (isUrgent(s) && !s.jobs.front().request.deadline.hasExpired())
            urgent.push_back(&s);
    }
    std::sort(urgent.begin(), urgent.end(),
              [](const Source *a, const Source *b) { return a->jobs.front().sequence < b->jobs.front().sequence; });
    for (Source *s : urgent) {
        if (makingWay-- > 0)
            continue;
        const int light = loadOf(s->address);
        std::shared_ptr<Worker> victim;
        int heaviest = 0;
        for (const auto &w : workers) {
            if (!w->busy || w->interruptAsked || w->startedMs < 0 || nowMs - w->startedMs < MinRunBeforePreemptMs)
                continue;
            const int load = loadOf(w->source);
            if (load < 2 || load <= light)
                continue;
            if (load > heaviest || (load == heaviest && w->startedMs < victim->startedMs)) {
                victim = w;
                heaviest = load;
            }
        }
        if (!victim)
            return false; // none may go yet: the watch asks again
        qCInfo(lcSql).noquote() << "stopped a statement of" << victim->source.toString() << "after"
                                << nowMs - victim->startedMs << "ms for one of" << s->address.toString();
        victim->preempted = true;
        victim->interrupt();
        notLight(victim->source);
        return true;
    }
    return false;
}

void Executor::Pool::notLight(const QHostAddress &source)
{
    if (Source *s = find(source)) {
        for (Job &j : s->jobs)
            j.urgent = false;
    }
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
      m_readOnly(readOnly),
      m_pool(std::make_shared<Pool>())
{
    executorClock();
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
            // Stuck where no interrupt reaches (only without worker processes); it holds its
            // own share of the pool and ends on its own, answering nobody.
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
    std::lock_guard lock(m_pool->mutex);
    for (int i = 0; i < m_workerCount; ++i) {
        auto worker = std::make_shared<Worker>();
        m_pool->workers.push_back(worker);
        worker->thread = std::thread(&Executor::workerLoop, m_pool, worker);
    }
}

void Executor::refuse(Done done, const QString &text)
{
    QMetaObject::invokeMethod(
            this,
            [done = std::move(done), text] {
                if (done)
                    done(Answer{rkTextResult, text.toUtf8(), QStringLiteral("refused: busy")});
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
    bool start = false;
    {
        std::lock_guard lock(m_pool->mutex);
        start = m_pool->workers.empty();
    }
    if (start) {
        startWorkers();
        m_watch = new QTimer(this);
        m_watch->setInterval(WatchIntervalMs);
        connect(m_watch, &QTimer::timeout, this, &Executor::checkRunTimes);
        m_watch->start();
    }
    std::unique_lock lock(m_pool->mutex);
    Pool &pool = *m_pool;
    const int load = pool.loadOf(request.source);
    if (pool.queuedCount >= size_t(MaxQueued)) {
        // Full: the newest waiting statement of the source that holds the most goes, unless
        // that is this one's own source (or one no heavier than it would be).
        Pool::Source *heaviest = nullptr;
        int most = 0;
        for (Pool::Source &s : pool.sources) {
            const int l = pool.loadOf(s.address);
            if (!heaviest || l > most || (l == most && s.jobs.back().sequence > heaviest->jobs.back().sequence)) {
                heaviest = &s;
                most = l;
            }
        }
        if (!heaviest || heaviest->address == request.source || most <= load + 1) {
            const int own = pool.find(request.source) ? int(pool.find(request.source)->jobs.size()) : 0;
            pool.notLight(request.source);
            lock.unlock();
            refuse(std::move(done), busyText(own > 0 ? own : int(MaxQueued), own > 0));
            return;
        }
        Pool::Job evicted = std::move(heaviest->jobs.back());
        heaviest->jobs.pop_back();
        --pool.queuedCount;
        refuse(std::move(evicted.done), busyText(int(heaviest->jobs.size()) + 1, true));
        pool.notLight(heaviest->address);
        std::erase_if(pool.sources, [](const Pool::Source &x) { return x.jobs.empty(); });
    }
    Pool::Job job{std::move(request), std::move(done), pool.nextSequence++, load == 0};
    Pool::Source *source = pool.find(job.request.source);
    if (!source) {
        pool.sources.push_back(Pool::Source{job.request.source, {}});
        source = &pool.sources.back();
    }
    source->jobs.push_back(std::move(job));
    ++pool.queuedCount;
    pool.preemptFor(executorClock().elapsed());
    lock.unlock();
    // One statement more: one idle worker is enough. Waking them all would have each take the
    // lock in turn, for nothing, on every statement.
    m_pool->wake.notify_one();
}

void Executor::cancel(const QHostAddress &source, quint32 handle, quint16 request)
{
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
            const quint64 one = 1;
            [[maybe_unused]] const ssize_t n = ::write(worker->wake.get(), &one, sizeof one);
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
    const qint64 now = executorClock().elapsed();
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

bool Executor::relayPage(Pool &pool, Worker &worker, const Page &onPage, QByteArray page)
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

namespace {
// Where worker processes get their private temporary folders: SQLite's own setting, else the
// system's.
QString workerTempParent()
{
    const QString sqlite = qEnvironmentVariable("SQLITE_TMPDIR");
    if (!sqlite.isEmpty() && QFileInfo(sqlite).isDir())
        return sqlite;
    return QDir::tempPath();
}

// The largest file a worker may write during one statement: its database may grow by the
// temporary bound (a file no statement may outgrow), and a server's worker writes none.
qint64 statementFileBytes(const QString &databaseFile)
{
    if (databaseFile.isEmpty())
        return -1;
    const qint64 now = std::max(QFileInfo(databaseFile).size(), QFileInfo(databaseFile + QStringLiteral("-wal")).size());
    return now + tempspace::DefaultLimitBytes;
}

// A statement run by a worker process. The process is started when there is none (or it serves
// another alias) and dropped when it ended or had to be killed.
Executor::Answer runInProcess(std::unique_ptr<WorkerProcess> &process, QString &databaseFile, const QString &program,
                              const Executor::Request &request, int statementTimeoutMs, bool readOnly,
                              int wakeFd, const std::function<void(pid_t)> &publishPid, const PageSink &pages,
                              const std::function<bool()> &stopAsked)
{
    using Answer = Executor::Answer;
    const auto text = [](const QString &t, const QString &outcome) {
        return Answer{rkTextResult, t.toUtf8(), outcome};
    };
    if (!process) {
        QStringList args{QStringLiteral("--alias"), request.aliasName, QStringLiteral("--statement-timeout"),
                         QString::number(statementTimeoutMs)};
        if (readOnly)
            args << QStringLiteral("--read-only");
        Result<std::unique_ptr<WorkerProcess>> spawned = WorkerProcess::start(program, args, workerTempParent());
        if (!spawned)
            return text(QStringLiteral("The statement was not run: %1").arg(spawned.errorString()),
                        QStringLiteral("error: no worker"));
        process = std::move(spawned).value();
        const Result<AliasConfig> alias = findAlias(request.aliasName);
        databaseFile = alias && alias->driver == QLatin1String("QSQLITE") ? QFileInfo(alias->databaseName).canonicalFilePath()
                                                                          : QString();
    }
    // The process's id stops being published (under the pool's lock) before the process is
    // reaped: a cancel or a time-out that came after would otherwise signal whatever process
    // the system gave that id to next.
    const auto drop = [&] {
        publishPid(-1);
        const QString why = process->reap();
        process.reset();
        return why;
    };
    const auto ended = [&](const QString &how) {
        const QString why = drop();
        return text(QStringLiteral("The statement ended the worker: %1; the next statement gets a new one")
                            .arg(how.isEmpty() ? why : how),
                    QStringLiteral("worker ended: ") + (how.isEmpty() ? why : how));
    };
    if (!process->ready) {
        // A new worker says when it has opened its connection and confined itself: the
        // statement's time starts then, not while a program starts.
        QByteArray empty;
        switch (process->receive(wakeFd, QDeadlineTimer(Executor::WorkerStartMs), 0, &empty)) {
        case WorkerProcess::Wait::Frame:
            process->ready = true;
            break;
        case WorkerProcess::Wait::Woken:
            drop();
            return text(QStringLiteral("The statement was cancelled before it started"), QStringLiteral("cancelled"));
        case WorkerProcess::Wait::TimedOut:
            return ended(QStringLiteral("it did not start in %1 ms").arg(Executor::WorkerStartMs));
        case WorkerProcess::Wait::Ended:
            return ended(QString());
        }
    }
    publishPid(process->pid());
    // Its CPU time and file size for this statement, set from here: the worker cannot raise
    // them. Its time-out and a little more; the executor normally ends it first.
    const int cpuSeconds = statementTimeoutMs > 0 ? statementTimeoutMs / 1000 + 2 : worker::CpuSecondsCeiling;
    if (Status s = limitWorker(process->pid(), cpuSeconds, worker::CpuSecondsCeiling, statementFileBytes(databaseFile)); !s)
        qCWarning(lcSql).noquote() << "worker" << process->pid() << "not limited:" << s.errorString();
    if (Status s = process->send(encodeFrame(encodeWorkerStatement({bool(pages), request.statement, request.batch})),
                                 QDeadlineTimer(Executor::WorkerSendMs));
        !s)
        return ended(s.errorString() == QLatin1String("it stopped reading") ? s.errorString() : QString());
    QDeadlineTimer grace(QDeadlineTimer::Forever);
    bool paged = false;
    for (;;) {
        QByteArray body;
        switch (process->receive(wakeFd, grace, worker::MaxAnswerBytes, &body)) {
        case WorkerProcess::Wait::Frame: {
            Result<WorkerAnswer> a = decodeWorkerAnswer(body);
            if (!a)
                return ended(a.errorString());
            if (a->kind == rkPage) {
                if (!pages || !grace.isForever())
                    return ended(QStringLiteral("it sent a page nobody asked for"));
                paged = true;
                const bool more = pages(std::move(a->payload));
                if (!process->send(encodeFrame(QByteArray(1, char(more ? worker::NextPage : worker::StopPages))),
                                   QDeadlineTimer(Executor::WorkerSendMs)))
                    return ended(QString());
                if (!more)
                    grace = QDeadlineTimer(Executor::InterruptGraceMs);
                break;
            }
            // A batch is answered with a batch answer or a text; nothing else with a batch answer.
            if ((a->kind == rkBatchResult) != request.batch && !(request.batch && a->kind == rkTextResult))
                return ended(QStringLiteral("it sent an answer of kind %1 to a %2")
                                     .arg(a->kind)
                                     .arg(request.batch ? QStringLiteral("batch") : QStringLiteral("statement")));
            if (a->kind == rkBatchResult && !decodeBatchAnswer(a->payload))
                return ended(QStringLiteral("it sent a batch answer that does not decode"));
            if (a->retire) {
                drop();
            } else {
                process->clearTempDir();
            }
            return Answer{a->kind, a->payload, a->outcome, paged};
        }
        case WorkerProcess::Wait::Woken:
            // Asked to interrupt (not only told that a page was taken): the worker has a moment
            // to end the statement itself and stay.
            if (grace.isForever() && stopAsked())
                grace = QDeadlineTimer(Executor::InterruptGraceMs);
            break;
        case WorkerProcess::Wait::TimedOut: {
            // Stuck where no interrupt reaches (inside one function call): killed.
            drop();
            return text(QStringLiteral("The statement was cancelled: its worker did not stop and was ended"),
                        QStringLiteral("cancelled, worker killed"));
        }
        case WorkerProcess::Wait::Ended:
            return ended(QString());
        }
    }
}
} // namespace

void Executor::workerLoop(std::shared_ptr<Pool> pool, std::shared_ptr<Worker> worker)
{
    std::unique_ptr<InThreadSession> session; // thread mode: lives and dies on this thread
    std::unique_ptr<WorkerProcess> process;  // process mode
    QString processAlias;
    QString databaseFile; // the process's SQLite file, if any
    for (;;) {
        std::optional<Pool::Job> job;
        {
            std::unique_lock lock(pool->mutex);
            pool->wake.wait(lock, [&] { return pool->stopping || (job = pool->take()).has_value(); });
            if (pool->stopping)
                break;
            // Taken and marked running in one step: a cancel, a time-out or the end finds it.
            worker->busy = true;
            worker->source = job->request.source;
            worker->handle = job->request.handle;
            worker->request = job->request.request;
            // A worker process's statement is timed from when the process has it.
            worker->startedMs = pool->workerProgram.isEmpty() ? executorClock().elapsed() : -1;
            worker->timedOut = false;
            worker->cancelled = false;
            worker->preempted = false;
            worker->batchDeadline = job->request.batch ? job->request.deadline : QDeadlineTimer(QDeadlineTimer::Forever);
            worker->requesterGone = false;
            worker->interruptAsked = false;
            worker->credits = 0;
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
        if (!pool->workerProgram.isEmpty()) {
            if (process && processAlias != job->request.aliasName)
                process.reset();
            processAlias = job->request.aliasName;
            answer = runInProcess(process, databaseFile, pool->workerProgram, job->request, pool->statementTimeoutMs,
                                  pool->readOnly, worker->wake.get(), [&](pid_t pid) {
                                      std::lock_guard lock(pool->mutex);
                                      worker->pid = pid;
                                      if (pid <= 0)
                                          return;
                                      worker->startedMs = executorClock().elapsed();
                                      // Asked before the process was there to ask.
                                      if (worker->interruptAsked)
                                          ::kill(pid, SIGUSR1);
                                  }, pages, [&] {
                                      std::lock_guard lock(pool->mutex);
                                      return worker->interruptAsked;
                                  });
        } else if (const InThreadSessions &make = inThreadSessions(); !make) {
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
        worker->pid = -1;
        // Stopped by us: the requester learns why, unless the statement had come to its end
        // meanwhile (its changes are then made, and its answer says so).
        const bool stopped = !ranToItsEnd(answer);
        if (worker->timedOut && stopped)
            answer = {rkTextResult, statementTimeoutText(pool->statementTimeoutMs).toUtf8(),
                      QStringLiteral("cancelled after %1 ms").arg(pool->statementTimeoutMs), answer.paged};
        else if (worker->requesterGone && stopped)
            answer = {rkTextResult, batchAbandonedText().toUtf8(), QStringLiteral("rolled back: its requester stopped waiting"),
                      answer.paged};
        else if (worker->preempted && stopped)
            answer = {rkTextResult, preemptedText(executorClock().elapsed() - worker->startedMs).toUtf8(),
                      QStringLiteral("stopped: busy"), answer.paged};
        const bool wanted = !worker->cancelled && !pool->stopping && pool->receiver;
        worker->busy = false;
        worker->startedMs = -1;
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
    process.reset(); // its socket closes; killed if it does not end by itself
    std::lock_guard lock(pool->mutex);
    worker->ended = true;
    pool->stopped.notify_all();
}

} // namespace remotesql
