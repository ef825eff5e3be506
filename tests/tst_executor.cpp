// The executor's scheduling, once per driver where it matters: one source cannot take every
// worker, may fill the queue only until another asks, and a light source is answered at once
// even when every worker is taken; a statement nobody waits for is not run, a cancelled
// statement is never answered, a time-out and the executor's end interrupt what runs.
#include "DataPacket.h"
#include "Executor.h"
#include "ServingSession.h"
#include "TestDatabases.h"
#include "WorkerProcess.h"

#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QSqlQuery>
#include <QTest>

#include <map>
#include <optional>

#include <sys/wait.h>
#include <unistd.h>

using namespace remotesql;

namespace {
// Runs until interrupted.
const QByteArray Forever = "select count(*) from (with recursive c(x) as (select 1 union all "
                           "select x + 1 from c where x < 1000000000000) select x from c)";

QString text(const Executor::Answer &a)
{
    if (a.kind == rkTextResult)
        return QString::fromUtf8(a.payload);
    const Result<DataTable> table = decodePacket(a.payload);
    return table && !table->rows.isEmpty() ? table->rows.first().value(0).toString() : QStringLiteral("?");
}
} // namespace

class tst_Executor : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void oneSourceMayFillTheQueueUntilAnotherAsks();
    void statementOfALightSourceStopsOneOfTheHeaviest();
    void statementNobodyWaitsForIsNotRun();
    void sendToAWorkerThatStopsReadingHasADeadline();
    void anAbandonedWorkerIsReapedLater_data();
    void anAbandonedWorkerIsReapedLater();
    void foldersOfAKilledServerAreSwept();
    void timeoutInterrupts_data() { drivers(); }
    void timeoutInterrupts();
    void endInterruptsRunningStatements_data() { drivers(); }
    void endInterruptsRunningStatements();
    void pagesAreReadOnlyAsTheyAreTaken_data() { pagingDrivers(); }
    void pagesAreReadOnlyAsTheyAreTaken();
    void statementTimeOutCoversTheWholeResult_data() { pagingDrivers(); }
    void statementTimeOutCoversTheWholeResult();

private:
    void drivers();
    void pagingDrivers();
    // Runs a statement whose result may come in pages; pages land in m_pages.
    void submitPaged(Executor &executor, const QByteArray &sql, const QString &alias, quint16 request,
                     std::optional<Executor::Answer> *final);
    QList<QByteArray> m_pages;
    // Runs a request; its answer lands in m_answers under `key`.
    void submit(Executor &executor, const QString &key, const QByteArray &sql, const QHostAddress &source,
                quint16 request, const QString &alias = QStringLiteral("sqlitetest"),
                QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));

    std::unique_ptr<test::TestAliases> m_aliases;
    std::map<QString, QString> m_answers;
    const QHostAddress m_a{QStringLiteral("10.0.0.1")};
    const QHostAddress m_b{QStringLiteral("10.0.0.2")};
};

