// The remote execution call between machines, with real processes: each machine is a loopback
// address and a runtime folder of its own.
#include "BDERemoteSQLS.h"
#include "DataPacket.h"
#include "Database.h"
#include "ServeProcess.h"
#include "TestDatabases.h"
#include "TestNet.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>
#include <QTimer>

using namespace remotesql;

namespace {
// Counts the locks taken and released around a call.
struct CountingLock : WindowLock {
    // The constructor raises the borrowed counter and the destructor lowers it, so the counter
    // equals the number of locks alive and nested locks add up. The int must outlive the lock.
    explicit CountingLock(int *held) : m_held(held) { ++*m_held; }
    ~CountingLock() override { --*m_held; }
    int *m_held;
};
} // namespace

// The test process plays machine A and one child process plays machine B for the whole run. A test
// that needs a separate server on A starts it before its channel; otherwise the channel itself
// serves A. Channels and A's servers are locals, so machine A is free again when the next test
// begins.
class tst_RemoteExec : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void resultsComeBack_data();
    void resultsComeBack();
    void twoRequestersWaitingAtOnce();
    void execPrintsAndExits_data();
    void execPrintsAndExits();
    void clientTakesOverWhenServerEnds();
    void silentDestinationTimesOut();
    void unreachableDestinationFailsAtOnce();
    void destinationWithoutDatabaseTimesOut();
    void oversizeFailsAtOnceAndUnlocks();
    void resultSurvivesAnOpenMessageBox();
    void requestToOwnMachineCompletesInProcess();

private:
    // Starts a fresh record as well as a channel: both result lists are emptied here, so call it
    // before the request whose results are to be checked.
    std::unique_ptr<TMyBDERemoteSQL> channelOnA(int timeoutMs = 5000);

    // Members are destroyed in reverse order, so the server in m_serverB goes before the temporary
    // folder that holds its runtime folder, and before the aliases.
    std::unique_ptr<test::TestAliases> m_aliases;
    QTemporaryDir m_tmp;
    quint16 m_port = 0;
    QHostAddress m_a, m_b;
    std::unique_ptr<test::ServeProcess> m_serverB;
    QList<QString> m_texts;
    // Row count of each result packet received, or -1 for a packet that did not decode.
    QList<int> m_packetRows;
    int m_locks = 0;
};


void tst_RemoteExec::initTestCase()
{
    m_aliases = std::make_unique<test::TestAliases>();
    m_port = test::randomPort();
    m_a = test::randomLoopback();
    m_b = test::randomLoopback();
    // This test process lives on machine A.
    qputenv("REMOTESQL_RUNTIME_DIR", m_tmp.filePath(QStringLiteral("runA")).toUtf8());
    // B gets the folder runB while this process uses runA. Sharing one folder would make the two
    // look like one machine. B stays up for all tests, so they must leave its data unchanged.
    m_serverB = std::make_unique<test::ServeProcess>(
            m_b, m_port, QStringList{QStringLiteral("--timeout"), QStringLiteral("5000")},
            test::machineEnvironment(m_tmp.filePath(QStringLiteral("runB"))));
    QVERIFY2(m_serverB->started(), qPrintable(m_serverB->output()));
    // The factory keeps a pointer to m_locks, so locks taken by any channel in this process land
    // in the same counter.
    Application::instance().setWindowLocker([this] { return std::make_unique<CountingLock>(&m_locks); });
}

void tst_RemoteExec::cleanup()
{
    // Qt Test runs this after each test function and after each data row, so a lock left behind is
    // reported against the row that leaked it.
    QCOMPARE(m_locks, 0); // every call let go of the window
}

