// Attacks on a real `remotesql serve`, each from one allowed peer, SQLite and PostgreSQL where
// it applies: the serving process stays up, another machine is answered, nothing one requester
// sets reaches the next, its memory stays bounded, and SIGTERM ends it in every state.
//
// The attacker sends raw single-datagram requests from its own loopback address; the witness is
// a channel on another address, waiting for its answers as a program would.
#include "BDERemoteSQLS.h"
#include "Executor.h"
#include "DataPacket.h"
#include "Database.h"
#include "ProcessStats.h"
#include "ServeProcess.h"
#include "TempSpace.h"
#include "TestDatabases.h"
#include "TestNet.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <csignal>

using namespace remotesql;
using remotesql::test::cpuTicks;
using remotesql::test::servingKb;
using remotesql::test::servingTicks;
using remotesql::test::workersOf;

namespace {
// Keeps SQLite busy until interrupted.
const QByteArray SlowSqlite = "select count(*) from (with recursive c(x) as (select 1 union all "
                              "select x + 1 from c where x < 1000000000000) select x from c)";

// What a serving process and its workers may grow by, whatever is sent.
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator pads every block, keeps freed ones in quarantine and maps shadow
// memory besides: the bound is checked, at a level of its own.
constexpr qint64 AllowedKb = 1024 * 1024;
#else
constexpr qint64 AllowedKb = 256 * 1024;
#endif

} // namespace

class tst_ServingAttacks : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void tokenizerCrashAttack();
    void witnessAnsweredWhileOneSourceFloods();
    void witnessAnsweredWhileFortyAddressesKeepSlowStatements();
    void oneMachinesProcessesAllAnswered();
    void forgedSourcesCannotLockOutMachines();
    void spillingStatementStopsAtTheTemporaryBound();
    void memoryStaysBounded();
    void postgresRowsStayBounded();
    void nextRequesterUnaffected_data();
    void nextRequesterUnaffected();
    void sigtermDuringPgSleep();
    void sigtermDuringALongFunctionCall();
    void longFunctionCallEndsAtItsTimeout();
    void crashedWorkerIsReplaced();

private:
    std::unique_ptr<test::ServeProcess> serve(const QHostAddress &at, const QStringList &args);
    // The witness's question: the answer's text, or the first value of its first row.
    // The answer's first value, "N rows in pages", the text, or what went wrong ("<...>").
    // `waitMs`: how long the whole answer may take.
    QString ask(const QHostAddress &server, const QByteArray &sql, int waitMs = 30000);
    // The attacker: one numbered single-datagram request, acknowledged.
    bool send(const QHostAddress &server, const QByteArray &sql, quint16 request);
    // The same from a socket of the caller's.
    static bool sendFrom(QUdpSocket &socket, const QHostAddress &server, quint16 port, const QByteArray &sql,
                         quint16 request, quint8 kind = rkSQLRequest);
    // Waits until the server has logged `count` more answered statements.
    bool waitForAnswered(test::ServeProcess &server, int count, int timeoutMs = 30000);

    std::unique_ptr<test::TestAliases> m_aliases;
    QTemporaryDir m_tmp;
    quint16 m_port = 0;
    QHostAddress m_witness, m_attacker;
    std::unique_ptr<TMyBDERemoteSQL> m_channel;
    QUdpSocket m_raw;
    quint16 m_rawRequest = 1;
};