void tst_Executor::initTestCase()
{
    m_aliases = std::make_unique<test::TestAliases>();
    ServingSession setup(QStringLiteral("sqlitetest"), false, 0);
    QVERIFY(setup.open().ok());
    QSqlQuery q(setup.database().connection());
    QVERIFY(q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS log (a INTEGER)")));
}

void tst_Executor::drivers()
{
    QTest::addColumn<QString>("alias");
    QTest::addColumn<QByteArray>("slow");
    QTest::newRow("sqlite") << QStringLiteral("sqlitetest") << Forever;
    QTest::newRow("postgres") << QStringLiteral("pgtest") << QByteArray("select pg_sleep(60)");
}

void tst_Executor::submit(Executor &executor, const QString &key, const QByteArray &sql,
                          const QHostAddress &source, quint16 request, const QString &alias,
                          QDeadlineTimer deadline)
{
    Executor::Request r;
    r.statement = sql;
    r.aliasName = alias;
    r.source = source;
    r.handle = 7;
    r.request = request;
    r.deadline = deadline;
    executor.run(std::move(r), [this, key](Executor::Answer a) { m_answers[key] = text(a); });
}

void tst_Executor::oneSourceMayFillTheQueueUntilAnotherAsks()
{
    m_answers.clear();
    Executor executor(4, 0, false);
    // Its share runs, and the whole queue waits: nothing is refused while there is room.
    const int held = Executor::MaxWorkersPerSource + Executor::MaxQueued;
    for (int i = 0; i < Executor::MaxWorkersPerSource; ++i)
        submit(executor, QStringLiteral("a%1").arg(i), Forever, m_a, quint16(i));
    QTRY_COMPARE_WITH_TIMEOUT(executor.queued(), 0, 10000); // running
    for (int i = Executor::MaxWorkersPerSource; i < held; ++i)
        submit(executor, QStringLiteral("a%1").arg(i), Forever, m_a, quint16(i));
    QTRY_COMPARE_WITH_TIMEOUT(executor.queued(), Executor::MaxQueued, 10000);
    QTest::qWait(100); // a refusal would be answered by now
    QVERIFY2(m_answers.empty(), m_answers.empty() ? "" : qPrintable(m_answers.begin()->second));

    // Full: one more of its own is refused...
    submit(executor, QStringLiteral("own"), Forever, m_a, quint16(held));
    QTRY_VERIFY_WITH_TIMEOUT(m_answers.count(QStringLiteral("own")), 5000);
    QVERIFY2(m_answers[QStringLiteral("own")].startsWith(QStringLiteral("The server is busy")),
             qPrintable(m_answers[QStringLiteral("own")]));
    // A refusal still on its way when its requester cancels is not delivered.
    submit(executor, QStringLiteral("own, cancelled"), Forever, m_a, quint16(held + 1));
    executor.cancel(m_a, 7, quint16(held + 1));
    // ...but another machine's takes the place of its newest waiting one, and runs on a
    // worker its share leaves free.
    submit(executor, QStringLiteral("witness"), "select 1", m_b, 1);
    QTRY_COMPARE_WITH_TIMEOUT(m_answers[QStringLiteral("witness")], QStringLiteral("1"), 10000);
    const QString newest = QStringLiteral("a%1").arg(held - 1);
    QVERIFY2(m_answers[newest].startsWith(QStringLiteral("The server is busy")), qPrintable(m_answers[newest]));
    QVERIFY(!m_answers.count(QStringLiteral("own, cancelled")));
    QCOMPARE(int(m_answers.size()), 3);

    // Cancelled, waiting or running, nothing more of the first machine's is answered; its next
    // statement runs once its own are gone.
    for (int i = 0; i < held; ++i)
        executor.cancel(m_a, 7, quint16(i));
    QCOMPARE(executor.queued(), 0);
    submit(executor, QStringLiteral("after"), "select 2", m_a, 1000);
    QTRY_COMPARE_WITH_TIMEOUT(m_answers[QStringLiteral("after")], QStringLiteral("2"), 10000);
    QCOMPARE(int(m_answers.size()), 4);
}

void tst_Executor::statementOfALightSourceStopsOneOfTheHeaviest()
{
    m_answers.clear();
    // Two workers, one statement of each source at a time: A and B each keep one running and
    // one waiting.
    Executor executor(2, 0, false);
    const QHostAddress c(QStringLiteral("10.0.0.3"));
    for (int i = 0; i < 2; ++i) {
        submit(executor, QStringLiteral("a%1").arg(i), Forever, m_a, quint16(i));
        submit(executor, QStringLiteral("b%1").arg(i), Forever, m_b, quint16(i));
    }
    QTRY_COMPARE_WITH_TIMEOUT(executor.queued(), 2, 10000);
    QElapsedTimer clock;
    clock.start();
    submit(executor, QStringLiteral("witness"), "select 3", c, 1);
    QTRY_COMPARE_WITH_TIMEOUT(m_answers[QStringLiteral("witness")], QStringLiteral("3"), 10000);
    qInfo("the witness was answered after %lld ms", clock.elapsed());
    // One running statement of A or B was stopped for it, and its requester told why.
    QCOMPARE(int(m_answers.size()), 2);
    for (const auto &[key, answer] : m_answers) {
        if (key != QLatin1String("witness"))
            QVERIFY2(answer.startsWith(QStringLiteral("The server is busy: this statement was stopped after")),
                     qPrintable(answer));
    }

    // Again for C's next statement, which finds it with nothing else (B, the heaviest now,
    // gives way); but C's one after that, while C has one already, waits its turn.
    submit(executor, QStringLiteral("c1"), Forever, c, 2);
    QTRY_COMPARE_WITH_TIMEOUT(int(m_answers.size()), 3, 10000);
    submit(executor, QStringLiteral("c2"), Forever, c, 3);
    QTest::qWait(Executor::MinRunBeforePreemptMs * 3);
    QCOMPARE(int(m_answers.size()), 3);
    QVERIFY(!m_answers.count(QStringLiteral("c1")));
}

void tst_Executor::statementNobodyWaitsForIsNotRun()
{
    m_answers.clear();
    Executor executor(4, 0, false);
    for (int i = 0; i < Executor::MaxWorkersPerSource; ++i)
        submit(executor, QStringLiteral("busy%1").arg(i), Forever, m_a, quint16(i));
    submit(executor, QStringLiteral("late"), "insert into log values (1)", m_a, 50, QStringLiteral("sqlitetest"),
           QDeadlineTimer(100));
    QTRY_VERIFY_WITH_TIMEOUT(executor.queued() == 1, 5000);
    QTest::qWait(200); // past the requester's deadline while it waits
    for (int i = 0; i < Executor::MaxWorkersPerSource; ++i)
        executor.cancel(m_a, 7, quint16(i));
    submit(executor, QStringLiteral("count"), "select count(*) from log", m_a, 51);
    QTRY_COMPARE_WITH_TIMEOUT(m_answers[QStringLiteral("count")], QStringLiteral("0"), 10000);
    QVERIFY(!m_answers.count(QStringLiteral("late")));
}

void tst_Executor::sendToAWorkerThatStopsReadingHasADeadline()
{
    // A "worker" that never reads its socket: a frame larger than the socket holds is given up
    // at its deadline instead of holding the thread, and the process, its folder and all, goes.
    QTemporaryDir parent;
    Result<std::unique_ptr<WorkerProcess>> process =
            WorkerProcess::start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exec sleep 60")},
                                 parent.path());
    QVERIFY2(process.ok(), qPrintable(process.errorString()));
    const QString folder = process.value()->tempDir();
    QVERIFY(QFileInfo(folder).isDir());
    QElapsedTimer clock;
    clock.start();
    const Status sent = process.value()->send(QByteArray(8 << 20, 'x'), QDeadlineTimer(300));
    QVERIFY(!sent);
    QCOMPARE(sent.errorString(), QStringLiteral("it stopped reading"));
    qInfo("given up after %lld ms", clock.elapsed());
    QVERIFY(process.value()->reap().startsWith(QStringLiteral("killed by signal 9")));
    QVERIFY(!QFileInfo::exists(folder));
}

