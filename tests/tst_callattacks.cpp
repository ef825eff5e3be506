// The call path where the network, the machine and other processes push it, with real processes
// and sockets: an acknowledgement that cannot be sent, results relayed to a process that is
// busy, a flood of results for a waiting requester, and every way of addressing one's own
// machine while a `serve` holds the port on all of its addresses.
#include "Application.h"
#include "BDERemoteSQLS.h"
#include "ServeProcess.h"
#include "SqlText.h"
#include "TestDatabases.h"
#include "TestNet.h"
#include "TransferTable.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QNetworkInterface>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

using namespace remotesql;

namespace {

sockaddr_in socketAddress(const QHostAddress &address, quint16 port)
{
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address.toIPv4Address());
    return sa;
}

// A UDP socket bound to address:port (0: any port), closed with the object.
class RawSocket
{
public:
    RawSocket(const QHostAddress &address, quint16 port)
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in sa = socketAddress(address, port);
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~RawSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    RawSocket(const RawSocket &) = delete;
    RawSocket &operator=(const RawSocket &) = delete;
    bool ok() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    void sendTo(const QByteArray &bytes, const sockaddr_in &to) const
    {
        ::sendto(m_fd, bytes.constData(), size_t(bytes.size()), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }
    // The next datagram within timeoutMs, and where it came from; empty when none came.
    QByteArray receive(int timeoutMs, sockaddr_in *from = nullptr) const
    {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return {};
        char buffer[65536];
        sockaddr_in source = {};
        socklen_t len = sizeof source;
        const ssize_t n = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&source), &len);
        if (n < 0)
            return {};
        if (from)
            *from = source;
        return QByteArray(buffer, n);
    }

private:
    int m_fd = -1;
};

bool runCommand(const QString &program, const QStringList &args, QString *output = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(10000))
        return false;
    if (output)
        *output = QString::fromUtf8(p.readAll());
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

qint64 countRows(const QString &sqliteFile, const QString &table)
{
    qint64 n = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("attackcount"));
        db.setDatabaseName(sqliteFile);
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(QStringLiteral("select count(*) from %1").arg(table)) && q.next())
                n = q.value(0).toLongLong();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("attackcount"));
    return n;
}

bool createTable(const QString &sqliteFile, const QString &table)
{
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("attackcreate"));
        db.setDatabaseName(sqliteFile);
        ok = db.open() && QSqlQuery(db).exec(QStringLiteral("create table if not exists %1 (x)").arg(table));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("attackcreate"));
    return ok;
}

} // namespace

class tst_CallAttacks : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void statementRunsOnceWhenItsAcknowledgementCannotBeSent();
    void resultsReachABusyProcess();
    void floodForAWaitingRequesterStallsNothing_data();
    void floodForAWaitingRequesterStallsNothing();
    void ownMachineIsServedLikeAnother_data();
    void ownMachineIsServedLikeAnother();
    void manySourcesCannotFlushTheDuplicateMemory();
    void ownMachineWithoutAServerFailsAtOnce_data();
    void ownMachineWithoutAServerFailsAtOnce();

private:
    QProcessEnvironment machineEnv(const QString &name) const
    {
        return test::machineEnvironment(m_tmp.filePath(name));
    }

    std::unique_ptr<test::TestAliases> m_aliases;
    QTemporaryDir m_tmp;
    QString m_nftTable;
};

void tst_CallAttacks::initTestCase()
{
    m_aliases = std::make_unique<test::TestAliases>();
    qputenv("REMOTESQL_RUNTIME_DIR", m_tmp.filePath(QStringLiteral("runSelf")).toUtf8());
}

void tst_CallAttacks::cleanup()
{
    if (!m_nftTable.isEmpty()) {
        runCommand(QStringLiteral("nft"), {QStringLiteral("delete"), QStringLiteral("table"), QStringLiteral("inet"), m_nftTable});
        m_nftTable.clear();
    }
}