void tst_ServingAttacks::initTestCase()
{
    m_aliases = std::make_unique<test::TestAliases>();
    m_port = test::randomPort();
    m_witness = test::randomLoopback();
    m_attacker = test::randomLoopback();
    qputenv("REMOTESQL_RUNTIME_DIR", m_tmp.filePath(QStringLiteral("witness")).toUtf8());
    m_channel = std::make_unique<TMyBDERemoteSQL>(nullptr, test::machineSettings(m_witness, m_port, 20000));
    QVERIFY(m_channel->IsServer());
    QVERIFY(m_raw.bind(m_attacker, 0));
    {
        TDatabase db;
        db.setAliasName(QStringLiteral("sqlitetest"));
        db.setDatabaseName(QStringLiteral("setup"));
        QVERIFY(db.Open().ok());
        QSqlQuery q(db.connection());
        QVERIFY(q.exec(QStringLiteral("CREATE TABLE orders (OrderNo INTEGER PRIMARY KEY, Freight REAL)")));
        QVERIFY(q.exec(QStringLiteral("INSERT INTO orders VALUES (1, 1.5), (2, 2.5)")));
    }
    if (test::postgresUnavailable().isEmpty()) {
        TDatabase db;
        db.setAliasName(QStringLiteral("pgtest"));
        db.setDatabaseName(QStringLiteral("setup-pg"));
        QVERIFY(db.Open().ok());
        QSqlQuery q(db.connection());
        QVERIFY(q.exec(QStringLiteral("DROP TABLE IF EXISTS orders")));
        QVERIFY(q.exec(QStringLiteral("CREATE TABLE orders (OrderNo INTEGER PRIMARY KEY, Freight NUMERIC(10,2))")));
        QVERIFY(q.exec(QStringLiteral("INSERT INTO orders VALUES (1, 1.5), (2, 2.5)")));
    }
}

void tst_ServingAttacks::cleanupTestCase()
{
    m_channel.reset();
}

std::unique_ptr<test::ServeProcess> tst_ServingAttacks::serve(const QHostAddress &at, const QStringList &args)
{
    static int machine = 0;
    return std::make_unique<test::ServeProcess>(
            at, m_port, QStringList{QStringLiteral("--timeout"), QStringLiteral("20000")} + args,
            test::machineEnvironment(m_tmp.filePath(QStringLiteral("server%1").arg(++machine))));
}

QString tst_ServingAttacks::ask(const QHostAddress &server, const QByteArray &sql, int waitMs)
{
    const std::unique_ptr<RemoteCall> call(m_channel->StartRemoteSQL(server.toString(), QString::fromUtf8(sql)));
    qint64 pagedRows = 0;
    QObject::connect(call.get(), &RemoteCall::pageReceived, [&](const QByteArray &packet) {
        const Result<DataTable> table = decodePacket(packet);
        pagedRows += table ? table->rows.size() : 0;
    });
    QSignalSpy finished(call.get(), &RemoteCall::finished);
    if (!call->isFinished() && !finished.wait(waitMs))
        return QStringLiteral("<no answer within %1 ms; %2 rows in pages by then>").arg(waitMs).arg(pagedRows);
    if (call->state() != RemoteCall::State::Answered)
        return QStringLiteral("<failed after %1 rows in pages: %2>").arg(pagedRows).arg(call->errorString());
    if (call->isPaged())
        return QStringLiteral("%1 rows in pages").arg(pagedRows);
    const QByteArray payload = call->answer();
    if (!call->isDataPacket())
        return QString::fromUtf8(payload);
    const Result<DataTable> table = decodePacket(payload);
    if (!table || table->rows.isEmpty())
        return QStringLiteral("<no rows>");
    return table->rows.first().value(0).toString();
}

bool tst_ServingAttacks::send(const QHostAddress &server, const QByteArray &sql, quint16 request)
{
    return sendFrom(m_raw, server, m_port, sql, request);
}

bool tst_ServingAttacks::sendFrom(QUdpSocket &socket, const QHostAddress &server, quint16 port, const QByteArray &sql,
                                  quint16 request, quint8 kind)
{
    TRemoteSQLHeader header{9, kind, quint32(sql.size())};
    header.Request = request;
    header.Chunk = 1;
    if (socket.writeDatagram(encodeHeader(header) + sql, server, port) != HeaderLength + sql.size())
        return false;
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        if (!socket.hasPendingDatagrams() && !socket.waitForReadyRead(int(deadline.remainingTime())))
            return false;
        const std::optional<AckInfo> ack = decodeAck(socket.receiveDatagram().data());
        if (ack && ack->request == request)
            return true;
    }
    return false;
}

bool tst_ServingAttacks::waitForAnswered(test::ServeProcess &server, int count, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (int seen = 0; seen < count;) {
        if (test::waitForLine(server.process(), QStringLiteral(" -> "), int(std::max<qint64>(1, deadline.remainingTime())))
                    .isEmpty())
            return false;
        ++seen;
    }
    return true;
}