void tst_Executor::anAbandonedWorkerIsReapedLater_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("graceMs");
    QTest::addColumn<QString>("told");
    QTest::newRow("still running: killed, not waited for") << "exec sleep 60" << 0 << "killed";
    QTest::newRow("ended already") << "exit 3" << 2000 << "exited with status 3";
    QTest::newRow("ends within its moment") << "sleep 0.1; exit 4" << 2000 << "exited with status 4";
}

void tst_Executor::anAbandonedWorkerIsReapedLater()
{
    // The serving thread never waits for a worker to go (a large one takes a while): one that
    // ended is told as it ended, one still running is killed, and both are reaped and their
    // folders removed, the latter once it is gone.
    QFETCH(QString, script);
    QFETCH(int, graceMs);
    QFETCH(QString, told);
    QTemporaryDir parent;
    Result<std::unique_ptr<WorkerProcess>> process =
            WorkerProcess::start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, parent.path());
    QVERIFY2(process.ok(), qPrintable(process.errorString()));
    const QString folder = process.value()->tempDir();
    const pid_t pid = process.value()->pid();
    if (script.startsWith(QLatin1String("exit")))
        QTest::qWait(300); // it has ended by now
    QCOMPARE(process.value()->abandon(graceMs), told);
    QTRY_VERIFY_WITH_TIMEOUT((WorkerProcess::reapAbandoned(), !QFileInfo::exists(folder)), 5000);
    errno = 0;
    QCOMPARE(::kill(pid, 0), -1); // reaped: no zombie of it is left
    QCOMPARE(errno, ESRCH);
}

