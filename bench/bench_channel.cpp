// End-to-end figures of the channel between two machines of this host, beside floors measured
// in the same run:
//  - round trip of an update and of `select * from orders` through ExecuteRemoteSQL (process
//    start excluded), against raw UDP stop-and-wait of the same bytes between the same
//    addresses plus the statement run in-process on SQLite;
//  - the requester's CPU time while a result takes 2 s to come;
//  - the whole `remotesql exec` process for `select * from orders` against `psql -c` for the
//    same rows, where a PostgreSQL server is reachable (REMOTESQL_TEST_PG, as the tests use).
// Usage: bench_channel BUILD_DIR
#include "Application.h"
#include "BenchTiming.h"
#include "TestDatabases.h"
#include "BDERemoteSQLS.h"
#include "Database.h"
#include "DataPacket.h"
#include "ResultSetReader.h"
#include "SampleDatabase.h"
#include "SqlText.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <thread>

using namespace remotesql;
using bench::median;
using bench::medianMicros;

namespace {

// The zeroed sin_port makes the kernel pick a free port, which addressOf reads back. The caller
// owns the descriptor and closes it.
int udpSocket(const char *address)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = inet_addr(address);
    ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    return fd;
}

// The port comes back in network byte order, so the result can go straight into sendto as a
// destination.
sockaddr_in addressOf(int fd)
{
    sockaddr_in sa = {};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    return sa;
}