void tst_ServingAttacks::tokenizerCrashAttack()
{
    // With the tokenizer interface open, this read a pointer into the library, registered a
    // forged one on every worker's connection and made serve call through it.
    const QHostAddress at = test::randomLoopback();
    auto server = serve(at, {QStringLiteral("--alias"), QStringLiteral("sqlitetest"), QStringLiteral("--read-only")});
    QVERIFY2(server->started(), qPrintable(server->output()));
    QVERIFY(!ask(at, "select hex(fts3_tokenizer('simple'))").contains(QLatin1Char('0')));
    for (int i = 0; i < 8; ++i)
        QVERIFY(send(at, "select fts3_tokenizer('evil', X'4141414141414141')", m_rawRequest++));
    QVERIFY(waitForAnswered(*server, 8));
    for (int i = 0; i < 8; ++i)
        QVERIFY(send(at, "create virtual table temp.v using fts3(tokenize=evil)", m_rawRequest++));
    QVERIFY(waitForAnswered(*server, 8));
    QCOMPARE(server->process().state(), QProcess::Running);
    QCOMPARE(ask(at, "select 1"), QStringLiteral("1"));
    QCOMPARE(server->terminate(), 0);
}

void tst_ServingAttacks::witnessAnsweredWhileOneSourceFloods()
{
    const QHostAddress at = test::randomLoopback();
    auto server = serve(at, {QStringLiteral("--alias"), QStringLiteral("sqlitetest"),
                             QStringLiteral("--statement-timeout"), QStringLiteral("60000")});
    QVERIFY2(server->started(), qPrintable(server->output()));
    // While there is room, nothing of one source is refused: its share runs, the rest waits.
    for (int i = 0; i < 16; ++i)
        QVERIFY(send(at, SlowSqlite, m_rawRequest++));
    QCOMPARE(ask(at, "select 1"), QStringLiteral("1"));
    QVERIFY2(!server->output().contains(QStringLiteral("busy")), qPrintable(server->output()));
    // Its statements still run or wait: serve ends anyway.
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(server->terminate(), 0);
    qInfo("serve ended %lld ms after SIGTERM", clock.elapsed());
    QVERIFY2(clock.elapsed() < 2000, "serve waited for its statements");
}

void tst_ServingAttacks::witnessAnsweredWhileFortyAddressesKeepSlowStatements()
{
    // One allowed machine with forty addresses keeps two slow statements going from each; a
    // statement from another machine starts at once (one of the slow ones makes way for it),
    // long before any slow one would end.
    const QHostAddress at = test::randomLoopback();
    auto server = serve(at, {QStringLiteral("--alias"), QStringLiteral("sqlitetest"),
                             QStringLiteral("--statement-timeout"), QStringLiteral("60000")});
    QVERIFY2(server->started(), qPrintable(server->output()));
    std::vector<std::unique_ptr<QUdpSocket>> attackers;
    for (int i = 0; i < 40; ++i) {
        attackers.push_back(std::make_unique<QUdpSocket>());
        QVERIFY(attackers.back()->bind(test::randomLoopback(), 0));
        for (int j = 0; j < 2; ++j)
            QVERIFY(sendFrom(*attackers.back(), at, m_port, SlowSqlite, quint16(j + 1)));
    }
    QElapsedTimer clock;
    clock.start();
    const QString answer = ask(at, "select 1");
    QVERIFY2(answer == QLatin1String("1"), qPrintable(answer + QLatin1Char('\n') + server->output().right(3000)));
    qInfo("the witness was answered %lld ms after 80 slow statements of 40 addresses", clock.elapsed());
    QVERIFY2(clock.elapsed() < 15000, "the witness waited for slow statements to end");
    // The slow statement that made way is logged when its answer's transfer ends; its sender
    // acknowledges nothing, so that is at the time-out.
    QTRY_VERIFY2_WITH_TIMEOUT(server->output().contains(QStringLiteral("stopped: busy")),
                              qPrintable(server->output().right(2000)), 30000);
    QCOMPARE(server->terminate(), 0);
}