// A serving process killed outright cannot remove its workers' folders, nor what a spilled
// sort left in them: the next one sweeps them, and nothing of a process that still runs.
void tst_Executor::foldersOfAKilledServerAreSwept()
{
    QTemporaryDir parent;
    QVERIFY(parent.isValid());
    // A process id that is gone: a child that has ended and been waited for.
    const pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    QVERIFY(gone > 0);
    QCOMPARE(::waitpid(gone, nullptr, 0), gone);
    const auto folderWithAFile = [&](const QString &name) {
        QDir(parent.path()).mkdir(name);
        QFile spilled(parent.filePath(name + QStringLiteral("/etilqs_spill")));
        return spilled.open(QIODevice::WriteOnly) && spilled.write(QByteArray(4096, 'x')) == 4096;
    };
    const QString ofTheGone = QStringLiteral("remotesql-worker-%1-aB3dE9").arg(gone);
    const QString ofThisProcess = QStringLiteral("remotesql-worker-%1-Zz0Yy1").arg(::getpid());
    const QString notAWorkerFolder = QStringLiteral("remotesql-worker-%1-notOurs").arg(gone);
    for (const QString &name : {ofTheGone, ofThisProcess, notAWorkerFolder})
        QVERIFY(folderWithAFile(name));
    QCOMPARE(WorkerProcess::sweepLeftTempDirs(parent.path()), 1);
    QVERIFY(!QFileInfo::exists(parent.filePath(ofTheGone)));
    QVERIFY(QFileInfo::exists(parent.filePath(ofThisProcess + QStringLiteral("/etilqs_spill"))));
    QVERIFY(QFileInfo::exists(parent.filePath(notAWorkerFolder + QStringLiteral("/etilqs_spill"))));
}

void tst_Executor::timeoutInterrupts()
{
    QFETCH(QString, alias);
    QFETCH(QByteArray, slow);
    if (alias == QLatin1String("pgtest") && !test::postgresUnavailable().isEmpty())
        QSKIP(qPrintable(test::postgresUnavailable()));
    m_answers.clear();
    // Long enough for the statement after it, which may start a new worker (slow under the
    // sanitizers), to finish within it.
    Executor executor(2, 1500, false);
    submit(executor, QStringLiteral("slow"), slow, m_a, 1, alias);
    QTRY_VERIFY_WITH_TIMEOUT(m_answers.count(QStringLiteral("slow")), 10000);
    // Ours, or on a busy machine the server's own time-out just behind it.
    const QString slowAnswer = m_answers[QStringLiteral("slow")];
    QVERIFY2(slowAnswer.startsWith(QStringLiteral("The statement was cancelled"))
                     || slowAnswer.contains(QStringLiteral("statement timeout")),
             qPrintable(slowAnswer));
    // The connection serves on, with its time-out.
    submit(executor, QStringLiteral("next"), "select 3", m_a, 2, alias);
    QTRY_COMPARE_WITH_TIMEOUT(m_answers[QStringLiteral("next")], QStringLiteral("3"), 10000);
}

void tst_Executor::endInterruptsRunningStatements()
{
    QFETCH(QString, alias);
    QFETCH(QByteArray, slow);
    if (alias == QLatin1String("pgtest") && !test::postgresUnavailable().isEmpty())
        QSKIP(qPrintable(test::postgresUnavailable()));
    m_answers.clear();
    QElapsedTimer clock;
    {
        Executor executor(4, 0, false);
        submit(executor, QStringLiteral("first"), "select 4", m_a, 1, alias);
        QTRY_COMPARE_WITH_TIMEOUT(m_answers[QStringLiteral("first")], QStringLiteral("4"), 10000);
        for (int i = 0; i < 2; ++i)
            submit(executor, QStringLiteral("slow%1").arg(i), slow, m_b, quint16(10 + i), alias);
        // Just given to the workers, perhaps not yet started: the end still reaches them.
        clock.start();
    }
    qInfo("executor ended %lld ms after it was told to", clock.elapsed());
    QVERIFY(!Executor::workersLeftBehind());
    QVERIFY(clock.elapsed() < 10 * Executor::StopWaitMs);
    QCOMPARE(int(m_answers.size()), 1);
}

void tst_Executor::pagingDrivers()
{
    QTest::addColumn<QString>("alias");
    QTest::addColumn<QByteArray>("rows"); // 200000 rows, x from 1
    QTest::newRow("sqlite") << QStringLiteral("sqlitetest")
                            << QByteArray("with recursive c(x) as (select 1 union all select x + 1 from c "
                                          "where x < 200000) select x, 'row ' || x as t from c");
    QTest::newRow("postgres") << QStringLiteral("pgtest")
                              << QByteArray("select x, 'row ' || x as t from generate_series(1, 200000) x");
}