void tst_CallAttacks::statementRunsOnceWhenItsAcknowledgementCannotBeSent()
{
    // A local firewall rule on the serving machine refuses its first acknowledgement to the
    // requester (the send fails with EPERM). The statement must still run exactly once, and the
    // requester, whose repeat is acknowledged, must get its answer.
    if (::geteuid() != 0)
        QSKIP("needs root: an nftables rule makes the acknowledgement's send fail");
    QString why;
    if (!runCommand(QStringLiteral("nft"), {QStringLiteral("list"), QStringLiteral("tables")}, &why))
        QSKIP(qPrintable(QStringLiteral("nft cannot be used here: ") + why));
    QVERIFY(createTable(m_aliases->sqliteFile(), QStringLiteral("ack_once")));

    const quint16 port = test::randomPort();
    const QHostAddress a = test::randomLoopback(), b = test::randomLoopback();
    test::ServeProcess server(b, port,
                              {QStringLiteral("--timeout"), QStringLiteral("3000"), QStringLiteral("--alias"),
                               QStringLiteral("sqlitetest")},
                              machineEnv(QStringLiteral("runAckB")));
    QVERIFY2(server.started(), qPrintable(server.output()));

    m_nftTable = QStringLiteral("rsqattack%1").arg(::getpid());
    const QString table = m_nftTable;
    QVERIFY(runCommand(QStringLiteral("nft"), {QStringLiteral("add"), QStringLiteral("table"), QStringLiteral("inet"), table}, &why));
    QVERIFY2(runCommand(QStringLiteral("nft"), {QStringLiteral("add chain inet %1 out { type filter hook output priority 0 ; }").arg(table)}, &why),
             qPrintable(why));
    // The acknowledgement that completes a statement carries its cancel token: 26 bytes, a UDP
    // datagram of length 34; the quota lets one through the rule (it is dropped) and none after it.
    QVERIFY2(runCommand(QStringLiteral("nft"),
                        {QStringLiteral("add rule inet %1 out ip saddr %2 ip daddr %3 udp sport %4 udp length 34 "
                                        "quota until 60 bytes counter drop")
                                 .arg(table, b.toString(), a.toString())
                                 .arg(port)},
                        &why),
             qPrintable(why));

    TMyBDERemoteSQL channel(nullptr, test::machineSettings(a, port, 3000));
    QStringList texts;
    channel.setAfterReceiveResult([&](QObject *, QIODevice &, const QString &text) { texts << text; });
    QString error;
    try {
        channel.ExecuteRemoteSQL(b.toString(), QStringLiteral("insert into ack_once values (1)"));
    } catch (const Error &e) {
        error = e.message();
    }
    QString rules;
    QVERIFY(runCommand(QStringLiteral("nft"), {QStringLiteral("list"), QStringLiteral("table"), QStringLiteral("inet"), table}, &rules));
    QVERIFY2(rules.contains(QStringLiteral("packets 1 ")), qPrintable(rules)); // exactly one was refused
    QCOMPARE(countRows(m_aliases->sqliteFile(), QStringLiteral("ack_once")), 1);
    QCOMPARE(error, QString());
    QCOMPARE(texts, QStringList{rowsAffectedText(1) + QStringLiteral("\r\n")});
}

