#include "ServingSession.h"

#include "ResultSetReader.h"

#include <QLoggingCategory>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstring>
#include <mutex>
#include <thread>

Q_DECLARE_LOGGING_CATEGORY(lcSql)

namespace remotesql {

namespace {

PGconn *postgresHandle(const QSqlDriver *driver)
{
    if (!driver)
        return nullptr;
    const QVariant handle = driver->handle();
    // The driver names the type by its struct.
    if (handle.isValid() && (qstrcmp(handle.typeName(), "pg_conn*") == 0 || qstrcmp(handle.typeName(), "PGconn*") == 0))
        return *static_cast<PGconn *const *>(handle.constData());
    return nullptr;
}

bool oneOf(const char *name, std::initializer_list<const char *> names)
{
    if (!name)
        return false;
    for (const char *n : names) {
        if (sqlite3_stricmp(name, n) == 0)
            return true;
    }
    return false;
}

// Pragmas that only describe the database, whatever their argument.
bool describingPragma(const char *name)
{
    return oneOf(name, {"table_info", "table_xinfo", "table_list", "index_info", "index_list",
                        "index_xinfo", "foreign_key_list", "foreign_key_check", "integrity_check",
                        "quick_check", "collation_list", "function_list", "module_list",
                        "pragma_list", "compile_options", "database_list"});
}

// Pragmas whose value may be read (without an argument), never set.
bool readablePragma(const char *name)
{
    return oneOf(name, {"data_version", "page_count", "page_size", "freelist_count",
                        "schema_version", "user_version", "application_id", "encoding",
                        "journal_mode", "auto_vacuum", "foreign_keys", "cache_size",
                        "max_page_count"});
}

// Functions nobody on the network has any business calling: pointers into the library
// (fts3_tokenizer, which with a forged pointer calls anywhere), code loading, files, and the
// r-tree's debugging functions that parse whatever blob they get.
bool refusedFunction(const char *name)
{
    return oneOf(name, {"fts3_tokenizer", "load_extension", "readfile", "writefile", "edit",
                        "fsdir", "lsmode", "sqlar_compress", "sqlar_uncompress", "rtreenode",
                        "rtreedepth", "sqlite_log"});
}

// SQLite answers a refusal with "not authorized"; the reason is kept for the requester.
int authorize(void *lastRefusal, int action, const char *arg1, const char *arg2, const char *database,
              const char *)
{
    QString why = sqliteRefusal(action, arg1, arg2, database);
    if (why.isEmpty())
        return SQLITE_OK;
    if (lastRefusal)
        *static_cast<QString *>(lastRefusal) = std::move(why);
    return SQLITE_DENY;
}

// Inside a batch's transaction: as authorize(), and no statement may begin, commit or roll back
// a transaction (however its text is dressed), since the batch is one transaction of its own.
// Savepoints are another action, and stay.
int authorizeInBatch(void *lastRefusal, int action, const char *arg1, const char *arg2, const char *database,
                     const char *trigger)
{
    if (action != SQLITE_TRANSACTION)
        return authorize(lastRefusal, action, arg1, arg2, database, trigger);
    if (lastRefusal)
        *static_cast<QString *>(lastRefusal) = QStringLiteral("A statement of a batch may not begin or end a "
                                                              "transaction: the batch is one transaction of its own");
    return SQLITE_DENY;
}

std::once_flag heapLimitOnce;

QString temporaryRefusal()
{
    return QStringLiteral("Temporary tables, views, indexes and triggers are refused: every request "
                          "starts from a clean session, so they could serve no later request");
}

} // namespace

QString sqliteRefusal(int action, const char *arg1, const char *arg2, const char *database)
{
    switch (action) {
    case SQLITE_PRAGMA:
        if (describingPragma(arg1) || (readablePragma(arg1) && !arg2))
            return {};
        return QStringLiteral("The pragma %1 is refused: statements from the network may only read "
                              "what the database holds, not change the session or the process")
                .arg(QString::fromUtf8(arg1 ? arg1 : "?"));
    case SQLITE_FUNCTION:
        if (refusedFunction(arg2))
            return QStringLiteral("The function %1 is refused").arg(QString::fromUtf8(arg2));
        return {};
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
        return QStringLiteral("Attaching another database file is refused");
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
        return temporaryRefusal();
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_VTABLE:
        // "create table temp.t" names the schema instead of saying TEMP.
        if (database && sqlite3_stricmp(database, "temp") == 0)
            return temporaryRefusal();
        return {};
    default:
        return {};
    }
}

Status confineSqlite(sqlite3 *db, QString *lastRefusal)
{
    // A worker process sets its own, smaller, limit before it opens its connection.
    std::call_once(heapLimitOnce, [] {
        if (sqlite3_hard_heap_limit64(-1) == 0)
            sqlite3_hard_heap_limit64(serving::MaxSqliteHeapBytes);
    });
    struct Setting {
        int op;
        int value;
        const char *name;
    };
    // DEFENSIVE: no writable_schema, no journal games, no direct page access. TRUSTED_SCHEMA
    // off: the schema (which a writer may have shaped) calls no function with side effects.
    // No tokenizer pointers, no extensions.
    const Setting settings[] = {
            {SQLITE_DBCONFIG_DEFENSIVE, 1, "defensive"},
            {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, "trusted_schema"},
            {SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, "fts3_tokenizer"},
            {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, "load_extension"},
            {SQLITE_DBCONFIG_ENABLE_TRIGGER, 1, "triggers"},
    };
    for (const Setting &s : settings) {
        int now = -1;
        if (sqlite3_db_config(db, s.op, s.value, &now) != SQLITE_OK || now != s.value)
            return Status::failure(QStringLiteral("SQLite refused the setting %1").arg(QLatin1String(s.name)));
    }
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, int(MaxResultBytes));
    sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, serving::MaxSqlBytes);
    sqlite3_limit(db, SQLITE_LIMIT_COLUMN, serving::MaxColumns);
    sqlite3_limit(db, SQLITE_LIMIT_COMPOUND_SELECT, serving::MaxCompoundSelect);
    sqlite3_limit(db, SQLITE_LIMIT_EXPR_DEPTH, serving::MaxExpressionDepth);
    sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, serving::MaxLikePatternBytes);
    sqlite3_limit(db, SQLITE_LIMIT_TRIGGER_DEPTH, serving::MaxTriggerDepth);
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_limit(db, SQLITE_LIMIT_WORKER_THREADS, 0);
    if (sqlite3_set_authorizer(db, authorize, lastRefusal) != SQLITE_OK)
        return Status::failure(QStringLiteral("SQLite refused the authorizer"));
    return success();
}