void tst_ServingAttacks::oneMachinesProcessesAllAnswered()
{
    // Twenty processes of one machine (exec, through the machine's serving process) ask at
    // once, and nobody else does: every one is answered, none told the server is busy.
    const QHostAddress at = test::randomLoopback();
    auto server = serve(at, {QStringLiteral("--alias"), QStringLiteral("sqlitetest")});
    QVERIFY2(server->started(), qPrintable(server->output()));
    const QByteArray busy = "select count(*) from (with recursive c(x) as (select 1 union all select x + 1 "
                            "from c where x < 200000) select x from c)";
    std::vector<std::unique_ptr<QProcess>> execs;
    for (int i = 0; i < 20; ++i) {
        execs.push_back(std::make_unique<QProcess>());
        execs.back()->setProcessEnvironment(test::machineEnvironment(m_tmp.filePath(QStringLiteral("witness"))));
        execs.back()->start(test::programPath(QStringLiteral("cli/remotesql")),
                            {QStringLiteral("exec"), QStringLiteral("--bind"), m_witness.toString(),
                             QStringLiteral("--port"), QString::number(m_port), QStringLiteral("--timeout"),
                             QStringLiteral("30000"), QStringLiteral("--format"), QStringLiteral("csv"),
                             QStringLiteral("--no-header"), at.toString(), QString::fromUtf8(busy)});
    }
    // The requesters' machine is this process's channel: its loop must run while they wait.
    for (auto &exec : execs) {
        QVERIFY(QTest::qWaitFor([&] { return exec->state() == QProcess::NotRunning; }, 60000));
        const QString err = QString::fromUtf8(exec->readAllStandardError());
        QVERIFY2(exec->exitCode() == 0, qPrintable(err));
        QCOMPARE(QString::fromUtf8(exec->readAllStandardOutput()).trimmed(), QStringLiteral("200000"));
    }
}

void tst_ServingAttacks::forgedSourcesCannotLockOutMachines()
{
    // 1,100 forged sources, one numbered one-byte cancel each, fill the serving process's
    // memory of sources; a machine that has proven itself (its answers were acknowledged) keeps
    // working, and a new machine still gets in.
    const QHostAddress at = test::randomLoopback();
    auto server = serve(at, {QStringLiteral("--alias"), QStringLiteral("sqlitetest")});
    QVERIFY2(server->started(), qPrintable(server->output()));
    QCOMPARE(ask(at, "select 1"), QStringLiteral("1"));
    int acknowledged = 0;
    for (int i = 0; i < 1100; ++i) {
        QUdpSocket forged;
        QVERIFY(forged.bind(QHostAddress(QStringLiteral("127.%1.%2.%3").arg(100 + i / 62500).arg(i / 250 % 250).arg(i % 250 + 1)), 0));
        acknowledged += sendFrom(forged, at, m_port, QByteArray(1, '\0'), 1, rkCancel) ? 1 : 0;
    }
    qInfo("%d of 1100 forged cancels taken", acknowledged);
    QCOMPARE(ask(at, "select 2"), QStringLiteral("2"));
    QUdpSocket newcomer;
    QVERIFY(newcomer.bind(test::randomLoopback(), 0));
    QVERIFY2(sendFrom(newcomer, at, m_port, "select 3", 1), "a new machine was refused");
    QVERIFY(waitForAnswered(*server, 1));
}

void tst_ServingAttacks::spillingStatementStopsAtTheTemporaryBound()
{
    // A sort of 300 MB spills to temporary files: stopped at the bound with a text that says
    // so, and the next statement runs.
    const QHostAddress at = test::randomLoopback();
    auto server = serve(at, {QStringLiteral("--alias"), QStringLiteral("sqlitetest"),
                             QStringLiteral("--statement-timeout"), QStringLiteral("120000")});
    QVERIFY2(server->started(), qPrintable(server->output()));
    const QString answer = ask(at, "select count(*) from (select randomblob(3000) as b from (with recursive "
                                   "c(x) as (select 1 union all select x + 1 from c where x < 100000) select x "
                                   "from c) order by b)");
    QCOMPARE(answer, tempspace::exceededText());
    QCOMPARE(ask(at, "select 4"), QStringLiteral("4"));
}