std::unique_ptr<TMyBDERemoteSQL> tst_RemoteExec::channelOnA(int timeoutMs)
{
    auto channel = std::make_unique<TMyBDERemoteSQL>(nullptr, test::machineSettings(m_a, m_port, timeoutMs));
    m_texts.clear();
    m_packetRows.clear();
    // The handler writes to members of the test object, not to locals, so it stays valid after
    // this function has returned the channel.
    channel->setAfterReceiveResult([this](QObject *, QIODevice &data, const QString &text) {
        // An empty device marks a text result, such as a rows-affected message or an SQL error; a
        // result set comes as packet bytes.
        if (data.size() == 0) {
            m_texts << text;
            return;
        }
        const Result<DataTable> table = decodePacket(data.readAll());
        // A packet that cannot be decoded still leaves an entry. As -1 matches no expected row
        // count, the comparison fails instead of the packet going unnoticed.
        m_packetRows << (table ? int(table->rows.size()) : -1);
    });
    return channel;
}

void tst_RemoteExec::resultsComeBack_data()
{
    QTest::addColumn<bool>("serverOnA"); // else the requester serves machine A itself
    QTest::addColumn<QString>("sql");
    // A count of 0 or more expects a result set; -1 expects the text column instead.
    QTest::addColumn<int>("rows");
    QTest::addColumn<QString>("text");

    for (const bool serverOnA : {true, false}) {
        const char *who = serverOnA ? "client" : "requester serving";
        QTest::addRow("%s: query", who) << serverOnA << "select * from orders" << 1200 << "";
        // Setting Freight to itself counts 5 affected rows yet changes no value, so the tests that
        // follow see the same data.
        QTest::addRow("%s: update", who) << serverOnA << "update orders set Freight = Freight where OrderNo < 1008"
                                         << -1 << "SQL 執行完成. 共有 5 筆資料受影響.\r\n";
        QTest::addRow("%s: syntax error", who) << serverOnA << "selec * from orders" << -1
                                               << "near \"selec\": syntax error\r\n";
    }
}

void tst_RemoteExec::resultsComeBack()
{
    QFETCH(bool, serverOnA);
    QFETCH(QString, sql);
    QFETCH(int, rows);
    QFETCH(QString, text);

    std::unique_ptr<test::ServeProcess> serverA;
    // The server must be up before the channel is made, because the channel takes its role when it
    // finds machine A served or free. Both use the same runtime folder, which is what makes them
    // one machine.
    if (serverOnA) {
        serverA = std::make_unique<test::ServeProcess>(m_a, m_port, QStringList{},
                                                       test::machineEnvironment(qEnvironmentVariable("REMOTESQL_RUNTIME_DIR")));
        QVERIFY2(serverA->started(), qPrintable(serverA->output()));
    }
    auto channel = channelOnA();
    QCOMPARE(channel->IsServer(), !serverOnA);
    channel->ExecuteRemoteSQL(m_b.toString(), sql);
    // ExecuteRemoteSQL returns with the result already delivered, so nothing is awaited here.
    // Checking that the other list is empty also catches a result delivered twice in different
    // forms.
    if (rows >= 0) {
        QCOMPARE(m_packetRows, QList<int>{rows});
        QVERIFY(m_texts.isEmpty());
    } else {
        QCOMPARE(m_texts, QStringList{text});
        QVERIFY(m_packetRows.isEmpty());
    }
}

void tst_RemoteExec::twoRequestersWaitingAtOnce()
{
    test::ServeProcess serverA(m_a, m_port, {}, test::machineEnvironment(qEnvironmentVariable("REMOTESQL_RUNTIME_DIR")));
    QVERIFY(serverA.started());
    const QStringList common{QStringLiteral("exec"), QStringLiteral("--bind"), m_a.toString(),
                             QStringLiteral("--port"), QString::number(m_port),
                             QStringLiteral("--format"), QStringLiteral("csv"), m_b.toString()};
    QProcess first, second;
    // Both programs start before either is waited for, so their calls can overlap. They inherit
    // this process's environment, and with it the runtime folder of the server on A.
    first.start(test::programPath(QStringLiteral("cli/remotesql")),
                common + QStringList{QStringLiteral("select count(*) as n from orders")});
    second.start(test::programPath(QStringLiteral("cli/remotesql")),
                 common + QStringList{QStringLiteral("select count(*) as n from customer")});
    QVERIFY(first.waitForFinished(20000));
    QVERIFY(second.waitForFinished(20000));
    QCOMPARE(first.exitCode(), 0);
    QCOMPARE(second.exitCode(), 0);
    // The two tables differ in size, 1200 orders against 55 customers, so answers handed to the
    // wrong requester would fail here.
    QCOMPARE(first.readAllStandardOutput(), QByteArray("n\r\n1200\r\n"));
    QCOMPARE(second.readAllStandardOutput(), QByteArray("n\r\n55\r\n"));
}

