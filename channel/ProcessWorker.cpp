#include "ProcessWorker.h"

#include "Batch.h"

#include "Aliases.h"
#include "Sandbox.h"
#include "TempSpace.h"
#include "WorkerFrame.h"
#include "WorkerProcess.h"
#include "WorkerRuntime.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

#include <csignal>

Q_DECLARE_LOGGING_CATEGORY(lcSql)

namespace remotesql {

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

Executor::Answer textAnswer(const QString &text, const QString &outcome)
{
    return Executor::Answer{rkTextResult, text.toUtf8(), outcome};
}
} // namespace

ProcessWorker::ProcessWorker(std::shared_ptr<ExecutorPool> pool, std::shared_ptr<PoolWorker> record, Hooks hooks)
    : m_pool(std::move(pool)), m_record(std::move(record)), m_hooks(std::move(hooks))
{
    m_phaseTimer.setSingleShot(true);
    m_sendTimer.setSingleShot(true);
    m_poke.setSingleShot(true);
    m_poke.setInterval(0);
    QObject::connect(&m_phaseTimer, &QTimer::timeout, [this] {
        const InEvent event(this);
        if (m_phase == Phase::Starting) {
            ended(QStringLiteral("it did not start in %1 ms").arg(Executor::WorkerStartMs));
        } else if (m_phase != Phase::Idle) {
            // Stuck where no interrupt reaches (inside one function call): killed.
            dropProcess(Ending::Kill);
            finish(textAnswer(QStringLiteral("The statement was cancelled: its worker did not stop and was ended"),
                              QStringLiteral("cancelled, worker killed")));
        }
    });
    QObject::connect(&m_sendTimer, &QTimer::timeout, [this] {
        const InEvent event(this);
        ended(QStringLiteral("it stopped reading"));
    });
    QObject::connect(&m_poke, &QTimer::timeout, [this] {
        const InEvent event(this);
        react();
    });
    // Set and called under the pool's lock: only a timer is started.
    std::lock_guard lock(m_pool->mutex);
    m_record->poke = [this] { m_poke.start(); };
}

ProcessWorker::~ProcessWorker()
{
    {
        std::lock_guard lock(m_pool->mutex);
        m_record->poke = nullptr;
    }
    // Not from inside their own signals here: gone at once.
    m_readable.reset();
    m_writable.reset();
    m_errors.reset();
    m_tempWatch.reset();
    dropProcess(Ending::Wait);
}

void ProcessWorker::watchProcess()
{
    m_readable = std::make_unique<QSocketNotifier>(m_process->socket(), QSocketNotifier::Read);
    QObject::connect(m_readable.get(), &QSocketNotifier::activated, [this] { onReadable(); });
    m_writable = std::make_unique<QSocketNotifier>(m_process->socket(), QSocketNotifier::Write);
    m_writable->setEnabled(false);
    QObject::connect(m_writable.get(), &QSocketNotifier::activated, [this] {
        const InEvent event(this);
        flush();
    });
    if (m_process->tempWatch() >= 0) {
        // Planted files go as soon as they are seen (SQLite's own are unlinked as it opens
        // them); the folder is not read after every statement.
        m_tempWatch = std::make_unique<QSocketNotifier>(m_process->tempWatch(), QSocketNotifier::Read);
        QObject::connect(m_tempWatch.get(), &QSocketNotifier::activated, [this] {
            if (m_process->tempDirTouched())
                m_process->clearTempDir();
        });
    }
    if (m_process->errorPipe() >= 0) {
        // Read as it comes: a worker that writes much there must not stall on a full pipe.
        m_errors = std::make_unique<QSocketNotifier>(m_process->errorPipe(), QSocketNotifier::Read);
        QObject::connect(m_errors.get(), &QSocketNotifier::activated, [this] {
            m_process->readErrors();
            if (m_process->errorPipe() < 0) {
                m_errors->setEnabled(false);
                m_errors.release()->deleteLater();
            }
        });
    }
}