void tst_Executor::submitPaged(Executor &executor, const QByteArray &sql, const QString &alias, quint16 request,
                               std::optional<Executor::Answer> *final)
{
    Executor::Request r;
    r.statement = sql;
    r.aliasName = alias;
    r.source = m_a;
    r.handle = 7;
    r.request = request;
    r.onPage = [this](QByteArray page) { m_pages << page; };
    executor.run(std::move(r), [final](Executor::Answer a) { *final = std::move(a); });
}

void tst_Executor::pagesAreReadOnlyAsTheyAreTaken()
{
    QFETCH(QString, alias);
    QFETCH(QByteArray, rows);
    if (alias == QLatin1String("pgtest") && !test::postgresUnavailable().isEmpty())
        QSKIP(qPrintable(test::postgresUnavailable()));
    m_pages.clear();
    Executor executor(2, 0, false);
    std::optional<Executor::Answer> final;
    submitPaged(executor, rows, alias, 1, &final);
    QTRY_COMPARE_WITH_TIMEOUT(m_pages.size(), 1, 20000);
    // Until the page is taken, nothing more is read.
    QTest::qWait(300);
    QCOMPARE(m_pages.size(), 1);
    QVERIFY(!final);
    qsizetype taken = 0;
    QElapsedTimer clock;
    clock.start();
    while (!final && clock.elapsed() < 60000) {
        if (m_pages.size() > taken) {
            ++taken;
            executor.morePages(m_a, 7, 1);
        }
        QTest::qWait(1);
    }
    QVERIFY(final);
    QVERIFY(final->paged);
    QCOMPARE(final->kind, quint8(rkDataResult));
    m_pages << final->payload;
    qint64 next = 1;
    for (const QByteArray &page : std::as_const(m_pages)) {
        QVERIFY(packetFits(page));
        const Result<DataTable> table = decodePacket(page);
        QVERIFY2(table.ok(), qPrintable(table.errorString()));
        for (const QVariantList &row : table->rows) {
            QCOMPARE(row.at(0).toLongLong(), next);
            QCOMPARE(row.at(1).toString(), QStringLiteral("row %1").arg(next));
            ++next;
        }
    }
    QCOMPARE(next, qint64(200001));
    QVERIFY2(final->outcome.contains(QLatin1String("200000 rows")), qPrintable(final->outcome));

    // A result that fits one packet is one answer, as ever.
    m_pages.clear();
    final.reset();
    submitPaged(executor, "select 5 as n", alias, 2, &final);
    QTRY_VERIFY_WITH_TIMEOUT(final.has_value(), 10000);
    QVERIFY(!final->paged);
    QCOMPARE(text(*final), QStringLiteral("5"));
    QVERIFY(m_pages.isEmpty());
}

void tst_Executor::statementTimeOutCoversTheWholeResult()
{
    QFETCH(QString, alias);
    QFETCH(QByteArray, rows);
    if (alias == QLatin1String("pgtest") && !test::postgresUnavailable().isEmpty())
        QSKIP(qPrintable(test::postgresUnavailable()));
    m_pages.clear();
    // Its pages are never taken: the result stops at the statement's time-out.
    Executor executor(2, 1500, false);
    std::optional<Executor::Answer> final;
    submitPaged(executor, rows, alias, 3, &final);
    QTRY_VERIFY_WITH_TIMEOUT(final.has_value(), 15000);
    // One page at the most (none where reading the first took longer than the time-out, as
    // under the sanitizers).
    QVERIFY(m_pages.size() <= 1);
    QCOMPARE(final->paged, !m_pages.isEmpty());
    QCOMPARE(QString::fromUtf8(final->payload), Executor::statementTimeoutText(1500));
    // The connection serves on.
    final.reset();
    submitPaged(executor, "select 6 as n", alias, 4, &final);
    QTRY_VERIFY_WITH_TIMEOUT(final.has_value(), 10000);
    QCOMPARE(text(*final), QStringLiteral("6"));
}

QTEST_GUILESS_MAIN(tst_Executor)
#include "tst_executor.moc"
