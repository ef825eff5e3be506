// The serving side under attack, beside baselines measured in the same run:
//  - a witness's `select 1` round trip from another machine while one source sends 16 slow
//    statements, against the same round trip to the idle server (target: at most 2x);
//  - the same while 40 addresses of one machine each keep 2 slow statements going (target: at
//    most 2x idle plus one statement's share, the time a slow statement may run before it
//    makes way);
//  - the temporary files and /dev/shm one spilling statement (a sort of 300 MB) takes at its
//    peak (target: at most 256 MB);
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
#include "StatementExecution.h"
#include "ProcessStats.h"
#include "ServeProcess.h"
#include "ServingSession.h"
#include "TestDatabases.h"
#include "TestNet.h"

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>

#include <QDirIterator>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sys/stat.h>
#include <sys/statvfs.h>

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
        return sendFrom(raw, server, sql, request++);
    }

    bool sendFrom(QUdpSocket &socket, const QHostAddress &server, const QByteArray &sql, quint16 number)
    {
        TRemoteSQLHeader header{9, rkSQLRequest, quint32(sql.size())};
        header.Request = number;
        header.Chunk = 1;
        socket.writeDatagram(encodeHeader(header) + sql, server, port);
        const QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            if (!socket.hasPendingDatagrams() && !socket.waitForReadyRead(int(deadline.remainingTime())))
                return false;
            const std::optional<AckInfo> ack = decodeAck(socket.receiveDatagram().data());
            if (ack && ack->request == header.Request)
                return true;
        }
        return false;
    }
};

// Bytes the temporary files of `pid`'s worker processes hold now (removed from their folder as
// SQLite opens them, so counted through the workers' descriptors).
qint64 workerTempBytes(qint64 pid)
{
    qint64 total = 0;
    for (qint64 worker : test::workersOf(pid)) {
        QDirIterator fds(QStringLiteral("/proc/%1/fd").arg(worker), QDir::System | QDir::Files | QDir::NoDotAndDotDot);
        while (fds.hasNext()) {
            const QString fd = fds.next();
            if (!QFileInfo(fd).symLinkTarget().contains(QLatin1String("remotesql-worker-")))
                continue;
            struct stat st = {};
            if (::stat(QFile::encodeName(fd).constData(), &st) == 0)
                total += qint64(st.st_blocks) * 512;
        }
    }
    return total;
}

qint64 usedBytes(const char *path)
{
    struct statvfs fs = {};
    if (::statvfs(path, &fs) != 0)
        return 0;
    return qint64(fs.f_blocks - fs.f_bfree) * qint64(fs.f_frsize);
}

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
std::pair<double, double> workerHop(const QByteArray &sql, int Runs)
{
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
    // `bench_serving BUILD_DIR hop [RUNS [update|select]]`: the worker hop alone (for profiling
    // it), of both statements or of one.
    const bool hopOnly = argc > 2 && std::strcmp(argv[2], "hop") == 0;
    const int hopRuns = hopOnly ? (argc > 3 ? std::max(1, std::atoi(argv[3])) : 2001) : 41;
    const QByteArray only = hopOnly && argc > 4 ? QByteArray(argv[4]) : QByteArray();
    for (const QByteArray &sql : {QByteArray("update orders set Freight = Freight where OrderNo = 1005"),
                                  QByteArray("select * from orders")}) {
        if (!only.isEmpty() && !sql.startsWith(only))
            continue;
        const auto [hop, floor] = workerHop(sql, hopRuns);
        std::printf("%-44s %8.3f ms through a worker, %8.3f ms in-process (%.2fx)\n",
                    sql.left(44).constData(), hop, floor, hop / floor);
    }
    if (hopOnly)
        return 0;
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
        // Forty addresses of one machine, each keeping two slow statements going: a statement of
        // theirs that ends (stopped for another machine's, or refused) is sent again at once.
        const QHostAddress at = test::randomLoopback();
        auto server = b.serve(at, sqlite + QStringList{QStringLiteral("--statement-timeout"), QStringLiteral("600000")});
        b.witnessMedian(at, 3);
        const double idle = b.witnessMedian(at, 21);
        std::map<QString, std::unique_ptr<QUdpSocket>> attackers;
        quint16 number = 1;
        for (int i = 0; i < 40; ++i) {
            auto socket = std::make_unique<QUdpSocket>();
            socket->bind(test::randomLoopback(), 0);
            for (int j = 0; j < 2; ++j)
                b.sendFrom(*socket, at, SlowSqlite, number++);
            attackers[socket->localAddress().toString()] = std::move(socket);
        }
        qsizetype seen = server->output().size();
        const auto topUp = [&] {
            const QString out = server->output();
            for (const QString &line : out.mid(seen).split(QLatin1Char('\n'))) {
                const auto it = attackers.find(line.section(QLatin1Char(' '), 1, 1));
                if (it != attackers.end())
                    b.sendFrom(*it->second, at, SlowSqlite, number++);
            }
            seen = out.size();
        };
        std::vector<double> times;
        for (int i = 0; i < 9; ++i) {
            topUp();
            // The attackers' statements run past the time one may keep before it makes way.
            QDeadlineTimer settle(2 * Executor::MinRunBeforePreemptMs);
            while (!settle.hasExpired())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            times.push_back(b.ask(at, "select 1"));
        }
        const double attacked = median(times);
        std::printf("witness select 1, idle server:                %8.2f ms\n", idle);
        std::printf("witness select 1, 40 addresses x 2 slow:      %8.2f ms  (%.2fx idle; target <= 2 x idle + %d ms: %.2f ms)\n",
                    attacked, attacked / idle, Executor::MinRunBeforePreemptMs, 2 * idle + Executor::MinRunBeforePreemptMs);
        server->terminate();
    }
    {
        // One statement that spills a sort of 300 MB to temporary files.
        const QHostAddress at = test::randomLoopback();
        auto server = b.serve(at, sqlite + QStringList{QStringLiteral("--statement-timeout"), QStringLiteral("600000")});
        const qint64 pid = server->process().processId();
        b.ask(at, "select 1");
        const QByteArray tempPath = QFile::encodeName(QDir::tempPath());
        const qint64 tmpBefore = usedBytes(tempPath.constData()), shmBefore = usedBytes("/dev/shm");
        qint64 peakFiles = 0, peakTmp = 0, peakShm = 0;
        b.send(at, "select count(*) from (select randomblob(3000) as b from (with recursive c(x) as (select 1 "
                   "union all select x + 1 from c where x < 100000) select x from c) order by b limit 1000000000)");
        QElapsedTimer t;
        t.start();
        // The sort's own log line: the one of the `select 1` before may come later than the send.
        const QRegularExpression logged(QStringLiteral("randomblob\\(3000\\)[^\\n]* -> ([^\\n]*)\\n"));
        QRegularExpressionMatch match;
        while (t.elapsed() < 120000 && !(match = logged.match(server->output())).hasMatch()) {
            peakFiles = std::max(peakFiles, workerTempBytes(pid));
            peakTmp = std::max(peakTmp, usedBytes(tempPath.constData()) - tmpBefore);
            peakShm = std::max(peakShm, usedBytes("/dev/shm") - shmBefore);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        const QString line = match.hasMatch() ? match.captured(1) : QStringLiteral("no answer in 120 s");
        std::printf("one spilling sort of 300 MB: temporary files %6lld MB at the peak, %s %6lld MB more used, "
                    "/dev/shm %lld MB more (limit 256 MB; answered: %s)\n",
                    peakFiles >> 20, tempPath.constData(), peakTmp >> 20, peakShm >> 20, qPrintable(line));
        server->terminate();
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
