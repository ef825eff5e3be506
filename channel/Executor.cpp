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
    return remotesql::sqliteHandle(database.connection().driver());
}

// Whether the connection is inside a transaction a statement opened and left open.
bool transactionLeftOpen(const TDatabase &database)
{
    if (sqlite3 *db = sqliteHandle(database))
        return sqlite3_get_autocommit(db) == 0;
    if (database.connection().driver()->dbmsType() == QSqlDriver::PostgreSQL) {
        // Outside a transaction block every statement is a transaction of its own, which
        // starts when the statement does.
        QSqlQuery q(database.connection());
        return q.exec(QStringLiteral("select now() <> statement_timestamp()")) && q.next() && q.value(0).toBool();
    }
    return false;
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
    // Nothing of a statement is cut away: what follows a NUL would otherwise be lost, and the
    // statement run would not be the one sent.
    if (statement.contains('\0'))
        return {rkTextResult, QByteArrayLiteral("The statement contains a NUL byte; nothing was run"),
                QStringLiteral("refused: NUL byte")};

    // Per-statement objects, freed in the order packet stream, client data set, provider,
    // query on every path out of here.
    QObject owner;
    std::unique_ptr<TQuery> query(new TQuery(&owner));
    std::unique_ptr<TDataSetProvider> provider;
    std::unique_ptr<TClientDataSet> dataSet;
    std::unique_ptr<QBuffer> packet;

    query->DatabaseName = database.DatabaseName();
    query->Text = QString::fromUtf8(statement); // line breaks as they came
    const auto text = [](const QString &t) { return Executor::Answer{rkTextResult, t.toUtf8(), QString()}; };
    Executor::Answer answer;
    const Result<bool> ran = query->Execute();
    if (!ran) {
        answer = text(ran.errorString());
    } else if (ran.value()) {
        // A result set, whatever the statement's first word.
        provider.reset(new TDataSetProvider(&owner));
        provider->setObjectName(QStringLiteral("RemoteSQLProvider"));
        provider->DataSet = query.get();
        dataSet.reset(new TClientDataSet(&owner));
        dataSet->ProviderName = provider->objectName();
        packet = std::make_unique<QBuffer>();
        packet->open(QIODevice::ReadWrite);
        if (Status s = dataSet->Open(); !s)
            answer = text(s.errorString());
        else if (const std::optional<QString> problem = packetProblem(dataSet->table()))
            answer = text(*problem);
        else if (Status w = dataSet->SaveToStream(*packet); !w)
            answer = text(w.errorString());
        // What no requester would decode is as good as too large to send.
        else if (packet->size() > SharedSectionSize || packetBodyBytes(packet->data()) > packet::MaxBodyBytes)
            answer = text(tooLargeText());
        else
            answer = {rkDataResult, packet->data(), QString()};
    } else {
        answer = text(rowsAffectedText(query->RowsChanged));
    }
    if (answer.kind == rkDataResult)
        answer.outcome = QStringLiteral("%1 rows").arg(dataSet->table().rows.size());
    else if (ran && !ran.value() && answer.payload == rowsAffectedText(query->RowsChanged).toUtf8())
        answer.outcome = QStringLiteral("%1 rows changed").arg(query->RowsChanged);
    else
        answer.outcome = QStringLiteral("error: ") + QString::fromUtf8(answer.payload).section(QLatin1Char('\n'), 0, 0).left(120);
    query->Close();

    // No requester's statement may run inside another's transaction.
    if (transactionLeftOpen(database)) {
        QSqlQuery(database.connection()).exec(QStringLiteral("ROLLBACK"));
        const QByteArray notice("The transaction this statement left open was rolled back: every "
                                "request runs in a transaction of its own");
        answer = {rkTextResult, answer.kind == rkTextResult ? answer.payload + "\r\n" + notice : notice,
                  answer.outcome + QStringLiteral(", transaction rolled back")};
    }
    return answer;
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

Executor::Executor(int workers, int statementTimeoutMs, bool readOnly, QObject *parent)
    : QObject(parent),
      m_workerCount(std::max(1, workers)),
      m_statementTimeoutMs(statementTimeoutMs),
      m_readOnly(readOnly)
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
            worker.database->setReadOnly(m_readOnly);
        }
        if (Status s = openForStatements(*worker.database, m_statementTimeoutMs); !s) {
            answer = {rkTextResult, s.errorString().toUtf8(), QStringLiteral("error: ") + s.errorString()};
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
                answer = {rkTextResult, statementTimeoutText(m_statementTimeoutMs).toUtf8(),
                          QStringLiteral("cancelled after %1 ms").arg(m_statementTimeoutMs)};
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
