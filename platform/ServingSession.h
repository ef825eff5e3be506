// A database connection that answers statements from the network.
//
// Whoever sends a statement may be an attacker, and the next requester must not see anything
// the last one did. So a serving connection is:
//  - confined: SQLite cannot reach beyond its own file and its own data (no extensions, no
//    FTS3 tokenizer pointers, no attached files, no schema tricks, no pragma that changes the
//    session or the process, no temporary objects), with limits that fit what a data packet
//    can carry and a heap limit for the whole process; PostgreSQL runs every request in a
//    read-only transaction when serving read-only;
//  - clean per request: begin() before and end() after every statement. SQLite: nothing a
//    statement may create outlives it (temporary objects and session pragmas are refused, a
//    transaction left open is rolled back). PostgreSQL: each request is a transaction of its
//    own with its own statement_timeout, committed or rolled back (checked), then the session
//    is reset (DISCARD ALL), so no setting, temporary table, prepared statement or lock reaches
//    the next requester;
//  - interruptible from any thread: interrupt() ends what runs now, and also a statement
//    that has not quite started yet (SQLite: a progress handler sees the flag; PostgreSQL: a
//    cancel request, sent from a thread of its own so that the caller never waits on the
//    network).
//
// The session lives on the thread that runs its statements; only interrupt() may be called
// from elsewhere.
#pragma once

#include "Database.h"
#include "Result.h"

#include <QString>

#include <atomic>
#include <memory>
#include <mutex>

struct sqlite3;

namespace remotesql {

namespace serving {
// The longest statement text SQLite compiles: the largest transfer.
inline constexpr int MaxSqlBytes = 204800;
// Columns of a result: what a data packet may hold, within what SQLite was built with.
inline constexpr int MaxColumns = 4096;
// Terms of a compound select, depth of an expression, and of triggers, as SQLite's defaults
// for the first two, lower for the last: enough for any real statement, far from the stack.
inline constexpr int MaxCompoundSelect = 500;
inline constexpr int MaxExpressionDepth = 1000;
inline constexpr int MaxTriggerDepth = 100;
// A LIKE or GLOB pattern: matching costs up to its length times the text's.
inline constexpr int MaxLikePatternBytes = 1000;
// SQLite's heap in this process, whatever the statements: rows, sorts and temporary b-trees of
// every serving connection together. A statement that would need more fails with SQLite's
// "out of memory" instead of taking the machine's. With the rows each worker may read
// (MaxResultBytes) this keeps a serving process within 256 MB of what it takes idle.
inline constexpr qint64 MaxSqliteHeapBytes = 128LL * 1024 * 1024;
// The same for a worker process, which holds one connection: four of them stay within the
// 256 MB above idle with what each reads into a result.
inline constexpr qint64 MaxWorkerSqliteHeapBytes = 24LL * 1024 * 1024;
// PostgreSQL's own statement_timeout: the serving time-out and this much more.
inline constexpr int ServerTimeoutMarginMs = 250;
// SQLite calls the progress handler every this many virtual machine steps: how soon an
// interrupt that came before the statement started is seen.
inline constexpr int ProgressSteps = 1000;
} // namespace serving

// Confines an SQLite connection for statements from the network (see above). Called once,
// right after the connection opened; fails when SQLite refuses a setting. The reason for the
// latest refusal is written to *lastRefusal (SQLite itself only says "not authorized").
Status confineSqlite(sqlite3 *db, QString *lastRefusal = nullptr);

// Why the authorizer refuses an action, or empty when it allows it: exposed for tests.
QString sqliteRefusal(int action, const char *arg1, const char *arg2, const char *database);

class ServingSession
{
public:
    ServingSession(const QString &aliasName, bool readOnly, int statementTimeoutMs);
    ~ServingSession();
    ServingSession(const ServingSession &) = delete;
    ServingSession &operator=(const ServingSession &) = delete;

    TDatabase &database() { return *m_database; }
    QString aliasName() const { return m_database->AliasName(); }

    // Set before open(), by a worker whose files are confined: an SQLite database in rollback
    // mode keeps its journal file (journal_mode TRUNCATE: emptied, not removed, at the end of
    // each transaction), since the worker may write only the files that exist when it confines
    // itself. A database in write-ahead-log mode stays in it.
    void setKeepJournal(bool keep) { m_keepJournal = keep; }
    // Opens the connection (unless open) and confines it.
    Status open();
    // Whether the open connection's database uses a write-ahead log (SQLite).
    bool writeAheadLog() const { return m_writeAheadLog; }
    // The socket of the open connection to a database server; -1 for none.
    int serverSocket() const;
    // The connection is closed or lost (a server that broke it off, a client library that could
    // not keep up with it, a failure that closed it): inside a confined worker it cannot be
    // opened again.
    bool lost() const;
    // Starts a request: (PostgreSQL) opens the request's transaction with its time-out. Fails
    // when the connection cannot; it is then closed.
    Status begin();
    // Ends the request whatever the statement did: a text to add to its answer when something
    // had to be undone (empty otherwise), or a failure when the session could not be made
    // clean, after which the connection is closed (closing ends any transaction).
    Result<QString> end();
    // A batch's transaction, between begin() and end(): openBatch() before its first
    // statement (SQLite begins one; PostgreSQL's request is one already), inBatch() after each
    // (false: a statement ended it), closeBatch() after its last: commits when `commit`, else
    // rolls back. A failed commit is rolled back and says why.
    Status openBatch();
    bool inBatch() const;
    Status closeBatch(bool commit);
    // Any thread: interrupts the running statement, and every statement started after it
    // until clearInterrupt(): an interrupt that comes before its statement starts still holds.
    void interrupt();
    // The same from a signal handler (async-signal-safe: atomics, sqlite3_interrupt and
    // PQcancel only); for a worker process whose parent asks with a signal.
    void interruptFromSignal();
    // Called when the connection is given its next request.
    void clearInterrupt() { m_interrupted.store(false); }
    bool interrupted() const { return m_interrupted.load(); }
    // Why SQLite's authorizer refused something in this request; empty when it did not.
    QString lastRefusal() const { return m_lastRefusal; }

private:
    static int progress(void *session);
    Status setJournalMode(sqlite3 *db);
    void close();
    Status execute(const char *sql);

    std::unique_ptr<TDatabase> m_database;
    const bool m_readOnly;
    const int m_statementTimeoutMs;
    std::atomic<bool> m_interrupted{false};
    bool m_postgres = false;
    bool m_keepJournal = false;
    bool m_writeAheadLog = false;
    bool m_sawNestedBegin = false; // PostgreSQL warned that a transaction was already open
    QString m_lastRefusal;

    // Guards the handles interrupt() uses from another thread.
    std::mutex m_handles;
    sqlite3 *m_sqlite = nullptr;
    std::shared_ptr<void> m_cancel; // PostgreSQL's PGcancel for this connection
    // The same two for a signal handler, which may take no lock.
    std::atomic<sqlite3 *> m_signalSqlite{nullptr};
    std::atomic<void *> m_signalCancel{nullptr};

    // PostgreSQL: receives the connection's notices.
    struct NoticeChain;
    std::unique_ptr<NoticeChain> m_notices;
};

} // namespace remotesql