void tst_CallAttacks::resultsReachABusyProcess()
{
    // This process is a client of its machine's `serve`; it has 20 calls waiting on F. F answers
    // all 20 at once while this process is busy and reads nothing for a while: the serving
    // process must hand every result to it, or refuse the result to F, and stay responsive.
    const quint16 port = test::randomPort();
    const QHostAddress a = test::randomLoopback(), f = test::randomLoopback();
    test::ServeProcess serveA(a, port, {QStringLiteral("--timeout"), QStringLiteral("5000")},
                              machineEnv(QStringLiteral("runSelf")));
    QVERIFY2(serveA.started(), qPrintable(serveA.output()));

    RawSocket fSocket(f, port), probeSocket(test::randomLoopback(), 0);
    QVERIFY(fSocket.ok() && probeSocket.ok());
    std::atomic<qint64> probeAnsweredAfterMs{-1};
    std::mutex mutex;
    QList<TRemoteSQLHeader> statements;
    std::atomic<bool> answerNow{false}, stop{false};
    QList<QByteArray> acks;
    qint64 lastAckAfterMs = -1;
    std::thread peerF([&] {
        for (; !stop;) {
            sockaddr_in from = {};
            const QByteArray d = fSocket.receive(10, &from);
            if (const auto h = decodeHeader(d); h && h->Kind == rkSQLRequest) {
                fSocket.sendTo(encodeAck(*h), from);
                // A statement sent again (its acknowledgement came late on a loaded machine) is
                // the same call: counted once.
                std::lock_guard lock(mutex);
                if (std::none_of(statements.begin(), statements.end(), [&](const TRemoteSQLHeader &seen) {
                        return seen.Handle == h->Handle && seen.Request == h->Request;
                    }))
                    statements << *h;
            }
            if (answerNow)
                break;
        }
        if (stop)
            return;
        // All answers at once, each a numbered transfer of one datagram; then the
        // acknowledgements, which say whether each result was handed on.
        const sockaddr_in toA = socketAddress(a, port);
        QElapsedTimer clock;
        clock.start();
        QList<TRemoteSQLHeader> asked;
        {
            std::lock_guard lock(mutex);
            asked = statements;
        }
        for (const TRemoteSQLHeader &h : asked) {
            const QByteArray text = "answer " + QByteArray::number(h.Request);
            fSocket.sendTo(encodeHeader({h.Handle, rkTextResult, quint32(text.size()), h.Request, 1}) + text, toA);
        }
        // Meanwhile another machine asks the serving process a question it answers at once.
        {
            QElapsedTimer probe;
            probe.start();
            probeSocket.sendTo(encodeProbe(4711), toA);
            if (decodeProbeAnswer(probeSocket.receive(8000)) == std::optional<quint32>(4711))
                probeAnsweredAfterMs = probe.elapsed();
        }
        while (!stop && clock.elapsed() < 8000 && acks.size() < asked.size()) {
            const QByteArray d = fSocket.receive(50);
            if (d.size() >= ExtendedAckLength && d.startsWith("Received.")) {
                std::lock_guard lock(mutex);
                acks << d;
                lastAckAfterMs = clock.elapsed();
            }
        }
    });
    const auto stopPeer = qScopeGuard([&] {
        stop = true;
        if (peerF.joinable())
            peerF.join();
    });

    ChannelSettings settings = test::machineSettings(a, port, 8000);
    TMyBDERemoteSQL channel(nullptr, settings);
    QVERIFY(!channel.IsServer());
    std::vector<std::unique_ptr<RemoteCall>> calls;
    for (int i = 0; i < 20; ++i)
        calls.emplace_back(channel.StartRemoteSQL(f.toString(), QStringLiteral("select %1").arg(i)));
    QTRY_VERIFY_WITH_TIMEOUT([&] {
        std::lock_guard lock(mutex);
        return statements.size() == 20;
    }(), 10000);
    answerNow = true;
    // Busy: a long piece of work on this thread, during which nothing is read.
    QThread::msleep(1500);
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(calls.begin(), calls.end(), [](const auto &c) { return c->isFinished(); }), 15000);
    stop = true;
    peerF.join();
    int answered = 0;
    QStringList failures;
    for (const auto &c : calls) {
        if (c->state() == RemoteCall::State::Answered)
            ++answered;
        else
            failures << c->errorString();
    }
    int refused = 0;
    for (const QByteArray &ack : acks)
        refused += ack.size() >= RefusingAckLength && ack.at(17) == char(AckRefused);
    qInfo("answered %d of 20; F saw %lld acknowledgements, %d refusing; the last %lld ms after F answered; "
          "a probe from another machine meanwhile was answered after %lld ms",
          answered, qlonglong(acks.size()), refused, lastAckAfterMs, qlonglong(probeAnsweredAfterMs.load()));
    // Every result F was told was taken reached its call.
    QCOMPARE(answered, int(acks.size()) - refused);
    QVERIFY2(answered == 20, qPrintable(failures.join(QLatin1Char('|'))));
    (void)stopPeer;
}