// Stop-and-wait of `bytes` in datagrams of at most BufferSize from `from` to `to`, each answered
// by a 9-byte acknowledgement read by the receiver's thread.
void sendStopAndWait(int from, const sockaddr_in &to, qsizetype bytes)
{
    // The contents are never looked at, only the length counts, so both threads of udpFloorMicros
    // can send from the same zeroed bytes.
    static char buffer[BufferSize] = {};
    char ack[16];
    // Waiting for the acknowledgement before the next datagram keeps one in flight at a time. For
    // 2 * LargestChunk + 10 bytes, three datagrams go out, the last with 10 payload bytes; for 0
    // bytes none goes out.
    for (qsizetype sent = 0; sent < bytes; sent += LargestChunk) {
        const qsizetype chunk = std::min(LargestChunk, bytes - sent);
        ::sendto(from, buffer, size_t(chunk + HeaderLength), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        ::recv(from, ack, sizeof ack, 0);
    }
}

// Counterpart of sendStopAndWait: it acknowledges datagrams until the payload adds up to `bytes`.
// Both sides must be given the same count, or one of them waits for a datagram or an
// acknowledgement that does not come.
void receiveStopAndWait(int at, qsizetype bytes)
{
    static char buffer[65536];
    for (qsizetype got = 0; got < bytes;) {
        sockaddr_in from = {};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(at, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &len);
        // The sender adds HeaderLength to each datagram on top of the payload, so it is taken off
        // again here to keep the two counts equal.
        got += n - HeaderLength;
        ::sendto(at, "Received.", 9, 0, reinterpret_cast<sockaddr *>(&from), len);
    }
}

// Raw floor of one exchange: the request one way, the reply the other, both stop-and-wait.
double udpFloorMicros(qsizetype request, qsizetype reply, int runs)
{
    const int a = udpSocket("127.0.23.1");
    const int b = udpSocket("127.0.23.2");
    // Both addresses are read before the thread starts, because the peer uses toA by reference
    // from its first reply on.
    const sockaddr_in toA = addressOf(a), toB = addressOf(b);
    // The peer plays machine B and does exactly `runs` exchanges, as many as medianMicros makes on
    // this side. With unequal counts, one side would block in a receive.
    std::thread peer([&] {
        for (int i = 0; i < runs; ++i) {
            receiveStopAndWait(b, request);
            sendStopAndWait(b, toA, reply);
        }
    });
    // One timing spans the whole exchange: the send returns once the peer has acknowledged all of
    // the request, and the receive ends with the last datagram of the reply.
    const double t = medianMicros(runs, [&] {
        sendStopAndWait(a, toB, request);
        receiveStopAndWait(a, reply);
    });
    // The thread uses both sockets and this function's locals by reference, so it has to end
    // before they are closed or go out of scope.
    peer.join();
    ::close(a);
    ::close(b);
    return t;
}

// User plus system time of this whole process, all threads together, so callers take the
// difference of two readings. For example, 1 s + 250,000 us of user time and 500,000 us of system
// time give 1.75.
double cpuSeconds()
{
    rusage u = {};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Copies the sample orders into the PostgreSQL server; false when there is none.
bool copyOrdersToPostgres(TDatabase &sample)
{
    if (!test::postgresUnavailable().isEmpty())
        return false;
    bool ok = false;
    {
        // The connection and its queries live in this inner block so that they are destroyed
        // before removeDatabase, which Qt requires to be called with no handle to the connection
        // left in use.
        QSqlDatabase pg = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("benchpg"));
        pg.setHostName(test::postgresSetting(QStringLiteral("host")));
        pg.setPort(test::postgresSetting(QStringLiteral("port")).toInt());
        pg.setDatabaseName(test::postgresSetting(QStringLiteral("dbname")));
        pg.setUserName(test::postgresSetting(QStringLiteral("user")));
        if (pg.open()) {
            QSqlQuery q(pg);
            // Replaces whatever `orders` table the configured database already holds, so repeated
            // runs start from an empty one.
            q.exec(QStringLiteral("DROP TABLE IF EXISTS orders"));
            // The eleven columns are filled by position from `select *`, so their order and number
            // must agree with the sample table, the eleven placeholders and the loop bound below.
            q.exec(QStringLiteral("CREATE TABLE orders (OrderNo INTEGER PRIMARY KEY, CustNo INTEGER, "
                                  "SaleDate TIMESTAMP, ShipDate TIMESTAMP, EmpNo INTEGER, ShipVIA VARCHAR(7), "
                                  "PaymentMethod VARCHAR(7), ItemsTotal DOUBLE PRECISION, TaxRate DOUBLE PRECISION, "
                                  "Freight DOUBLE PRECISION, AmountPaid DOUBLE PRECISION)"));
            QSqlQuery src(sample.connection());
            src.exec(QStringLiteral("select * from orders"));
            // A single transaction around the inserts spares a commit per row; its outcome becomes
            // the return value.
            pg.transaction();
            q.prepare(QStringLiteral("INSERT INTO orders VALUES (?,?,?,?,?,?,?,?,?,?,?)"));
            while (src.next()) {
                for (int i = 0; i < 11; ++i)
                    q.addBindValue(src.value(i));
                q.exec();
            }
            ok = pg.commit();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("benchpg"));
    return ok;
}

// Median wall time in milliseconds from before the process starts until it has finished.
// *outputBytes is overwritten by each run, so it ends up with the size of the last run's output.
double processMillis(const QString &program, const QStringList &args, int runs, const QProcessEnvironment &env,
                     qsizetype *outputBytes)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QProcess p;
        p.setProcessEnvironment(env);
        QElapsedTimer t;
        t.start();
        p.start(program, args);
        p.waitForFinished(60000);
        times.push_back(double(t.nsecsElapsed()) / 1e6);
        *outputBytes = p.readAllStandardOutput().size();
        // A failed run is reported on stderr, but its time is already in the list and still counts
        // toward the median.
        if (p.exitCode() != 0)
            std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), p.readAllStandardError().constData());
    }
    return median(times);
}

} // namespace

