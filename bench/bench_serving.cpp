// The serving side under attack, beside baselines measured in the same run:
//  - a witness's `select 1` round trip from another machine while one source sends 16 slow
//    statements, against the same round trip to the idle server (target: at most 2x);
//  - peak memory of `serve` under the 40-cell row and temporary-table attacks, above its idle
//    memory (target: at most 256 MB);
//  - time from a cancel to the statement's end on the serving side (SQLite interrupt,
//    PostgreSQL cancel request), against a `select 1` on the same executor;
//  - time from SIGTERM to the end of a serve that runs 16 slow statements;
//  - what the worker process hop costs: an update and `select *` of 1200 rows through the
//    executor (worker processes), against the same statement run on a connection in this
//    process.
// Usage: bench_serving BUILD_DIR
#include "BDERemoteSQLS.h"
#include "BenchTiming.h"
#include "DataPacket.h"
#include "Database.h"
#include "Executor.h"
#include "ProcessStats.h"
#include "ServeProcess.h"
#include "ServingSession.h"
#include "TestDatabases.h"
#include "TestNet.h"

#include <QCoreApplication>
#include <QDir>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>

#include <cstdio>

using namespace remotesql;
using remotesql::test::servingKb;
using bench::median;

namespace {
const QByteArray SlowSqlite = "select count(*) from (with recursive c(x) as (select 1 union all "
                              "select x + 1 from c where x < 1000000000000) select x from c)";

struct Bench {
    quint16 port = test::randomPort();
    QHostAddress witness = test::randomLoopback();
    QHostAddress attacker = test::randomLoopback();
    QTemporaryDir tmp;
    std::unique_ptr<TMyBDERemoteSQL> channel;
    QUdpSocket raw;
    quint16 request = 1;
    int machines = 0;

    std::unique_ptr<test::ServeProcess> serve(const QHostAddress &at, const QStringList &args)
    {
        return std::make_unique<test::ServeProcess>(
                at, port, QStringList{QStringLiteral("--timeout"), QStringLiteral("30000")} + args,
                test::machineEnvironment(tmp.filePath(QStringLiteral("server%1").arg(++machines))));
    }

    // Milliseconds of one witness round trip; -1 without an answer.
    double ask(const QHostAddress &server, const QByteArray &sql)
    {
        // A call of its own: only a result some call waits for is taken.
        QElapsedTimer t;
        t.start();
        const std::unique_ptr<RemoteCall> call(channel->StartRemoteSQL(server.toString(), QString::fromUtf8(sql)));
        if (!call->isFinished()) {
            QEventLoop loop;
            QObject::connect(call.get(), &RemoteCall::finished, &loop, &QEventLoop::quit);
            loop.exec();
        }
        return call->state() == RemoteCall::State::Answered ? double(t.nsecsElapsed()) / 1e6 : -1;
    }

    double witnessMedian(const QHostAddress &server, int runs)
    {
        std::vector<double> times;
        for (int i = 0; i < runs; ++i)
            times.push_back(ask(server, "select 1"));
        return median(times);
    }

    bool send(const QHostAddress &server, const QByteArray &sql)
    {
        TRemoteSQLHeader header{9, rkSQLRequest, quint32(sql.size())};
        header.Request = request++;
        header.Chunk = 1;
        raw.writeDatagram(encodeHeader(header) + sql, server, port);
        const QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            if (!raw.hasPendingDatagrams() && !raw.waitForReadyRead(int(deadline.remainingTime())))
                return false;
            const std::optional<AckInfo> ack = decodeAck(raw.receiveDatagram().data());
            if (ack && ack->request == header.Request)
                return true;
        }
        return false;
    }
};

