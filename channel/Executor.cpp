#include "Executor.h"

#include "ClientDataSet.h"
#include "Database.h"
#include "ResultSetReader.h"
#include "SqlText.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QPointer>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>

#include <sqlite3.h>

#include <atomic>

Q_DECLARE_LOGGING_CATEGORY(lcSql)

namespace remotesql {

namespace {
constexpr int WatchIntervalMs = 50;

sqlite3 *sqliteHandle(const TDatabase &database)
{
    const QVariant handle = database.connection().driver()->handle();
    if (handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0)
        return *static_cast<sqlite3 *const *>(handle.constData());
    return nullptr;
}

// Opens a worker's connection. A server cancels a statement after the time-out by itself; an
// SQLite statement is interrupted by the watch timer.
Status openForStatements(TDatabase &database, int statementTimeoutMs)
{
    if (database.Connected())
        return success();
    if (Status s = database.Open(); !s)
        return s;
    if (sqlite3 *db = sqliteHandle(database)) {
        // No value larger than a result could ever be, no other database file reached, no
        // extension loaded: a peer reaches this database and nothing more.
        sqlite3_limit(db, SQLITE_LIMIT_LENGTH, int(MaxResultBytes));
        sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
        sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    }
    if (statementTimeoutMs > 0 && database.connection().driver()->dbmsType() == QSqlDriver::PostgreSQL) {
        QSqlQuery set(database.connection());
        if (!set.exec(QStringLiteral("SET statement_timeout = %1").arg(statementTimeoutMs)))
            qCWarning(lcSql) << "statement_timeout not set:" << set.lastError().text();
    }
    return success();
}

QString statementTimeoutText(int ms)
{
    return QStringLiteral("The statement was cancelled: it ran longer than %1 ms").arg(ms);
}
} // namespace

Executor::Answer executeStatement(const QByteArray &statement, TDatabase &database)
{
    // Per-statement objects, freed in the order packet stream, client data set, provider,
    // query on every path out of here.
    QObject owner;
    std::unique_ptr<TQuery> query(new TQuery(&owner));
    std::unique_ptr<TDataSetProvider> provider;
    std::unique_ptr<TClientDataSet> dataSet;
    std::unique_ptr<QBuffer> packet;

    query->DatabaseName = database.DatabaseName();
    query->SQL = loadLines(statement);
    if (isQuery(query->text())) {
        provider.reset(new TDataSetProvider(&owner));
        provider->setObjectName(QStringLiteral("RemoteSQLProvider"));
        provider->DataSet = query.get();
        dataSet.reset(new TClientDataSet(&owner));
        dataSet->ProviderName = provider->objectName();
        if (Status s = dataSet->Open(); !s)
            return {rkTextResult, s.errorString().toUtf8()};
        packet = std::make_unique<QBuffer>();
        packet->open(QIODevice::ReadWrite);
        if (Status s = dataSet->SaveToStream(*packet); !s)
            return {rkTextResult, s.errorString().toUtf8()};
        if (packet->size() > SharedSectionSize)
            return {rkTextResult, tooLargeText().toUtf8()};
        return {rkDataResult, packet->data()};
    }
    const Result<qint64> rows = query->ExecSQL();
    if (!rows)
        return {rkTextResult, rows.errorString().toUtf8()};
    return {rkTextResult, rowsAffectedText(rows.value()).toUtf8()};
}

struct Executor::Worker {
    std::mutex mutex;           // guards running, startedMs and timedOut
    sqlite3 *running = nullptr; // the connection of the statement being run, for interrupting it
    qint64 startedMs = -1;      // on the executor's clock; -1: idle
    bool timedOut = false;
    std::unique_ptr<TDatabase> database; // lives and dies on the worker's thread
};

namespace {
QElapsedTimer &executorClock()
{
    static QElapsedTimer clock = [] {
        QElapsedTimer c;
        c.start();
        return c;
    }();
    return clock;
}
} // namespace

Executor::Executor(int workers, int statementTimeoutMs, QObject *parent)
    : QObject(parent),
      m_workerCount(std::max(1, workers)),
      m_statementTimeoutMs(statementTimeoutMs)
{
    executorClock();
}

Executor::~Executor()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_jobs.clear();
    }
    m_wake.notify_all();
    for (auto &worker : m_workers) {
        std::lock_guard lock(worker->mutex);
        if (worker->running)
            sqlite3_interrupt(worker->running);
    }
    for (std::thread &t : m_threads)
        t.join();
}

qsizetype Executor::queued() const
{
    std::lock_guard lock(m_mutex);
    return qsizetype(m_jobs.size());
}

void Executor::run(const QByteArray &statement, const QString &aliasName, Done done)
{
    if (m_threads.empty()) {
        for (int i = 0; i < m_workerCount; ++i) {
            m_workers.push_back(std::make_unique<Worker>());
            Worker *worker = m_workers.back().get();
            m_threads.emplace_back([this, worker] { workerLoop(*worker); });
        }
        if (m_statementTimeoutMs > 0) {
            m_watch = new QTimer(this);
            m_watch->setInterval(WatchIntervalMs);
            connect(m_watch, &QTimer::timeout, this, &Executor::checkRunTimes);
            m_watch->start();
        }
    }
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(Job{statement, aliasName, std::move(done)});
    }
    m_wake.notify_one();
}

void Executor::checkRunTimes()
{
    const qint64 now = executorClock().elapsed();
    for (auto &worker : m_workers) {
        std::lock_guard lock(worker->mutex);
        if (worker->running && worker->startedMs >= 0 && !worker->timedOut
            && now - worker->startedMs > m_statementTimeoutMs) {
            worker->timedOut = true;
            sqlite3_interrupt(worker->running);
        }
    }
}

void Executor::workerLoop(Worker &worker)
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_stopping)
                break;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }

        Answer answer;
        if (!worker.database || worker.database->AliasName() != job.aliasName) {
            worker.database.reset();
            worker.database = std::make_unique<TDatabase>();
            worker.database->setAliasName(job.aliasName);
            worker.database->setDatabaseName(QStringLiteral("remotesql-worker"));
        }
        if (Status s = openForStatements(*worker.database, m_statementTimeoutMs); !s) {
            answer = {rkTextResult, s.errorString().toUtf8()};
        } else {
            {
                std::lock_guard lock(worker.mutex);
                worker.running = sqliteHandle(*worker.database);
                worker.startedMs = executorClock().elapsed();
                worker.timedOut = false;
            }
            answer = executeStatement(job.statement, *worker.database);
            std::lock_guard lock(worker.mutex);
            if (worker.timedOut)
                answer = {rkTextResult, statementTimeoutText(m_statementTimeoutMs).toUtf8()};
            worker.running = nullptr;
            worker.startedMs = -1;
        }

        // Back to the executor's thread; dropped there if the executor is gone.
        QPointer<Executor> self(this);
        QMetaObject::invokeMethod(
                this,
                [self, done = std::move(job.done), answer = std::move(answer)]() mutable {
                    if (self && done)
                        done(std::move(answer));
                },
                Qt::QueuedConnection);
    }
    worker.database.reset();
}

} // namespace remotesql