QString ProcessWorker::dropProcess(Ending ending)
{
    m_sendTimer.stop();
    m_out.clear();
    m_outSent = 0;
    if (!m_process)
        return {};
    // The process's id stops being published (under the pool's lock) before the process is
    // reaped: a cancel or a time-out that came after would otherwise signal whatever process
    // the system gave that id to next.
    {
        std::lock_guard lock(m_pool->mutex);
        m_record->pid = -1;
    }
    // Unwatched before their descriptors close; possibly from inside their own signal, so
    // deleted later (a disabled notifier watches nothing meanwhile).
    for (std::unique_ptr<QSocketNotifier> *n : {&m_readable, &m_writable, &m_errors, &m_tempWatch}) {
        if (*n) {
            (*n)->setEnabled(false);
            n->release()->deleteLater();
        }
    }
    // From the event loop, a worker still running is killed and left to be reaped later: the
    // thread serves everyone else meanwhile. One that closed its socket is on its way out, and
    // is given a moment so that its requester learns how it ended.
    constexpr int EndingGraceMs = 20;
    const QString why = ending == Ending::Wait ? m_process->reap()
                                               : m_process->abandon(ending == Ending::Closed ? EndingGraceMs : 0);
    m_process.reset();
    return why;
}

void ProcessWorker::start(ExecutorPool::Job job)
{
    m_job = std::move(job);
    m_paged = false;
    m_graceArmed = false;
    if (m_process && m_alias != m_job.request.aliasName)
        dropProcess(Ending::Kill);
    m_alias = m_job.request.aliasName;
    if (!m_process) {
        QStringList args{QStringLiteral("--alias"), m_job.request.aliasName, QStringLiteral("--statement-timeout"),
                         QString::number(m_pool->statementTimeoutMs)};
        if (m_pool->readOnly)
            args << QStringLiteral("--read-only");
        Result<std::unique_ptr<WorkerProcess>> spawned = WorkerProcess::start(m_pool->workerProgram, args, workerTempParent());
        if (!spawned) {
            m_phase = Phase::Running;
            return finish(textAnswer(QStringLiteral("The statement was not run: %1").arg(spawned.errorString()),
                                     QStringLiteral("error: no worker")));
        }
        m_process = std::move(spawned).value();
        const Result<AliasConfig> alias = findAlias(m_job.request.aliasName);
        m_databaseFile = alias && alias->driver == QLatin1String("QSQLITE") ? QFileInfo(alias->databaseName).canonicalFilePath()
                                                                            : QString();
        m_fileBytes = -1;
        m_limits = WorkerLimitsApplied{}; // a new process, even one given an old one's id
        watchProcess();
    }
    if (!m_process->ready) {
        // A new worker says when it has opened its connection and confined itself: the
        // statement's time starts then, not while a program starts.
        m_phase = Phase::Starting;
        m_phaseTimer.start(Executor::WorkerStartMs);
        return;
    }
    begin();
}

void ProcessWorker::begin()
{
    m_phase = Phase::Running;
    m_phaseTimer.stop();
    {
        std::lock_guard lock(m_pool->mutex);
        m_record->pid = m_process->pid();
        m_record->startedMs = executorNowMs();
        // Asked before the process was there to ask.
        if (m_record->interruptAsked)
            ::kill(m_record->pid, SIGUSR1);
    }
    // Its CPU time and file size for this statement, set from here: the worker cannot raise
    // them. Its time-out and a little more; the executor normally ends it first.
    const int timeoutMs = m_pool->statementTimeoutMs;
    const int cpuSeconds = timeoutMs > 0 ? timeoutMs / 1000 + 2 : worker::CpuSecondsCeiling;
    // The database's size is looked at again when it may have changed since (a statement
    // grows it by at most the temporary bound, which the limit adds to it).
    if (!m_databaseFile.isEmpty() && (m_fileBytes < 0 || m_fileBytesAt.hasExpired())) {
        m_fileBytes = statementFileBytes(m_databaseFile);
        m_fileBytesAt = QDeadlineTimer(FileSizeRecheckMs);
    }
    if (Status s = limitWorker(m_process->pid(), cpuSeconds, worker::CpuSecondsCeiling,
                               m_databaseFile.isEmpty() ? -1 : m_fileBytes, executorNowNs(), &m_limits);
        !s)
        qCWarning(lcSql).noquote() << "worker" << m_process->pid() << "not limited:" << s.errorString();
    if (send(encodeFrame(encodeWorkerStatement({bool(m_job.request.onPage), m_job.request.statement, m_job.request.batch}))))
        react();
}

bool ProcessWorker::send(QByteArray frame)
{
    if (!m_out.isEmpty()) {
        // Only a worker that took no word of the last frame gets here: it is not read by us
        // any more than it reads.
        ended(QStringLiteral("it stopped reading"));
        return false;
    }
    m_out = std::move(frame);
    m_outSent = 0;
    m_sendTimer.start(Executor::WorkerSendMs);
    return flush();
}