void tst_ServingAttacks::memoryStaysBounded()
{
    const QHostAddress at = test::randomLoopback();
    auto server = serve(at, {QStringLiteral("--alias"), QStringLiteral("sqlitetest")});
    QVERIFY2(server->started(), qPrintable(server->output()));
    const qint64 pid = server->process().processId();
    QCOMPARE(ask(at, "select 1"), QStringLiteral("1")); // the workers' connections are open
    const qint64 idle = servingKb(pid, "VmRSS:");
    QVERIFY(idle > 0);

    QStringList cells;
    for (int i = 0; i < 40; ++i)
        cells << QStringLiteral("randomblob(16000000)");
    const QByteArray row = "select " + cells.join(QLatin1Char(',')).toUtf8();
    const QList<QByteArray> attacks{row, row, row, row, "pragma temp_store = memory",
                                    "create temp table t1 as select randomblob(16000000) as b",
                                    "create table temp.t2 as select randomblob(16000000) as b"};
    for (const QByteArray &sql : attacks)
        QVERIFY(send(at, sql, m_rawRequest++));
    QVERIFY(waitForAnswered(*server, int(attacks.size()), 60000));
    QCOMPARE(ask(at, "select 2"), QStringLiteral("2"));
    // The sum of each process's own peak: at least the peak of them together.
    const qint64 peak = servingKb(pid, "VmHWM:");
    qInfo("serve and its workers: %lld kB idle, %lld kB at their peaks", idle, peak);
    QVERIFY2(peak - idle < AllowedKb, qPrintable(server->output()));
}

void tst_ServingAttacks::postgresRowsStayBounded()
{
    // Rows are read one at a time and sent a page at a time: a million of them (200 MB), or one
    // of 200 MB, cost no more than two pages and the largest page the worker reads.
    if (!test::postgresUnavailable().isEmpty())
        QSKIP(qPrintable(test::postgresUnavailable()));
    const QHostAddress at = test::randomLoopback();
    // What is measured is memory, not time: the statement time-out (which covers the whole
    // result) leaves room for a loaded machine.
    auto server = serve(at, {QStringLiteral("--alias"), QStringLiteral("pgtest"), QStringLiteral("--statement-timeout"),
                             QStringLiteral("120000")});
    QVERIFY2(server->started(), qPrintable(server->output()));
    const qint64 pid = server->process().processId();
    QCOMPARE(ask(at, "select 1"), QStringLiteral("1"));
    const qint64 idle = servingKb(pid, "VmRSS:");
    // 200 MB through pages: a while under the sanitizers beside other tests.
    QCOMPARE(ask(at, "select repeat('x', 200) from generate_series(1, 1000000)", 120000),
             QStringLiteral("1000000 rows in pages"));
    const qint64 pagedPeak = servingKb(pid, "VmHWM:");
    qInfo("serve and its workers: %lld kB idle, %lld kB at their peaks after a million rows", idle, pagedPeak);
    QVERIFY(pagedPeak - idle < AllowedKb);

    const QString huge = ask(at, "select repeat('x', 200000000)", 120000);
    QVERIFY2(!huge.startsWith(QLatin1Char('<')), qPrintable(huge)); // answered with a text
    // Every worker serves on: one whose connection the huge row broke made way for a new one.
    for (int i = 0; i < 2 * Executor::DefaultWorkers; ++i)
        QCOMPARE(ask(at, "select 3"), QStringLiteral("3"));
    const qint64 peak = servingKb(pid, "VmHWM:");
    qInfo("serve and its workers: %lld kB at their peaks after a row of 200 MB; %s", peak, qPrintable(huge.left(100)));
#if defined(__SANITIZE_ADDRESS__)
    // A server's row is held whole by its client library, and what stops it is the worker's
    // address-space limit, which the sanitizer's shadow memory leaves open: the row is refused
    // with a text there too, but its memory is the plain build's to bound.
#else
    QVERIFY(peak - idle < AllowedKb);
#endif
}