// PostgreSQL's warnings reach us as notices: the one that says a transaction was already open
// tells that the statement was a BEGIN of its own. Notices go no further: their text is the
// statement's to choose, and libpq would print it on the serving process's standard error.
struct ServingSession::NoticeChain {
    ServingSession *session = nullptr;

    static void receive(void *arg, const PGresult *result)
    {
        auto *chain = static_cast<NoticeChain *>(arg);
        const char *state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
        if (state && std::strcmp(state, "25001") == 0) // active_sql_transaction
            chain->session->m_sawNestedBegin = true;
    }
};

ServingSession::ServingSession(const QString &aliasName, bool readOnly, int statementTimeoutMs)
    : m_database(std::make_unique<TDatabase>()),
      m_readOnly(readOnly),
      m_statementTimeoutMs(statementTimeoutMs)
{
    m_database->setAliasName(aliasName);
    m_database->setDatabaseName(QStringLiteral("remotesql-worker"));
    m_database->setReadOnly(readOnly);
}

ServingSession::~ServingSession()
{
    close();
}

void ServingSession::close()
{
    m_signalSqlite.store(nullptr);
    m_signalCancel.store(nullptr);
    {
        std::lock_guard lock(m_handles);
        m_sqlite = nullptr;
        m_cancel.reset();
    }
    m_database->Close();
    m_notices.reset();
}

int ServingSession::progress(void *session)
{
    return static_cast<ServingSession *>(session)->m_interrupted.load() ? 1 : 0;
}

bool ServingSession::lost() const
{
    if (!m_database->Connected())
        return true;
    const PGconn *conn = postgresHandle(m_database->connection().driver());
    return conn && PQstatus(conn) == CONNECTION_BAD;
}