bool ProcessWorker::flush()
{
    if (!m_process)
        return false;
    while (m_outSent < m_out.size()) {
        const Result<qsizetype> n = m_process->sendSome(QByteArrayView(m_out).sliced(m_outSent));
        if (!n) {
            ended(QString());
            return false;
        }
        if (n.value() == 0) {
            m_writable->setEnabled(true);
            return true;
        }
        m_outSent += n.value();
    }
    m_out.clear();
    m_outSent = 0;
    m_sendTimer.stop();
    m_writable->setEnabled(false);
    return true;
}

void ProcessWorker::onReadable()
{
    const std::weak_ptr<int> alive = m_alive;
    const InEvent event(this);
    bool read = true;
    while (m_process) {
        QByteArray body;
        const qsizetype limit = m_phase == Phase::Starting ? 0 : worker::MaxAnswerBytes;
        switch (m_process->takeFrame(limit, &body, std::exchange(read, false))) {
        case WorkerProcess::Take::Pending:
            return;
        case WorkerProcess::Take::Ended:
            return ended(QString());
        case WorkerProcess::Take::Frame:
            onFrame(std::move(body));
            if (alive.expired())
                return; // its answer's taker ended the executor
            break;
        }
    }
}

void ProcessWorker::onFrame(QByteArray body)
{
    switch (m_phase) {
    case Phase::Idle:
        return ended(QStringLiteral("it sent a frame while it had no statement"));
    case Phase::AwaitingTake:
        return ended(QStringLiteral("it sent a frame while it waited for the word to go on"));
    case Phase::Starting:
        m_process->ready = true;
        return begin();
    case Phase::Running:
        break;
    }
    Result<WorkerAnswer> a = decodeWorkerAnswer(body);
    if (!a)
        return ended(a.errorString());
    if (a->kind == rkPage) {
        if (!m_job.request.onPage || m_graceArmed)
            return ended(QStringLiteral("it sent a page nobody asked for"));
        return onPage(std::move(a->payload));
    }
    // A batch is answered with a batch answer or a text; nothing else with a batch answer.
    const bool batch = m_job.request.batch;
    if ((a->kind == rkBatchResult) != batch && !(batch && a->kind == rkTextResult))
        return ended(QStringLiteral("it sent an answer of kind %1 to a %2")
                             .arg(a->kind)
                             .arg(batch ? QStringLiteral("batch") : QStringLiteral("statement")));
    if (a->kind == rkBatchResult && !decodeBatchAnswer(a->payload))
        return ended(QStringLiteral("it sent a batch answer that does not decode"));
    // It cannot serve another, or it answered before it took its word, or it sent more after
    // its answer: that would be taken for the next statement's.
    if (m_process->buffered())
        qCWarning(lcSql).noquote() << "a worker with no statement ended: it sent more after its answer";
    if (a->retire || !m_out.isEmpty() || m_process->buffered())
        dropProcess(Ending::Kill);
    else if (m_process->tempWatch() < 0)
        m_process->clearTempDir();
    // A place is told only of a statement's own error, and only where the statement has one.
    std::optional<quint32> place;
    if (!batch && !m_paged && a->errorOffset && *a->errorOffset <= quint32(m_job.request.statement.size()))
        place = a->errorOffset;
    finish(Executor::Answer{a->kind, std::move(a->payload), a->outcome, m_paged, place});
}

void ProcessWorker::onPage(QByteArray page)
{
    m_paged = true;
    bool stop = false;
    {
        std::lock_guard lock(m_pool->mutex);
        const PoolWorker &w = *m_record;
        stop = w.cancelled || w.timedOut || w.interruptAsked || m_pool->stopping || !m_pool->receiver;
    }
    if (stop) {
        // Not armed for a worker that is gone: the next statement may have this slot already.
        if (send(encodeFrame(QByteArray(1, char(worker::StopPages)))))
            armGrace();
        return;
    }
    m_phase = Phase::AwaitingTake;
    if (m_inEvent > 0)
        m_job.request.onPage(std::move(page));
    else
        m_hooks.page(m_job.request.onPage, std::move(page));
}