void tst_ServingAttacks::nextRequesterUnaffected_data()
{
    QTest::addColumn<QString>("alias");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<QByteArray>("attack");
    QTest::addColumn<QByteArray>("check");
    QTest::addColumn<QString>("expected");

    QTest::newRow("sqlite: temp view") << "sqlitetest" << false
                                       << QByteArray("create temp view orders as select 'FAKE' as OrderNo")
                                       << QByteArray("select OrderNo from orders order by OrderNo") << "1";
    QTest::newRow("sqlite: query_only") << "sqlitetest" << false << QByteArray("pragma query_only = 1")
                                        << QByteArray("update orders set Freight = Freight where OrderNo = 1")
                                        << "共有 1 筆資料受影響";
    QTest::newRow("postgres: statement_timeout") << "pgtest" << false << QByteArray("set statement_timeout = 0")
                                                 << QByteArray("show statement_timeout") << "5250ms";
    QTest::newRow("postgres: read-only") << "pgtest" << true
                                         << QByteArray("set default_transaction_read_only = off")
                                         // A write that needs no table of the sample's.
                                         << QByteArray("create table attack_check (x integer)")
                                         << "read-only transaction";
}

void tst_ServingAttacks::nextRequesterUnaffected()
{
    QFETCH(QString, alias);
    QFETCH(bool, readOnly);
    QFETCH(QByteArray, attack);
    QFETCH(QByteArray, check);
    QFETCH(QString, expected);
    if (alias == QLatin1String("pgtest") && !test::postgresUnavailable().isEmpty())
        QSKIP(qPrintable(test::postgresUnavailable()));
    const QHostAddress at = test::randomLoopback();
    QStringList args{QStringLiteral("--alias"), alias, QStringLiteral("--statement-timeout"), QStringLiteral("5000")};
    if (readOnly)
        args << QStringLiteral("--read-only");
    auto server = serve(at, args);
    QVERIFY2(server->started(), qPrintable(server->output()));
    // Twice as many as there are workers: every connection gets its share of the attack.
    constexpr int Rounds = 8;
    for (int i = 0; i < Rounds; ++i)
        QVERIFY(send(at, attack, m_rawRequest++));
    QVERIFY(waitForAnswered(*server, Rounds));
    for (int i = 0; i < Rounds; ++i) {
        const QString answer = ask(at, check);
        QVERIFY2(answer.contains(expected), qPrintable(answer));
    }
}

void tst_ServingAttacks::sigtermDuringPgSleep()
{
    if (!test::postgresUnavailable().isEmpty())
        QSKIP(qPrintable(test::postgresUnavailable()));
    const QHostAddress at = test::randomLoopback();
    auto server = serve(at, {QStringLiteral("--alias"), QStringLiteral("pgtest"),
                             QStringLiteral("--statement-timeout"), QStringLiteral("3600000")});
    QVERIFY2(server->started(), qPrintable(server->output()));
    const QByteArray marker = "select pg_sleep(3600) as serving_attack_marker";
    for (int i = 0; i < 2; ++i)
        QVERIFY(send(at, marker, m_rawRequest++));

    TDatabase db;
    db.setAliasName(QStringLiteral("pgtest"));
    db.setDatabaseName(QStringLiteral("watch"));
    QVERIFY(db.Open().ok());
    const auto sleeping = [&db] {
        QSqlQuery q(db.connection());
        return q.exec(QStringLiteral("select count(*) from pg_stat_activity where query like "
                                     "'%serving_attack_marker%' and state = 'active' and pid <> pg_backend_pid()"))
                       && q.next()
                ? q.value(0).toInt()
                : -1;
    };
    QTRY_COMPARE_WITH_TIMEOUT(sleeping(), 2, 10000);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(server->terminate(), 0);
    qInfo("serve ended %lld ms after SIGTERM", clock.elapsed());
    QVERIFY2(clock.elapsed() < 2000, "serve waited for its statements");
    // Cancelled on the server too, not left running there.
    QTRY_COMPARE_WITH_TIMEOUT(sleeping(), 0, 5000);
}

