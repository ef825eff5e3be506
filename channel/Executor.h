// Runs statements off the thread that answers the network.
//
// A small pool of worker threads, each with its own database connection (Qt SQL allows a
// connection on one thread only), takes statements in the order they came and hands every
// answer back to the executor's thread as a queued call: a data packet for a statement that
// produced a result set, a message text otherwise or when anything failed. A long statement
// occupies one worker; the others go on answering. A statement that runs longer than the
// statement time-out is interrupted, and so is every running statement when the executor goes.
#pragma once

#include "RemoteSQLHeader.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class QTimer;

namespace remotesql {

class Executor : public QObject
{
    Q_OBJECT
public:
    struct Answer {
        quint8 kind = rkTextResult; // rkTextResult or rkDataResult
        QByteArray payload;
        QString outcome; // for the log: "1200 rows", "7 rows changed", or the error's first line
    };
    using Done = std::function<void(Answer)>;

    static constexpr int DefaultWorkers = 4;

    // statementTimeoutMs <= 0: statements are never interrupted for their time. readOnly: the
    // workers' connections can change nothing (besides an alias's read_only).
    explicit Executor(int workers = DefaultWorkers, int statementTimeoutMs = 0, bool readOnly = false,
                      QObject *parent = nullptr);
    ~Executor() override;

    // Runs `statement` against the database alias `aliasName`; `done` is called on this
    // object's thread, unless the executor is gone by then.
    void run(const QByteArray &statement, const QString &aliasName, Done done);


private:
    struct Job {
        QByteArray statement;
        QString aliasName;
        Done done;
    };
    struct Worker;

    void workerLoop(Worker &worker);
    void checkRunTimes();

    const int m_workerCount;
    const int m_statementTimeoutMs;
    const bool m_readOnly;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stopping = false;
    std::vector<std::unique_ptr<Worker>> m_workers;
    std::vector<std::thread> m_threads;
    QTimer *m_watch = nullptr;
};

// Runs one statement on the calling thread's connection to `aliasName` and builds the answer.
// Exposed for tests and benchmarks.
class TDatabase;
Executor::Answer executeStatement(const QByteArray &statement, TDatabase &database);

} // namespace remotesql