void ProcessWorker::react()
{
    if (m_phase == Phase::Idle)
        return;
    bool asked = false;
    bool stop = false;
    bool more = false;
    {
        std::lock_guard lock(m_pool->mutex);
        PoolWorker &w = *m_record;
        asked = w.interruptAsked;
        stop = asked || w.cancelled || w.timedOut || m_pool->stopping;
        if (m_phase == Phase::AwaitingTake && !stop && w.credits > 0) {
            --w.credits;
            more = true;
        }
    }
    switch (m_phase) {
    case Phase::Idle:
        break;
    case Phase::Starting:
        if (asked) {
            dropProcess(Ending::Kill);
            finish(textAnswer(QStringLiteral("The statement was cancelled before it started"), QStringLiteral("cancelled")));
        }
        break;
    case Phase::Running:
        // The worker has a moment to end the statement itself and stay.
        if (asked && !m_graceArmed)
            armGrace();
        break;
    case Phase::AwaitingTake:
        if (stop) {
            m_phase = Phase::Running;
            if (send(encodeFrame(QByteArray(1, char(worker::StopPages)))))
                armGrace();
        } else if (more) {
            m_phase = Phase::Running;
            static_cast<void>(send(encodeFrame(QByteArray(1, char(worker::NextPage)))));
        }
        break;
    }
}

void ProcessWorker::armGrace()
{
    m_graceArmed = true;
    m_phaseTimer.start(Executor::InterruptGraceMs);
}

void ProcessWorker::ended(const QString &how)
{
    const QString why = dropProcess(how.isEmpty() ? Ending::Closed : Ending::Kill);
    if (m_phase == Phase::Idle) {
        qCWarning(lcSql).noquote() << "a worker with no statement ended:" << (how.isEmpty() ? why : how);
        return;
    }
    const QString said = how.isEmpty() ? why : how;
    finish(textAnswer(QStringLiteral("The statement ended the worker: %1; the next statement gets a new one").arg(said),
                      QStringLiteral("worker ended: ") + said));
}

void ProcessWorker::finish(Executor::Answer answer)
{
    m_phase = Phase::Idle;
    m_phaseTimer.stop();
    m_graceArmed = false;
    answer.paged = answer.paged || m_paged;
    bool wanted = false;
    {
        std::lock_guard lock(m_pool->mutex);
        wanted = m_record->conclude(answer, m_pool->statementTimeoutMs, m_pool->stopping || !m_pool->receiver);
    }
    Executor::Done done = std::move(m_job.done);
    const ExecutorPool::Job job = std::exchange(m_job, ExecutorPool::Job{});
    if (wanted && done) {
        // From the event loop, the answer goes straight on; from inside a call to the
        // executor, it is posted, so that its taker never runs within that call.
        if (m_inEvent > 0) {
            const std::weak_ptr<int> alive = m_alive;
            done(std::move(answer));
            if (alive.expired())
                return;
        } else {
            m_hooks.deliver(job.request, std::move(done), std::move(answer));
        }
    }
    m_hooks.idle();
}

void ProcessWorker::stop(QDeadlineTimer deadline)
{
    m_phaseTimer.stop();
    m_poke.stop();
    if (m_process && (m_phase == Phase::Running || m_phase == Phase::AwaitingTake)) {
        if (m_phase == Phase::AwaitingTake)
            static_cast<void>(m_process->send(encodeFrame(QByteArray(1, char(worker::StopPages))), QDeadlineTimer(50)));
        // A PostgreSQL cancel request that arrived between two commands of a worker cancelled
        // nothing: asked again until the worker is out.
        constexpr int ReinterruptMs = 100;
        while (!deadline.hasExpired()) {
            m_process->signal(SIGUSR1);
            QByteArray body;
            const QDeadlineTimer step(std::clamp<qint64>(deadline.remainingTime(), 1, ReinterruptMs));
            const WorkerProcess::Wait got = m_process->receive(step, worker::MaxAnswerBytes, &body);
            if (got == WorkerProcess::Wait::Ended)
                break;
            if (got != WorkerProcess::Wait::Frame)
                continue;
            const Result<WorkerAnswer> a = decodeWorkerAnswer(body);
            if (!a || a->kind != rkPage)
                break;
            static_cast<void>(m_process->send(encodeFrame(QByteArray(1, char(worker::StopPages))), QDeadlineTimer(50)));
        }
    }
    m_phase = Phase::Idle;
    dropProcess(Ending::Wait);
}

} // namespace remotesql