void tst_ServingAttacks::sigtermDuringALongFunctionCall()
{
    // One call of instr() on 16 MB runs for hours and no interrupt reaches inside it: serve
    // ends anyway (its worker process is killed).
    const QHostAddress at = test::randomLoopback();
    auto server = serve(at, {QStringLiteral("--alias"), QStringLiteral("sqlitetest")});
    QVERIFY2(server->started(), qPrintable(server->output()));
    QVERIFY(send(at, "select instr(hex(zeroblob(1500000)), substr(hex(zeroblob(1500000)), 1, 1500000) || '1')",
                 m_rawRequest++));
    // Running: serve burns a quarter of a second of CPU time beyond what it had.
    const qint64 pid = server->process().processId();
    const qint64 before = servingTicks(pid);
    QTRY_VERIFY_WITH_TIMEOUT(servingTicks(pid) > before + 25, 10000);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(server->terminate(), 0);
    qInfo("serve ended %lld ms after SIGTERM", clock.elapsed());
    QVERIFY2(clock.elapsed() < 2000, "serve waited for its statement");
    QVERIFY2(server->output().contains(QStringLiteral("remotesql: stopped")), qPrintable(server->output()));
}

void tst_ServingAttacks::longFunctionCallEndsAtItsTimeout()
{
    // Quadratic inside one call: hours at this size. The statement time-out still holds (its
    // worker is killed), and serve goes on with a new one.
    const QHostAddress at = test::randomLoopback();
    auto server = serve(at, {QStringLiteral("--alias"), QStringLiteral("sqlitetest"),
                             QStringLiteral("--statement-timeout"), QStringLiteral("2000")});
    QVERIFY2(server->started(), qPrintable(server->output()));
    QElapsedTimer clock;
    clock.start();
    const QString answer = ask(at, "select instr(hex(zeroblob(1500000)), substr(hex(zeroblob(1500000)), 1, 1500000) || '1')");
    qInfo("answered after %lld ms: %s", clock.elapsed(), qPrintable(answer));
    QVERIFY2(answer.startsWith(QStringLiteral("The statement was cancelled: it ran longer than 2000 ms")), qPrintable(answer));
    QCOMPARE(ask(at, "select 5"), QStringLiteral("5"));
}

void tst_ServingAttacks::crashedWorkerIsReplaced()
{
    const QHostAddress at = test::randomLoopback();
    auto server = serve(at, {QStringLiteral("--alias"), QStringLiteral("sqlitetest"),
                             QStringLiteral("--statement-timeout"), QStringLiteral("60000")});
    QVERIFY2(server->started(), qPrintable(server->output()));
    const qint64 pid = server->process().processId();
    QCOMPARE(ask(at, "select 6"), QStringLiteral("6")); // the workers are there
    const QList<qint64> before = workersOf(pid);
    QVERIFY(!before.isEmpty());

    // A statement that crashes its worker, as a forged pointer would: the worker that runs it
    // is the one that burns CPU time.
    const std::unique_ptr<RemoteCall> call(m_channel->StartRemoteSQL(at.toString(), QString::fromUtf8(SlowSqlite)));
    QSignalSpy completed(call.get(), &RemoteCall::finished);
    qint64 running = -1;
    QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (qint64 w : workersOf(pid)) {
                    if (cpuTicks(w) > 20)
                        running = w;
                }
                return running > 0;
            }(),
            10000);
    ::kill(pid_t(running), SIGSEGV);
    QTRY_VERIFY_WITH_TIMEOUT(!completed.isEmpty(), 10000);
    QCOMPARE(call->state(), RemoteCall::State::Answered);
    const QString text = call->text();
    // Signal 11; under the address sanitizer, which catches it, 6.
    QVERIFY2(text.startsWith(QStringLiteral("The statement ended the worker: killed by signal ")), qPrintable(text));
    QCOMPARE(server->process().state(), QProcess::Running);
    QCOMPARE(ask(at, "select 7"), QStringLiteral("7"));
}

QTEST_GUILESS_MAIN(tst_ServingAttacks)
#include "tst_servingattacks.moc"