void tst_CallAttacks::floodForAWaitingRequesterStallsNothing_data()
{
    QTest::addColumn<bool>("numbered");
    QTest::addColumn<bool>("answered"); // the destination answers while the flood runs
    QTest::addColumn<bool>("unpaced");  // the flood as fast as the sender goes, not in bursts
    QTest::newRow("numbered flood, no answer: the time-out holds") << true << false << false;
    QTest::newRow("plain flood, no answer: the time-out holds") << false << false << false;
    QTest::newRow("numbered flood, answer: taken") << true << true << false;
    QTest::newRow("plain flood, answer: taken") << false << true << false;
    // Unpaced, the flood keeps the requester's socket readable without a pause: its event loop
    // runs the timers only once the sockets are quiet, and the call's deadline must hold anyway.
    QTest::newRow("unpaced numbered flood, no answer: the time-out holds") << true << false << true;
    QTest::newRow("unpaced plain flood, no answer: the time-out holds") << false << false << true;
}

void tst_CallAttacks::floodForAWaitingRequesterStallsNothing()
{
    // Another allowed machine X sends one-byte results for this requester's id, every request
    // number, as fast as it can, while a call waits on F.
    QFETCH(bool, numbered);
    QFETCH(bool, answered);
    QFETCH(bool, unpaced);
    const quint16 port = test::randomPort();
    const QHostAddress a = test::randomLoopback(), f = test::randomLoopback(), x = test::randomLoopback();
    const int TimeoutMs = unpaced ? 3000 : 1500;
    TMyBDERemoteSQL channel(nullptr, test::machineSettings(a, port, TimeoutMs));
    QVERIFY(channel.IsServer());
    const quint32 me = Application::instance().requesterId();

    RawSocket fSocket(f, port), xSocket(x, 0);
    QVERIFY(fSocket.ok() && xSocket.ok());
    std::atomic<bool> stop{false};
    std::atomic<qint64> flooded{0};
    std::thread flood([&] {
        const sockaddr_in toA = socketAddress(a, port);
        for (quint32 i = 0; !stop; ++i) {
            const quint16 request = numbered ? quint16(i % 65535 + 1) : 0;
            xSocket.sendTo(encodeHeader({me, rkTextResult, 1, request, quint8(numbered ? 1 : 0)}) + "x", toA);
            ++flooded;
            // Bursts of 32 a millisecond at the most (about the rate that kept a requester from
            // its time-out before), so the flood does not take the shared machine's cores from
            // other tests; what comes back is read and thrown away meanwhile.
            if (i % 32 == 31)
                while (!xSocket.receive(unpaced ? 0 : 1).isEmpty()) { }
        }
    });
    // F acknowledges the statement and, when asked to, answers it 300 ms later as a numbering
    // sender does: the datagram again every 20 ms until it is acknowledged (the flood may fill
    // the requester's socket and push a single copy out).
    std::atomic<int> answerCopies{0};
    std::atomic<bool> answerAcknowledged{false};
    std::thread peerF([&] {
        QElapsedTimer clock, resend;
        std::optional<TRemoteSQLHeader> asked;
        sockaddr_in from = {};
        while (!stop) {
            sockaddr_in source = {};
            const QByteArray d = fSocket.receive(5, &source);
            if (const auto h = decodeHeader(d); h && h->Kind == rkSQLRequest && !asked) {
                fSocket.sendTo(encodeAck(*h), source);
                asked = h;
                from = source;
                from.sin_port = htons(port);
                clock.start();
            } else if (d.startsWith("Received.") && d.size() >= ExtendedAckLength) {
                answerAcknowledged = true;
            }
            if (answered && asked && !answerAcknowledged && clock.elapsed() >= 300
                && (!resend.isValid() || resend.elapsed() >= 20)) {
                const QByteArray text = "F's answer";
                fSocket.sendTo(encodeHeader({asked->Handle, rkTextResult, quint32(text.size()), asked->Request, 1}) + text, from);
                ++answerCopies;
                resend.start();
            }
        }
    });
    const auto stopAll = qScopeGuard([&] {
        stop = true;
        for (std::thread *t : {&flood, &peerF}) {
            if (t->joinable())
                t->join();
        }
    });

    QStringList texts;
    channel.setAfterReceiveResult([&](QObject *, QIODevice &, const QString &text) { texts << text; });
    QElapsedTimer clock;
    clock.start();
    QString error;
    try {
        channel.ExecuteRemoteSQL(f.toString(), QStringLiteral("select 'F'"));
    } catch (const Error &e) {
        error = e.message();
    }
    const qint64 took = clock.elapsed();
    stop = true;
    qInfo("the call ended after %lld ms, %lld results flooded meanwhile, F sent its answer %d times: %s", took,
          qlonglong(flooded.load()), answerCopies.load(), qPrintable(error.isEmpty() ? texts.join(QString()) : error));
    QVERIFY2(flooded > 1000, "the flood did not run");
    // Generous: a loaded machine may be slow, but not kept waiting by the flood.
    const qint64 bound = unpaced ? TimeoutMs * 3 / 2 : TimeoutMs + 2000;
    QVERIFY2(took < bound, qPrintable(QStringLiteral("ended after %1 ms").arg(took)));
    if (answered) {
        QCOMPARE(error, QString());
        QCOMPARE(texts, QStringList{QStringLiteral("F's answer\r\n")});
    } else {
        QVERIFY(!error.isEmpty());
        QVERIFY(texts.isEmpty());
    }
}