// The sections run in a fixed order on shared state: one serving process as machine B, one channel
// of this process as machine A, and the local SQLite copy. The idle figures come before the loaded
// ones, and the channel is given up before whole processes are timed on its address.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_channel BUILD_DIR\n");
        return 2;
    }
    const QString build = QString::fromLocal8Bit(argv[1]);
    QTemporaryDir tmp;
    // Set before any child environment is built from the system one, so the child processes keep
    // their data under the temporary folder too.
    qputenv("XDG_DATA_HOME", tmp.filePath(QStringLiteral("data")).toUtf8());
    qputenv("REMOTESQL_RUNTIME_DIR", tmp.filePath(QStringLiteral("runA")).toUtf8());
    const quint16 port = 42267;
    const QString a = QStringLiteral("127.0.23.11"), b = QStringLiteral("127.0.23.12"), c = QStringLiteral("127.0.23.13");

    // Machine B serves the sample database, without its line per statement: the figures are the
    // channel's (the line costs about 5 us a statement when statements come back to back).
    QProcess serve;
    QProcessEnvironment envB = QProcessEnvironment::systemEnvironment();
    // A runtime folder different from this process's runA makes the server a separate machine,
    // although both run on one host.
    envB.insert(QStringLiteral("REMOTESQL_RUNTIME_DIR"), tmp.filePath(QStringLiteral("runB")));
    serve.setProcessEnvironment(envB);
    serve.start(build + QStringLiteral("/cli/remotesql"), {QStringLiteral("serve"), QStringLiteral("--quiet"), QStringLiteral("--bind"), b,
                                                           QStringLiteral("--port"), QString::number(port)});
    // Waits up to 10 s for the first output, then reads on until 300 ms pass without more, so that
    // start-up is over before the first statement is timed.
    serve.waitForReadyRead(10000);
    while (serve.waitForReadyRead(300)) { }

    // Machine A: this process.
    ChannelSettings settings;
    settings.bindAddress = QHostAddress(a);
    settings.port = port;
    SetRemoteSQLSettings(settings);
    TMyBDERemoteSQL *channel = RemoteSQL();
    qsizetype replyBytes = 0;
    // Each reply overwrites replyBytes, so after a timed series it holds the size of that
    // statement's last reply. A reply without data counts as its text's UTF-8 length less 2: a
    // text of 20 bytes gives 18.
    channel->setAfterReceiveResult([&](QObject *, QIODevice &data, const QString &text) {
        replyBytes = data.size() ? data.size() : text.toUtf8().size() - 2;
    });

    // The same statements in-process on a copy of the sample database.
    ensureSampleDatabase(tmp.filePath(QStringLiteral("local.sqlite")));
    QFile ini(tmp.filePath(QStringLiteral("aliases.ini")));
    ini.open(QIODevice::WriteOnly);
    ini.write("[local]\ndriver=QSQLITE\ndatabase=" + tmp.filePath(QStringLiteral("local.sqlite")).toUtf8() + "\n");
    // Closing flushes the buffered text to disk before the alias is looked up.
    ini.close();
    // The serving process has already started with its own copy of the environment, so this
    // reaches only this process and the ones started later.
    qputenv("REMOTESQL_ALIASES", ini.fileName().toUtf8());
    TDatabase local;
    local.setAliasName(QStringLiteral("local"));
    local.setDatabaseName(QStringLiteral("local"));
    local.Open();

    std::printf("%-28s %12s %12s %12s %8s\n", "round trip (median)", "remotesql", "UDP floor", "+ SQLite", "ratio");
    // The update sets Freight to itself, so it can be repeated without changing the data that the
    // later statements read.
    const struct {
        const char *name;
        QString sql;
        int runs;
    } statements[] = {
        {"update, rows affected", QStringLiteral("update orders set Freight = Freight where OrderNo = 1003"), 200},
        {"select * from orders", QStringLiteral("select * from orders"), 40},
    };
    for (const auto &st : statements) {
        // Has to run before udpFloorMicros below, because its replies set replyBytes, the size of
        // the floor's reply.
        const double remote = medianMicros(st.runs, [&] { channel->ExecuteRemoteSQL(b, st.sql); });
        const double sql = medianMicros(st.runs, [&] {
            TQuery q;
            q.DatabaseName = QStringLiteral("local");
            q.SQL = QStringList{st.sql};
            if (isQuery(q.text())) {
                q.Open();
                // SQLite produces rows as they are stepped through, so the loop fetches every
                // value of every row; opening the query alone would leave out most of the work.
                const int width = q.result().record().count();
                while (q.result().next()) {
                    for (int i = 0; i < width; ++i)
                        (void)q.result().value(i);
                }
            } else {
                q.ExecSQL();
            }
        });
        const double udp = udpFloorMicros(st.sql.toUtf8().size(), replyBytes, st.runs);
        // The "+ SQLite" column shows the statement's time alone, not a sum. The ratio divides by
        // floor and statement together: 300 us against 100 us + 50 us prints 2.00x.
        std::printf("%-28s %10.0fus %10.0fus %10.0fus %7.2fx\n", st.name, remote, udp, sql, remote / (udp + sql));
    }

    // Head of line: `select 1` while another requester's 3 s statement runs on machine B,
    // against the same on an idle B.
    {
        const QString select1 = QStringLiteral("select 1");
        // The baseline is taken before the long statement starts, on the same channel and server.
        const double idle = medianMicros(50, [&] { channel->ExecuteRemoteSQL(b, select1); });
        QProcess slow;
        QProcessEnvironment envS = QProcessEnvironment::systemEnvironment();
        // With its own runtime folder and its own bind address, the slow requester counts as
        // another machine, not as a client of this one.
        envS.insert(QStringLiteral("REMOTESQL_RUNTIME_DIR"), tmp.filePath(QStringLiteral("runS")));
        slow.setProcessEnvironment(envS);
        slow.start(build + QStringLiteral("/cli/remotesql"),
                   {QStringLiteral("exec"), QStringLiteral("--bind"), QStringLiteral("127.0.23.14"),
                    QStringLiteral("--port"), QString::number(port), b,
                    QStringLiteral("select count(*) from (with recursive c(x) as (select 1 union all "
                                   "select x + 1 from c where x < 12000000) select x from c)")});
        slow.waitForStarted();
        // Gives the new process time to start up and get its statement to B before the timings
        // begin.
        QThread::msleep(300);
        const double busy = medianMicros(50, [&] { channel->ExecuteRemoteSQL(b, select1); });
        // Read right after the timings: if the process has already ended, some of them may have
        // met an idle server, and the printed line says so.
        const bool stillRunning = slow.state() == QProcess::Running;
        slow.waitForFinished(60000);
        std::printf("\nselect 1 beside a running 3 s statement: %.0fus, idle server %.0fus: %.2fx%s\n", busy, idle,
                    busy / idle, stillRunning ? "" : " (the long statement ended too early to tell)");
    }

    // Memory: the serving process's peak resident size before and after statements whose
    // values or results are far too large to send.
    {
        // Reads the kernel's high-water mark. A line such as "VmHWM:   51200 kB" loses its
        // six-character label, is trimmed, and yields 51200.
        const auto peakKiB = [&] {
            QFile status(QStringLiteral("/proc/%1/status").arg(serve.processId()));
            status.open(QIODevice::ReadOnly);
            for (const QByteArray &line : status.readAll().split('\n')) {
                if (line.startsWith("VmHWM:"))
                    return line.mid(6).trimmed().split(' ').first().toLongLong();
            }
            // The lambda's return type is deduced, so this has to be a long long like the value
            // returned above.
            return -1LL;
        };
        // The mark does not fall when memory is released, so the difference to a later reading is
        // growth beyond everything B has done up to here.
        const qint64 before = peakKiB();
        // The first statement makes one row of two 900,000,000-byte values, 1.8 GB in all. The
        // second makes values of only 1,000,000 bytes, but one for every order, so there it is the
        // sum that grows large.
        for (const char *sql : {"select randomblob(900000000), randomblob(900000000)",
                                "select randomblob(1000000) from orders"})
            channel->ExecuteRemoteSQL(b, QString::fromLatin1(sql));
        std::printf("\nserving process peak resident memory: %lld KiB before, %lld KiB after two oversized "
                    "statements (+%lld KiB)\n", before, peakKiB(), peakKiB() - before);
    }

    // A result that takes 2 s: machine C acknowledges the request at once and answers late.
    {
        const int fd = udpSocket(c.toLatin1().constData());
        sockaddr_in bound = addressOf(fd);
        // The first socket serves only to build c's address; the port the kernel picked is
        // replaced by the channel's port, and the real server socket is bound to that.
        bound.sin_port = htons(port);
        ::close(fd);
        const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ::bind(server, reinterpret_cast<sockaddr *>(&bound), sizeof bound);
        // Plays one exchange of machine C by hand: acknowledge, wait, answer, and wait for the
        // acknowledgement of the answer.
        std::thread slow([&] {
            char buffer[BufferSize];
            sockaddr_in from = {};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(server, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &len);
            ::sendto(server, "Received.", 9, 0, reinterpret_cast<sockaddr *>(&from), len);
            const TRemoteSQLHeader request = *decodeHeader(QByteArrayView(buffer, n));
            std::this_thread::sleep_for(std::chrono::seconds(2));
            const QByteArray text = rowsAffectedText(1).toUtf8();
            // The answer carries the Handle of the request it belongs to, and the byte length of
            // the text that follows the header.
            const QByteArray reply = encodeHeader({request.Handle, rkTextResult, quint32(text.size())}) + text;
            // The answer leaves from a new socket and goes to the channel port of machine A, not
            // to the port the request came from.
            const int out = udpSocket(c.toLatin1().constData());
            sockaddr_in toA = {};
            toA.sin_family = AF_INET;
            toA.sin_port = htons(port);
            toA.sin_addr.s_addr = inet_addr(a.toLatin1().constData());
            ::sendto(out, reply.constData(), size_t(reply.size()), 0, reinterpret_cast<sockaddr *>(&toA), sizeof toA);
            // Keeps `out` open until the requester's acknowledgement has arrived.
            char ack[16];
            ::recv(out, ack, sizeof ack, 0);
            ::close(out);
        });
        const double cpu0 = cpuSeconds();
        QElapsedTimer wall;
        wall.start();
        channel->ExecuteRemoteSQL(c, QStringLiteral("update orders set Freight = Freight"));
        const double cpu = cpuSeconds() - cpu0;
        const double seconds = double(wall.nsecsElapsed()) / 1e9;
        // The thread reads from `server` and uses other locals by reference, so it must end before
        // the socket is closed.
        slow.join();
        ::close(server);
        std::printf("\nwaiting %.2f s for a late result: requester CPU %.1f ms = %.2f%% of the wall time\n",
                    seconds, cpu * 1000, 100.0 * cpu / seconds);
    }
    // Comes before the exec runs below, which bind the same address and port as this process's
    // channel. `channel` is not used after this point.
    Application::instance().freeComponents();

    // Whole processes, start included.
    QProcessEnvironment envA = QProcessEnvironment::systemEnvironment();
    qsizetype bytes = 0;
    const double execMs = processMillis(build + QStringLiteral("/cli/remotesql"),
                                        {QStringLiteral("exec"), QStringLiteral("--bind"), a, QStringLiteral("--port"),
                                         QString::number(port), b, QStringLiteral("select * from orders")},
                                        15, envA, &bytes);
    // Printed before psql is timed, because that call stores its own output size in the same
    // variable.
    std::printf("\nwhole process, select * from orders:\n  remotesql exec  %7.1f ms (%lld bytes printed)\n",
                execMs, qlonglong(bytes));
    // The rows come from the local copy of the sample database, so psql prints the same orders
    // from its server.
    if (copyOrdersToPostgres(local)) {
        const double psqlMs = processMillis(QStringLiteral("psql"),
                                            {QStringLiteral("-h"), test::postgresSetting(QStringLiteral("host")), QStringLiteral("-p"),
                                             test::postgresSetting(QStringLiteral("port")), QStringLiteral("-U"),
                                             test::postgresSetting(QStringLiteral("user")), QStringLiteral("-d"),
                                             test::postgresSetting(QStringLiteral("dbname")), QStringLiteral("-c"),
                                             QStringLiteral("select * from orders")},
                                            15, envA, &bytes);
        // The ratio is exec time over psql time: 30 ms against 20 ms prints 1.50x, and a value
        // above 1 means exec took longer.
        std::printf("  psql -c         %7.1f ms (%lld bytes printed), loopback PostgreSQL\n  ratio           %7.2fx\n",
                    psqlMs, qlonglong(bytes), execMs / psqlMs);
    } else {
        std::printf("  psql -c         skipped: no PostgreSQL server (REMOTESQL_TEST_PG)\n");
    }

    // Asks the server to end by itself. If it is still running after 5 s, the QProcess destructor
    // kills it, and that happens before `tmp`, declared earlier, removes the folder.
    serve.terminate();
    serve.waitForFinished(5000);
    return 0;
}