void tst_RemoteExec::execPrintsAndExits_data()
{
    QTest::addColumn<QStringList>("args"); // after the channel options
    QTest::addColumn<QByteArray>("input");
    // Exit status in these rows: 0 for success, 1 for an unreachable destination, 2 for bad
    // arguments, 3 for an SQL error reported by the destination.
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");

    const QString b = m_b.toString();
    QTest::newRow("result set as json") << QStringList{"--format", "json", b, "select OrderNo, ShipDate from orders where OrderNo = 1003"}
                                        << QByteArray() << 0 << "\"rows\":[[1003,\"1988-01-18 00:00:00\"]]" << "";
    QTest::newRow("rows affected") << QStringList{b, "update orders set Freight = Freight where OrderNo = 1003"}
                                   << QByteArray() << 0 << "SQL done: 1 row affected.\n" << "";
    // A lone dash makes the program read the statement from standard input, here across two lines.
    // The row after next shows that a longer text starting with dashes is still taken as the
    // statement.
    QTest::newRow("statement from standard input") << QStringList{b, "-"} << QByteArray("select count(*) as n\nfrom employee")
                                                   << 0 << "20" << "";
    QTest::newRow("remote error on standard error") << QStringList{b, "selec 1"} << QByteArray() << 3 << "" << "syntax error";
    QTest::newRow("statement starting with a dash") << QStringList{b, "-- a note\nselect 5 as five"} << QByteArray()
                                                    << 0 << "five" << "";
    QTest::newRow("-- ends the options") << QStringList{"--", b, "select 6 as six"} << QByteArray() << 0 << "six" << "";
    QTest::newRow("empty host") << QStringList{"", "select 1"} << QByteArray() << 2 << "" << "HOST is empty";
    QTest::newRow("help on standard output") << QStringList{"--help"} << QByteArray() << 0 << "remotesql exec [options]" << "";
    QTest::newRow("version") << QStringList{"--version"} << QByteArray() << 0 << "remotesql " << "";
    // The destination's kernel says no program holds the port: the call fails at once.
    QTest::newRow("nobody there") << QStringList{"--timeout", "20000", test::randomLoopback().toString(), "select 1"}
                                  << QByteArray() << 1 << "" << "cannot be reached: Connection refused";
    QTest::newRow("bad format") << QStringList{"--format", "xml", b, "select 1"} << QByteArray() << 2 << "" << "--format";
    QTest::newRow("missing host") << QStringList{} << QByteArray() << 2 << "" << "usage";
}

void tst_RemoteExec::execPrintsAndExits()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, input);
    QFETCH(int, status);
    QFETCH(QString, out);
    QFETCH(QString, err);

    QProcess exec;
    exec.setProcessEnvironment(test::machineEnvironment(qEnvironmentVariable("REMOTESQL_RUNTIME_DIR")));
    exec.start(test::programPath(QStringLiteral("cli/remotesql")),
               QStringList{QStringLiteral("exec"), QStringLiteral("--bind"), m_a.toString(), QStringLiteral("--port"),
                           QString::number(m_port)}
                       + args);
    exec.write(input);
    // Closing the channel gives the program end of file. Without it, the row that reads its
    // statement from standard input would wait for more until the test gives up.
    exec.closeWriteChannel();
    // The row with nobody at the destination passes a 20000 ms time-out, so a call that sat it out
    // could not finish within this wait.
    QVERIFY(exec.waitForFinished(20000));
    const QString stdoutText = QString::fromUtf8(exec.readAllStandardOutput());
    const QString stderrText = QString::fromUtf8(exec.readAllStandardError());
    QVERIFY2(exec.exitCode() == status, qPrintable(stdoutText + stderrText));
    // These are substring checks: surrounding output is allowed, and an empty expectation accepts
    // anything.
    QVERIFY2(stdoutText.contains(out), qPrintable(stdoutText));
    QVERIFY2(stderrText.contains(err), qPrintable(stderrText));
}