void tst_CallAttacks::ownMachineIsServedLikeAnother_data()
{
    QTest::addColumn<QString>("bind"); // exec's --bind; empty: none
    QTest::addColumn<QString>("host");
    QTest::newRow("127.0.0.1") << QString() << QStringLiteral("127.0.0.1");
    QTest::newRow("localhost") << QString() << QStringLiteral("localhost");
    QTest::newRow("another loopback address") << QString() << test::randomLoopback().toString();
    QTest::newRow("--bind another loopback address, to 127.0.0.1")
            << test::randomLoopback().toString() << QStringLiteral("127.0.0.1");
    QTest::newRow("--bind 127.0.0.1, to another loopback address")
            << QStringLiteral("127.0.0.1") << test::randomLoopback().toString();
    for (const QHostAddress &own : QNetworkInterface::allAddresses()) {
        if (own.protocol() == QAbstractSocket::IPv4Protocol && !own.isLoopback()) {
            QTest::newRow("the machine's LAN address") << QString() << own.toString();
            QTest::newRow("--bind the LAN address, to 127.0.0.1") << own.toString() << QStringLiteral("127.0.0.1");
            break;
        }
    }
}

void tst_CallAttacks::ownMachineIsServedLikeAnother()
{
    // A `serve` holds the port on all addresses of the machine; `remotesql exec` of the same
    // machine (the same runtime folder) addresses the machine itself. An insert must be
    // reported done exactly when it was applied: never "ran, then timed out".
    QFETCH(QString, bind);
    QFETCH(QString, host);
    QVERIFY(createTable(m_aliases->sqliteFile(), QStringLiteral("own_t")));
    const quint16 port = test::randomPort();
    const QProcessEnvironment env = machineEnv(QStringLiteral("runOwn"));
    test::ServeProcess server(QHostAddress(QStringLiteral("0.0.0.0")), port,
                              {QStringLiteral("--timeout"), QStringLiteral("3000"), QStringLiteral("--alias"),
                               QStringLiteral("sqlitetest")},
                              env);
    QVERIFY2(server.started(), qPrintable(server.output()));

    const qint64 before = countRows(m_aliases->sqliteFile(), QStringLiteral("own_t"));
    QProcess exec;
    exec.setProcessEnvironment(env);
    QStringList args{QStringLiteral("exec"), QStringLiteral("--port"), QString::number(port),
                     QStringLiteral("--timeout"), QStringLiteral("3000"), QStringLiteral("--format"),
                     QStringLiteral("json")};
    if (!bind.isEmpty())
        args << QStringLiteral("--bind") << bind;
    args << host << QStringLiteral("insert into own_t values (1)");
    exec.start(test::programPath(QStringLiteral("cli/remotesql")), args);
    QVERIFY(exec.waitForFinished(20000));
    const QString out = QString::fromUtf8(exec.readAllStandardOutput());
    const QString err = QString::fromUtf8(exec.readAllStandardError());
    const qint64 applied = countRows(m_aliases->sqliteFile(), QStringLiteral("own_t")) - before;
    qInfo("exit %d, applied %lld; stdout: %s stderr: %s", exec.exitCode(), applied, qPrintable(out.trimmed()),
          qPrintable(err.trimmed()));
    QVERIFY2(!(applied == 1 && exec.exitCode() != 0), "the insert ran, and exec reported a failure");
    QCOMPARE(exec.exitCode(), 0);
    QCOMPARE(applied, 1);
    // Told so in words that do not depend on the reader's language.
    QVERIFY2(out.contains(QStringLiteral("{\"rows_affected\":1}")), qPrintable(out));
}