// Milliseconds from cancel() of a running statement to the end of its worker's statement,
// seen as the start of the next statement of the same source on an executor whose share
// is one worker.
double cancelToEnd(const QString &alias, const QByteArray &slow)
{
    Executor executor(2, 0, false);
    const QHostAddress source(QStringLiteral("10.1.1.1"));
    bool done = false;
    const auto submit = [&](const QByteArray &sql, quint16 request, Executor::Done onDone) {
        Executor::Request r;
        r.statement = sql;
        r.aliasName = alias;
        r.source = source;
        r.request = request;
        executor.run(std::move(r), std::move(onDone));
    };
    const auto until = [](const std::function<bool()> &condition) {
        const QDeadlineTimer deadline(20000);
        while (!condition() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    };
    submit("select 1", 1, [&](Executor::Answer) { done = true; }); // the connection opens
    until([&] { return done; });
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
        submit(slow, 2, [](Executor::Answer) {});
        until([&] { return executor.queued() == 0; });
        QDeadlineTimer running(300); // well into its statement
        until([&] { return running.hasExpired(); });
        done = false;
        QElapsedTimer t;
        t.start();
        executor.cancel(source, 0, 2);
        submit("select 1", 3, [&](Executor::Answer) { done = true; });
        until([&] { return done; });
        times.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    return median(times);
}
// Milliseconds of a statement through the executor (worker processes) and on a connection of
// this process, medians of the same number of runs.
std::pair<double, double> workerHop(const QByteArray &sql)
{
    constexpr int Runs = 41;
    Executor executor(4, 0, false);
    std::vector<double> hop;
    for (int i = 0; i < Runs + 3; ++i) {
        bool done = false;
        Executor::Request r;
        r.statement = sql;
        r.aliasName = QStringLiteral("sqlitetest");
        QElapsedTimer t;
        t.start();
        executor.run(std::move(r), [&](Executor::Answer) { done = true; });
        while (!done)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        if (i >= 3) // the first ones start the worker processes
            hop.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    ServingSession session(QStringLiteral("sqlitetest"), false, 0);
    executeStatement(sql, session);
    const double floor = bench::medianMicros(Runs, [&] { executeStatement(sql, session); }) / 1000.0;
    return {median(hop), floor};
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_serving BUILD_DIR\n");
        return 2;
    }
    qputenv("REMOTESQL_BIN_DIR", argv[1]);
    test::TestAliases aliases;
    {
        TDatabase db;
        db.setAliasName(QStringLiteral("sqlitetest"));
        db.setDatabaseName(QStringLiteral("setup"));
        if (!db.Open())
            return 1;
        QSqlQuery q(db.connection());
        q.exec(QStringLiteral("CREATE TABLE orders (OrderNo INTEGER PRIMARY KEY, CustNo INTEGER, "
                              "SaleDate DATETIME, ShipVia TEXT, Freight REAL)"));
        q.exec(QStringLiteral("INSERT INTO orders WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                              "FROM c WHERE x < 1200) SELECT 1000 + x, 1221 + x % 50, '1988-01-03 08:28:00', "
                              "'UPS', x * 1.25 FROM c"));
    }
    Bench b;
    qputenv("REMOTESQL_RUNTIME_DIR", b.tmp.filePath(QStringLiteral("witness")).toUtf8());
    b.channel = std::make_unique<TMyBDERemoteSQL>(nullptr, test::machineSettings(b.witness, b.port, 30000));
    b.raw.bind(b.attacker, 0);
    const QStringList sqlite{QStringLiteral("--alias"), QStringLiteral("sqlitetest")};

    {
        const QHostAddress at = test::randomLoopback();
        auto server = b.serve(at, sqlite + QStringList{QStringLiteral("--statement-timeout"), QStringLiteral("600000")});
        b.witnessMedian(at, 3); // warm: the workers' connections open
        const double idle = b.witnessMedian(at, 21);
        int accepted = 0;
        for (int i = 0; i < 16; ++i)
            accepted += b.send(at, SlowSqlite) ? 1 : 0;
        const double loaded = b.witnessMedian(at, 21);
        std::printf("witness select 1, idle server:                %8.2f ms\n", idle);
        std::printf("witness select 1, 16 slow from one source:    %8.2f ms  (%.2fx; %d of 16 acknowledged)\n",
                    loaded, loaded / idle, accepted);
        QElapsedTimer t;
        t.start();
        server->terminate();
        std::printf("SIGTERM to end, 16 slow statements:           %8lld ms\n", t.elapsed());
    }
    {
        const QHostAddress at = test::randomLoopback();
        auto server = b.serve(at, sqlite);
        const qint64 pid = server->process().processId();
        b.ask(at, "select 1");
        const qint64 idle = servingKb(pid, "VmRSS:");
        QStringList cells;
        for (int i = 0; i < 40; ++i)
            cells << QStringLiteral("randomblob(16000000)");
        const QByteArray row = "select " + cells.join(QLatin1Char(',')).toUtf8();
        for (int i = 0; i < 8; ++i)
            b.send(at, row);
        b.send(at, "pragma temp_store = memory");
        for (int i = 0; i < 8; ++i)
            b.send(at, "create temp table t as select randomblob(16000000) as b");
        for (int i = 0; i < 10; ++i)
            b.ask(at, "select 1");
        // Every statement answered: one line each in serve's log.
        for (int lines = 0; lines < 1 + 17 + 10;) {
            if (test::waitForLine(server->process(), QStringLiteral(" -> "), 60000).isEmpty())
                break;
            ++lines;
        }
        // The sum of each process's own peak: at least the peak of them together.
        const qint64 peak = servingKb(pid, "VmHWM:");
        std::printf("serve + workers memory, idle:                 %8lld kB\n", idle);
        std::printf("serve + workers, peak under row/temp attacks: %8lld kB  (+%lld kB; limit +262144 kB)\n",
                    peak, peak - idle);
    }
    for (const QByteArray &sql : {QByteArray("update orders set Freight = Freight where OrderNo = 1005"),
                                  QByteArray("select * from orders")}) {
        const auto [hop, floor] = workerHop(sql);
        std::printf("%-44s %8.3f ms through a worker, %8.3f ms in-process (%.2fx)\n",
                    sql.left(44).constData(), hop, floor, hop / floor);
    }
    std::printf("cancel to statement end, SQLite:              %8.2f ms\n",
                cancelToEnd(QStringLiteral("sqlitetest"), SlowSqlite));
    if (test::postgresUnavailable().isEmpty())
        std::printf("cancel to statement end, PostgreSQL:          %8.2f ms\n",
                    cancelToEnd(QStringLiteral("pgtest"), "select pg_sleep(60)"));
    else
        std::printf("cancel to statement end, PostgreSQL: skipped (%s)\n", qPrintable(test::postgresUnavailable()));
    b.channel.reset();
    return 0;
}