void tst_RemoteExec::clientTakesOverWhenServerEnds()
{
    auto serverA = std::make_unique<test::ServeProcess>(
            m_a, m_port, QStringList{}, test::machineEnvironment(qEnvironmentVariable("REMOTESQL_RUNTIME_DIR")));
    QVERIFY(serverA->started());
    auto channel = channelOnA();
    QVERIFY(!channel->IsServer());
    QCOMPARE(serverA->terminate(), 0);
    // The takeover happens in the event loop, which this macro keeps running while it polls, for
    // up to 5 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(channel->IsServer(), 5000);
    // And it serves: results for this machine now come to it directly.
    channel->ExecuteRemoteSQL(m_b.toString(), QStringLiteral("select * from customer"));
    QCOMPARE(m_packetRows, QList<int>{55});
}

void tst_RemoteExec::silentDestinationTimesOut()
{
    // A socket holds the port there but never answers.
    const QHostAddress silent = test::randomLoopback();
    // Holding the port keeps the kernel from refusing the datagram, so the time-out is what ends
    // the call. The socket must stay in scope until then.
    QUdpSocket hole;
    QVERIFY(hole.bind(silent, m_port));
    auto channel = channelOnA(700);
    QElapsedTimer clock;
    clock.start();
    try {
        channel->ExecuteRemoteSQL(silent.toString(), QStringLiteral("select 1"));
        QFAIL("nobody answered, yet the call succeeded");
    } catch (const Error &e) {
        // The 700 ms time-out appears as 1 second in the message.
        QCOMPARE(e.message(), QStringLiteral("接收端經過 1 秒仍無回應."));
    }
    // The bound sits 10 ms under the time-out to allow for timer coarseness.
    QVERIFY(clock.elapsed() >= 690);
}

void tst_RemoteExec::unreachableDestinationFailsAtOnce()
{
    const QHostAddress nobody = test::randomLoopback();
    // The time-out is four times the 5000 ms bound checked below, so a call that waited it out
    // cannot pass.
    auto channel = channelOnA(20000);
    QElapsedTimer clock;
    clock.start();
    try {
        channel->ExecuteRemoteSQL(nobody.toString(), QStringLiteral("select 1"));
        QFAIL("nobody holds the port there, yet the call succeeded");
    } catch (const Error &e) {
        QCOMPARE(e.message(), unreachableText(nobody.toString(), m_port, QStringLiteral("Connection refused")));
    }
    QVERIFY2(clock.elapsed() < 5000, "waited for the time-out");
}

void tst_RemoteExec::destinationWithoutDatabaseTimesOut()
{
    const QHostAddress bare = test::randomLoopback();
    QProcess helper;
    helper.setProcessEnvironment(test::machineEnvironment(m_tmp.filePath(QStringLiteral("runBare"))));
    helper.start(test::programPath(QStringLiteral("tests/bare_channel")),
                 {bare.toString(), QString::number(m_port)});
    // The helper's first line shows that it holds the port. Sending earlier could end in a refused
    // connection instead of the time-out under test.
    QVERIFY(helper.waitForReadyRead(10000));
    QCOMPARE(helper.readLine().trimmed(), QByteArray("ready serving"));

    auto channel = channelOnA(800);
    QElapsedTimer clock;
    clock.start();
    try {
        channel->ExecuteRemoteSQL(bare.toString(), QStringLiteral("select 1"));
        QFAIL("a program without a database answered");
    } catch (const Error &e) {
        QCOMPARE(e.message(), noAnswerText(800));
    }
    // Acknowledged at once, then the whole time-out waiting for a result that never comes.
    QVERIFY(clock.elapsed() >= 790);
    helper.terminate();
    QVERIFY(helper.waitForFinished(10000));
}