void tst_CallAttacks::ownMachineWithoutAServerFailsAtOnce_data()
{
    QTest::addColumn<QString>("bind");
    QTest::addColumn<QString>("host");
    QTest::newRow("127.0.0.1") << QString() << QStringLiteral("127.0.0.1");
    QTest::newRow("another loopback address") << QString() << test::randomLoopback().toString();
    QTest::newRow("localhost") << QString() << QStringLiteral("localhost");
    const QString own = test::randomLoopback().toString();
    QTest::newRow("--bind A, to A") << own << own;
}

void tst_CallAttacks::ownMachineWithoutAServerFailsAtOnce()
{
    // No process of the machine serves a database: `exec` holds the port itself while it runs.
    // Addressing the machine must fail at once, as another machine where nothing serves does
    // ("cannot be reached"), not after the whole time-out with "no answer".
    QFETCH(QString, bind);
    QFETCH(QString, host);
    const quint16 port = test::randomPort();
    QProcess exec;
    exec.setProcessEnvironment(machineEnv(QStringLiteral("runAlone")));
    QStringList args{QStringLiteral("exec"), QStringLiteral("--port"), QString::number(port),
                     QStringLiteral("--timeout"), QStringLiteral("20000")};
    if (!bind.isEmpty())
        args << QStringLiteral("--bind") << bind;
    exec.start(test::programPath(QStringLiteral("cli/remotesql")), args << host << QStringLiteral("select 1"));
    QVERIFY(exec.waitForStarted());
    // Generous beside the time-out: a loaded machine is slow, but not 20 s slow.
    const bool ended = exec.waitForFinished(8000);
    if (!ended)
        test::stopProcess(exec);
    const QString err = QString::fromUtf8(exec.readAllStandardError());
    QVERIFY2(ended, "exec waited for the whole time-out");
    QCOMPARE(exec.exitCode(), 1);
    QVERIFY2(err.contains(QStringLiteral("cannot be reached")), qPrintable(err));
}

void tst_CallAttacks::manySourcesCannotFlushTheDuplicateMemory()
{
    // A completed numbered UPDATE from A, a machine that has proven its address (its earlier
    // answer was acknowledged); then one-byte numbered transfers from 1,100 other addresses of
    // the allowed networks (all of 127/8 for a local user; a /16 of a LAN), which can prove
    // nothing; then a late copy of A's datagram (its acknowledgement was lost), within one
    // time-out. The forged sources crowd out only each other, and a new machine still gets in.
    using Verdict = TransferTable::Verdict;
    const QString a = QStringLiteral("127.1.1.1");
    TransferTable table({SharedSectionSize, 64, 100000, 16});
    table.prove(a, 0);
    const QByteArray update = encodeHeader({9, rkSQLRequest, 6, 5, 1}) + "update";
    QCOMPARE(table.feed(a, update, 0).verdict, Verdict::Complete);
    for (int i = 0; i < 1100; ++i) {
        const QString other = QStringLiteral("127.2.%1.%2").arg(i / 250).arg(i % 250 + 1);
        QCOMPARE(table.feed(other, encodeHeader({9, rkSQLRequest, 1, 1, 1}) + "x", 1).verdict, Verdict::Complete);
    }
    QCOMPARE(table.feed(a, update, 2).verdict, Verdict::Repeated);
    QCOMPARE(table.feed(QStringLiteral("127.3.0.1"), encodeHeader({9, rkSQLRequest, 1, 1, 1}) + "y", 3).verdict,
             Verdict::Complete);
}

QTEST_GUILESS_MAIN(tst_CallAttacks)
#include "tst_callattacks.moc"