Status ServingSession::open()
{
    if (m_database->Connected())
        return success();
    if (Status s = m_database->Open(); !s)
        return s;
    const QSqlDriver *driver = m_database->connection().driver();
    if (sqlite3 *db = sqliteHandle(driver)) {
        if (Status s = setJournalMode(db); !s) {
            close();
            return s;
        }
        if (Status s = confineSqlite(db, &m_lastRefusal); !s) {
            close();
            return s;
        }
        sqlite3_progress_handler(db, serving::ProgressSteps, &ServingSession::progress, this);
        std::lock_guard lock(m_handles);
        m_sqlite = db;
        m_signalSqlite.store(db);
    } else if (PGconn *conn = postgresHandle(driver)) {
        m_postgres = true;
        m_notices = std::make_unique<NoticeChain>();
        m_notices->session = this;
        PQsetNoticeReceiver(conn, &NoticeChain::receive, m_notices.get());
        std::shared_ptr<void> cancel(PQgetCancel(conn), [](void *c) { PQfreeCancel(static_cast<PGcancel *>(c)); });
        if (!cancel) {
            close();
            return Status::failure(QStringLiteral("PostgreSQL gave no way to cancel a statement"));
        }
        std::lock_guard lock(m_handles);
        m_signalCancel.store(cancel.get());
        m_cancel = std::move(cancel);
    }
    return success();
}

Status ServingSession::setJournalMode(sqlite3 *db)
{
    // Before the authorizer, which lets no statement set a pragma.
    sqlite3_stmt *statement = nullptr;
    QByteArray mode;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &statement, nullptr) == SQLITE_OK
        && sqlite3_step(statement) == SQLITE_ROW)
        mode = QByteArray(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0))).toLower();
    sqlite3_finalize(statement);
    m_writeAheadLog = mode == "wal";
    if (!m_keepJournal || m_readOnly || mode != "delete")
        return success();
    if (sqlite3_exec(db, "PRAGMA journal_mode = TRUNCATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return Status::failure(QStringLiteral("SQLite refused to keep its journal file: %1")
                                       .arg(QString::fromUtf8(sqlite3_errmsg(db))));
    return success();
}

int ServingSession::serverSocket() const
{
    if (!m_database->Connected())
        return -1;
    const PGconn *conn = postgresHandle(m_database->connection().driver());
    return conn ? PQsocket(conn) : -1;
}

Status ServingSession::execute(const char *sql)
{
    QSqlQuery q(m_database->connection());
    if (!q.exec(QString::fromLatin1(sql)))
        return Status::failure(databaseErrorText(q.lastError()));
    return success();
}

Status ServingSession::begin()
{
    m_sawNestedBegin = false;
    m_lastRefusal.clear();
    if (!m_postgres)
        return success();
    Status s = execute(m_readOnly ? "BEGIN READ ONLY" : "BEGIN");
    // Through a query, so that the transaction has taken its snapshot: a statement can then no
    // longer make it read-write.
    // The server's own time-out stands behind ours (which answers with the cancel text): a
    // little later, so that ours normally comes first.
    if (s && m_statementTimeoutMs > 0)
        s = execute(QStringLiteral("SELECT set_config('statement_timeout', '%1', true)")
                            .arg(m_statementTimeoutMs + serving::ServerTimeoutMarginMs)
                            .toLatin1()
                            .constData());
    else if (s && m_readOnly)
        s = execute("SELECT 1");
    if (!s)
        close();
    return s;
}