void tst_RemoteExec::oversizeFailsAtOnceAndUnlocks()
{
    auto channel = channelOnA();
    // Refused before anything goes out, with the window unlocked again.
    const QString tooLong(204801, QLatin1Char('x'));
    QElapsedTimer clock;
    clock.start();
    try {
        // The text is 204801 ASCII characters, one byte each in UTF-8, which is one more than the
        // 204800 allowed.
        channel->ExecuteRemoteSQL(m_b.toString(), tooLong);
        QFAIL("a statement over the largest transfer was sent");
    } catch (const Error &e) {
        QCOMPARE(e.message(), QStringLiteral("傳送之資料大小超過 204800 bytes"));
    }
    // Checked while the channel is still alive; cleanup() looks only after it has been destroyed.
    QCOMPARE(m_locks, 0);
    QVERIFY(clock.elapsed() < 2000);
}

void tst_RemoteExec::resultSurvivesAnOpenMessageBox()
{
    auto channel = channelOnA();
    // A message box opens while the call waits, and stays open until after the result is in.
    bool deliveredWhileOpen = false;
    // The timer fires once an event loop runs, which first happens inside the waiting call below.
    // The box then runs its own loop nested in that wait, and the result has to be delivered from
    // there.
    QTimer::singleShot(0, [&] {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("remotesql"), QStringLiteral("busy"));
        QTimer poll;
        connect(&poll, &QTimer::timeout, &box, [&] {
            if (!m_packetRows.isEmpty()) {
                deliveredWhileOpen = true;
                box.done(0);
            }
        });
        poll.start(5);
        // A guard against hanging: if no result arrives in 10 seconds the box closes with the flag
        // still false, and the test fails. With the box as context, the timer does nothing once
        // the box is gone.
        QTimer::singleShot(10000, &box, [&] { box.done(0); });
        box.exec();
    });
    channel->ExecuteRemoteSQL(m_b.toString(), QStringLiteral("select * from orders"));
    QCOMPARE(m_packetRows, QList<int>{1200});
    QTRY_VERIFY(deliveredWhileOpen);
}

void tst_RemoteExec::requestToOwnMachineCompletesInProcess()
{
    // One program alone on a machine, serving on all interfaces, sends to a loopback address
    // of its own: request, execution, answer and hand-off all stay in the process.
    QObject form;
    auto *database = new TDatabase(&form);
    database->setAliasName(QStringLiteral("DBDEMOS"));
    database->setDatabaseName(QStringLiteral("own"));
    // The database is a child of the form, and the form is registered as the main form before the
    // request, since this process must execute the statement itself.
    Application::instance().setMainForm(&form);
    const quint16 port = test::randomPort();
    // The port is drawn anew, so this channel on all interfaces does not compete for the one that
    // B and the other tests use.
    auto channel = std::make_unique<TMyBDERemoteSQL>(nullptr, test::machineSettings(QHostAddress(), port, 5000));
    QVERIFY(channel->IsServer());
    channel->setAfterReceiveResult([this](QObject *, QIODevice &data, const QString &) {
        const Result<DataTable> table = decodePacket(data.readAll());
        m_packetRows << (table ? int(table->rows.size()) : -1);
    });
    // This test does not go through channelOnA(), so it empties the list itself.
    m_packetRows.clear();
    QElapsedTimer clock;
    clock.start();
    channel->ExecuteRemoteSQL(test::randomLoopback().toString(), QStringLiteral("select * from orders"));
    QCOMPARE(m_packetRows, QList<int>{1200});
    // A call blocked on its own process would last the full 5000 ms time-out, beyond this bound.
    QVERIFY2(clock.elapsed() < 4000, "waited on itself");
    // The form is a local, so the application must drop its pointer before the form is destroyed.
    Application::instance().setMainForm(nullptr);
}

QTEST_MAIN(tst_RemoteExec)
#include "tst_remoteexec.moc"