Status ServingSession::openBatch()
{
    const QSqlDriver *driver = m_database->Connected() ? m_database->connection().driver() : nullptr;
    if (sqlite3 *db = sqliteHandle(driver)) {
        // IMMEDIATE: a batch that writes takes the write lock before its first statement, so it
        // never fails half-way for want of it.
        if (sqlite3_exec(db, m_readOnly ? "BEGIN" : "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
            return Status::failure(QString::fromUtf8(sqlite3_errmsg(db)));
        sqlite3_set_authorizer(db, authorizeInBatch, &m_lastRefusal);
        return success();
    }
    return inBatch() ? success() : Status::failure(QStringLiteral("the request's transaction is not open"));
}

bool ServingSession::inBatch() const
{
    const QSqlDriver *driver = m_database->Connected() ? m_database->connection().driver() : nullptr;
    if (sqlite3 *db = sqliteHandle(driver))
        return sqlite3_get_autocommit(db) == 0;
    if (const PGconn *conn = postgresHandle(driver))
        return PQtransactionStatus(conn) == PQTRANS_INTRANS && !m_sawNestedBegin;
    return false;
}

Status ServingSession::closeBatch(bool commit)
{
    const QSqlDriver *driver = m_database->Connected() ? m_database->connection().driver() : nullptr;
    if (sqlite3 *db = sqliteHandle(driver)) {
        sqlite3_set_authorizer(db, authorize, &m_lastRefusal); // the batch's own end may go
        if (sqlite3_get_autocommit(db) != 0)
            return commit ? Status::failure(QStringLiteral("the transaction had ended before its commit"))
                          : success();
        if (commit && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK)
            return success();
        const QString why = commit ? QString::fromUtf8(sqlite3_errmsg(db)) : QString();
        // What is left open is rolled back (end() closes the connection when even that fails).
        if (sqlite3_get_autocommit(db) == 0)
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return commit ? Status::failure(why) : success();
    }
    PGconn *conn = postgresHandle(driver);
    if (!conn)
        return Status::failure(QStringLiteral("the connection to the server was lost"));
    const PGTransactionStatusType status = PQtransactionStatus(conn);
    if (status == PQTRANS_INTRANS && commit && !m_sawNestedBegin) {
        if (Status s = execute("COMMIT"); !s) {
            if (PQtransactionStatus(conn) != PQTRANS_IDLE)
                static_cast<void>(execute("ROLLBACK"));
            return s;
        }
        return success();
    }
    if (status == PQTRANS_INTRANS || status == PQTRANS_INERROR)
        static_cast<void>(execute("ROLLBACK"));
    return commit ? Status::failure(QStringLiteral("the transaction had ended before its commit")) : success();
}

Result<QString> ServingSession::end()
{
    using R = Result<QString>;
    const QSqlDriver *driver = m_database->Connected() ? m_database->connection().driver() : nullptr;
    const QString leftOpen = QStringLiteral("The transaction this statement left open was rolled back: "
                                            "every request runs in a transaction of its own");
    if (sqlite3 *db = sqliteHandle(driver)) {
        if (sqlite3_get_autocommit(db) != 0)
            return QString();
        if (const int rc = sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr); rc != SQLITE_OK) {
            const QString why = QString::fromUtf8(sqlite3_errmsg(db));
            close(); // closing ends the transaction
            return R::failure(QStringLiteral("The transaction this statement left open could not be "
                                             "rolled back (%1); the connection was closed, which ends it")
                                      .arg(why));
        }
        return leftOpen;
    }
    PGconn *conn = postgresHandle(driver);
    if (!conn)
        return QString();
    QString notice;
    Status s = success();
    switch (PQtransactionStatus(conn)) {
    case PQTRANS_IDLE: // the statement ended the transaction itself
        break;
    case PQTRANS_INTRANS:
        if (m_sawNestedBegin) {
            s = execute("ROLLBACK");
            notice = leftOpen;
        } else if (s = execute("COMMIT"); !s) {
            notice = QStringLiteral("The changes were not committed: %1").arg(s.errorString());
            // A failed COMMIT ends the transaction; the session goes on.
            s = PQtransactionStatus(conn) == PQTRANS_IDLE ? success() : s;
        }
        break;
    case PQTRANS_INERROR: // the statement failed; its error is the answer
        s = execute("ROLLBACK");
        break;
    default:
        s = Status::failure(QStringLiteral("the connection to the server was lost"));
        break;
    }
    // Settings, temporary tables, prepared statements, cursors, locks and listeners: nothing of
    // this request reaches the next one.
    if (s)
        s = execute("DISCARD ALL");
    if (!s) {
        close();
        return R::failure(QStringLiteral("The session could not be reset for the next request (%1); "
                                         "the connection was closed")
                                  .arg(s.errorString()));
    }
    return notice;
}

void ServingSession::interrupt()
{
    m_interrupted.store(true);
    std::lock_guard lock(m_handles);
    if (m_sqlite)
        sqlite3_interrupt(m_sqlite);
    if (m_cancel) {
        // A cancel request opens a connection to the server: never on the caller's thread,
        // which answers the network.
        std::thread([cancel = m_cancel] {
            char error[256];
            if (!PQcancel(static_cast<PGcancel *>(cancel.get()), error, int(sizeof error)))
                qCWarning(lcSql) << "cancel request failed:" << error;
        }).detach();
    }
}

void ServingSession::interruptFromSignal()
{
    m_interrupted.store(true);
    if (sqlite3 *db = m_signalSqlite.load())
        sqlite3_interrupt(db);
    if (void *cancel = m_signalCancel.load()) {
        char error[256];
        PQcancel(static_cast<PGcancel *>(cancel), error, int(sizeof error));
    }
}

} // namespace remotesql
