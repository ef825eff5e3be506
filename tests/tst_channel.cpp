// The channel where the network and other requesters push it, with real processes and sockets:
// every answer reaches its own call, a long statement or a requester that gave up stalls
// nothing, answers leave from the address addressed, and waits end when asked to.
#include "BDERemoteSQLS.h"
#include "DataPacket.h"
#include "ProcessStats.h"
#include "ServeProcess.h"
#include "TestDatabases.h"
#include "TestNet.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkDatagram>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>

#include <csignal>

using namespace remotesql;

namespace {
// A statement that keeps SQLite busy for roughly `ms` milliseconds, answering one row whose
// only column is named `name`.
QString slowStatement(int ms, const QString &name)
{
    return QStringLiteral("select count(*) as %2 from (with recursive c(x) as "
                          "(select 1 union all select x + 1 from c where x < %1) select x from c)")
            .arg(qint64(ms) * 4000)
            .arg(name);
}

// `rows` rows of four columns: x from 1, twice x, a text and a half.
QString countingStatement(qint64 rows)
{
    return QStringLiteral("with recursive c(x) as (select 1 union all select x + 1 from c where x < %1) "
                          "select x, x * 2 as y, 'row ' || x as t, x * 0.5 as f from c")
            .arg(rows);
}
} // namespace

class tst_Channel : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void lateAnswerIsNotTakenForTheNextCall();
    void forgedAnswerDoesNotEndTheWait();
    void plainServerAnsweringAtOnceIsHeard();
    void nestedCallsEachWaitForTheirOwnAnswer();
    void resultAfterTheCallEndedIsDropped();
    void oversizedErrorTextIsCutAndDelivered();
    void asyncCallFinishesOnceWithoutANestedLoop();
    void abandonedCallStopsItsStatementOnTheFarSide_data();
    void abandonedCallStopsItsStatementOnTheFarSide();
    void longStatementDoesNotHoldOthersUp();
    void requesterThatGaveUpStallsNothing();
    void twoMachinesQueryEachOtherAtOnce();
    void answersLeaveFromTheAddressedAddress();
    void repeatedStatementRunsOnce();
    void execEndsAtOnceWhenInterrupted();
    void serveEndsAtOnceDuringALongStatement();
    void killedHolderIsReplacedByTheComponent();
    void longStatementIsCancelledAtItsTimeout();
    void hugeValuesAnswerTheSizeTextInBoundedMemory();
    void readOnlyServingChangesNothing();
    void destinationByName();
    void statementsReachNoOtherFile_data();
    void statementsReachNoOtherFile();
    void largeResultArrivesInPages();
    void plainRequestForALargeResultGetsTheSizeText();
    void cancelledStreamStopsTheServingSide();
    void executeWithoutAPageHandlerAnswersTheSizeText();
    void callSaysWhatItsAnswerIs_data();
    void callSaysWhatItsAnswerIs();
    void pagesRelayedToASlowReaderArriveAtItsPace();

private:
    QProcessEnvironment machineEnv(const QString &name) const;
    std::unique_ptr<TMyBDERemoteSQL> channelOn(const QHostAddress &address, int timeoutMs);
    QProcess *startExec(const QHostAddress &on, const QString &machine, const QStringList &args);

    std::unique_ptr<test::TestAliases> m_aliases;
    QTemporaryDir m_tmp;
    quint16 m_port = 0;
    QHostAddress m_a, m_b;
    std::unique_ptr<test::ServeProcess> m_serverB;
    QStringList m_columns; // the first column's name of each data packet delivered
    QStringList m_texts;
    std::vector<std::unique_ptr<QProcess>> m_execs;
};

QProcessEnvironment tst_Channel::machineEnv(const QString &name) const
{
    return test::machineEnvironment(m_tmp.filePath(name));
}

void tst_Channel::initTestCase()
{
    m_aliases = std::make_unique<test::TestAliases>();
    m_port = test::randomPort();
    m_a = test::randomLoopback();
    m_b = test::randomLoopback();
    qputenv("REMOTESQL_RUNTIME_DIR", m_tmp.filePath(QStringLiteral("runA")).toUtf8());
    // This process is machine A's: on A's bus from the start. The bus is the process's, joined
    // once, and a component that holds its port joins it only when it has to pass something
    // on, which would otherwise leave the process on whatever folder that happened in.
    const Status onBus = Application::instance().openMessageQueue();
    QVERIFY2(onBus.ok(), qPrintable(onBus.errorString()));
    // Statements of a few seconds run to their end however busy the machine is.
    m_serverB = std::make_unique<test::ServeProcess>(
            m_b, m_port, QStringList{QStringLiteral("--timeout"), QStringLiteral("5000"),
                                     QStringLiteral("--statement-timeout"), QStringLiteral("120000")},
            machineEnv(QStringLiteral("runB")));
    QVERIFY2(m_serverB->started(), qPrintable(m_serverB->output()));
}

std::unique_ptr<TMyBDERemoteSQL> tst_Channel::channelOn(const QHostAddress &address, int timeoutMs)
{
    auto channel = std::make_unique<TMyBDERemoteSQL>(nullptr, test::machineSettings(address, m_port, timeoutMs));
    m_columns.clear();
    m_texts.clear();
    channel->setAfterReceiveResult([this](QObject *, QIODevice &data, const QString &text) {
        if (data.size() == 0) {
            m_texts << text;
            return;
        }
        const Result<DataTable> table = decodePacket(data.readAll());
        m_columns << (table && !table->columns.isEmpty() ? table->columns.first().name : QStringLiteral("?"));
    });
    return channel;
}

QProcess *tst_Channel::startExec(const QHostAddress &on, const QString &machine, const QStringList &args)
{
    auto exec = std::make_unique<QProcess>();
    exec->setProcessEnvironment(machineEnv(machine));
    exec->start(test::programPath(QStringLiteral("cli/remotesql")),
                QStringList{QStringLiteral("exec"), QStringLiteral("--bind"), on.toString(),
                            QStringLiteral("--port"), QString::number(m_port)}
                        + args);
    m_execs.push_back(std::move(exec));
    return m_execs.back().get();
}

void tst_Channel::lateAnswerIsNotTakenForTheNextCall()
{
    // A stand-in for machine F's serving process that acknowledges every statement; it answers
    // the first only while the second call waits, just before the second's own answer.
    const QHostAddress f = test::randomLoopback();
    QUdpSocket fake;
    QVERIFY(fake.bind(f, m_port));
    QList<TRemoteSQLHeader> requests;
    const auto sendText = [&](const TRemoteSQLHeader &request, const QByteArray &text) {
        const TRemoteSQLHeader h{request.Handle, rkTextResult, quint32(text.size()), request.Request, 1};
        fake.writeDatagram(encodeHeader(h) + text, m_a, m_port);
    };
    connect(&fake, &QUdpSocket::readyRead, this, [&] {
        while (fake.hasPendingDatagrams()) {
            const QNetworkDatagram d = fake.receiveDatagram();
            const auto h = decodeHeader(d.data());
            if (!h || h->Kind != rkSQLRequest)
                continue; // the requester machine's acknowledgements
            fake.writeDatagram(d.makeReply(encodeAck(*h)));
            requests << *h;
            if (requests.size() == 2) {
                sendText(requests[0], "first");
                QTimer::singleShot(100, [&, second = *h] { sendText(second, "second"); });
            }
        }
    });

    auto channel = channelOn(m_a, 700);
    QVERIFY_THROWS_EXCEPTION(Error, channel->ExecuteRemoteSQL(f.toString(), QStringLiteral("select 'first'")));
    channel->ExecuteRemoteSQL(f.toString(), QStringLiteral("select 'second'"));
    QCOMPARE(requests.size(), 2);
    QVERIFY(requests[0].Request != requests[1].Request);
    QCOMPARE(m_texts, QStringList{QStringLiteral("second\r\n")});
    disconnect(&fake, nullptr, this, nullptr);
}

void tst_Channel::plainServerAnsweringAtOnceIsHeard()
{
    // A serving process of the base protocol that sends its answer right after its plain
    // acknowledgement: the answer may be judged before the acknowledgement has been read.
    const QHostAddress f = test::randomLoopback();
    QUdpSocket plainServer;
    QVERIFY(plainServer.bind(f, m_port));
    int asked = 0;
    connect(&plainServer, &QUdpSocket::readyRead, this, [&] {
        while (plainServer.hasPendingDatagrams()) {
            const QNetworkDatagram d = plainServer.receiveDatagram();
            const auto h = decodeHeader(d.data());
            if (!h || h->Kind != rkSQLRequest)
                continue;
            plainServer.writeDatagram(d.makeReply("Received."));
            const QByteArray text = "answer " + QByteArray::number(++asked);
            const TRemoteSQLHeader answer{h->Handle, rkTextResult, quint32(text.size()), 0, 0};
            plainServer.writeDatagram(encodeHeader(answer) + text, d.senderAddress(), m_port);
        }
    });
    auto channel = channelOn(m_a, 3000);
    for (int i = 1; i <= 50; ++i) {
        channel->ExecuteRemoteSQL(f.toString(), QStringLiteral("select %1").arg(i));
        QCOMPARE(m_texts.size(), i);
        QCOMPARE(m_texts.last(), QStringLiteral("answer %1\r\n").arg(i));
    }
    disconnect(&plainServer, nullptr, this, nullptr);
}

void tst_Channel::nestedCallsEachWaitForTheirOwnAnswer()
{
    // A call made from an event handler while another waits: each ends with its own answer,
    // and the outer one only once its answer is in.
    auto channel = channelOn(m_a, 10000);
    bool innerDone = false;
    QString innerError;
    QTimer::singleShot(100, this, [&] {
        try {
            channel->ExecuteRemoteSQL(m_b.toString(), QStringLiteral("select 1 as inner_first"));
        } catch (const Error &e) {
            innerError = e.message();
        }
        innerDone = true;
    });
    channel->ExecuteRemoteSQL(m_b.toString(), slowStatement(600, QStringLiteral("outer_last")));
    QVERIFY(innerDone);
    QCOMPARE(innerError, QString());
    QCOMPARE(m_columns, (QStringList{QStringLiteral("inner_first"), QStringLiteral("outer_last")}));
}

void tst_Channel::resultAfterTheCallEndedIsDropped()
{
    // The call gives up before its answer comes: the answer must not reach the handler later.
    auto channel = channelOn(m_a, 300);
    QVERIFY_THROWS_EXCEPTION(Error, channel->ExecuteRemoteSQL(m_b.toString(), slowStatement(900, QStringLiteral("late"))));
    QTest::qWait(1500);
    QVERIFY2(m_columns.isEmpty(), qPrintable(m_columns.join(QLatin1Char('|'))));
    QVERIFY(m_texts.isEmpty());
}

void tst_Channel::oversizedErrorTextIsCutAndDelivered()
{
    // The database's error text is longer than a transfer may be: it still arrives, cut.
    auto channel = channelOn(m_a, 10000);
    channel->ExecuteRemoteSQL(m_b.toString(),
                              QStringLiteral("select json_extract('{}', 'x' || hex(zeroblob(150000)))"));
    QCOMPARE(m_texts.size(), 1);
    QVERIFY(m_texts[0].toUtf8().size() <= 204800 + 2);
    QVERIFY2(m_texts[0].contains(QStringLiteral("(cut:")), qPrintable(m_texts[0].right(200)));
}

void tst_Channel::asyncCallFinishesOnceWithoutANestedLoop()
{
    auto channel = channelOn(m_a, 10000);
    std::unique_ptr<RemoteCall> call(channel->StartRemoteSQL(m_b.toString(), QStringLiteral("select * from orders")));
    QSignalSpy finished(call.get(), &RemoteCall::finished);
    QVERIFY(finished.wait(10000));
    QCOMPARE(call->state(), RemoteCall::State::Answered);
    QVERIFY(call->isDataPacket());
    const Result<DataTable> table = decodePacket(call->answer());
    QVERIFY(table.ok());
    QCOMPARE(table->rows.size(), 1200);
    QVERIFY(m_columns.isEmpty()); // the handler is for ExecuteRemoteSQL's calls
    call->cancel();               // after the end: nothing changes
    QCOMPARE(call->state(), RemoteCall::State::Answered);
    QTest::qWait(50);
    QCOMPARE(finished.size(), 1);

    // Cancelled while it runs: ends at once, with the text.
    std::unique_ptr<RemoteCall> slow(channel->StartRemoteSQL(m_b.toString(), slowStatement(2000, QStringLiteral("s"))));
    QSignalSpy slowFinished(slow.get(), &RemoteCall::finished);
    QTimer::singleShot(100, slow.get(), &RemoteCall::cancel);
    QVERIFY(slowFinished.wait(1000));
    QCOMPARE(slow->state(), RemoteCall::State::Cancelled);
    QCOMPARE(slow->errorString(), QStringLiteral("cancelled"));
}

void tst_Channel::abandonedCallStopsItsStatementOnTheFarSide_data()
{
    QTest::addColumn<bool>("byTimeOut"); // else cancelled
    QTest::newRow("time-out") << true;
    QTest::newRow("cancel") << false;
}

void tst_Channel::abandonedCallStopsItsStatementOnTheFarSide()
{
    // An update that changes rows only after a few seconds of work. Run to its end once, to
    // know how long it takes here; then the requester gives up early, and the far side must
    // stop it: well after it would have ended, nothing is changed.
    QFETCH(bool, byTimeOut);
    const auto update = [](const QString &mark) {
        return QStringLiteral("update orders set ShipVIA = '%1' where OrderNo < 1010 and "
                              "(select count(*) from (with recursive c(x) as (select 1 union all "
                              "select x + 1 from c where x < %2) select x from c)) > 0")
                .arg(mark).arg(2000 * 4000);
    };
    const QString mark = byTimeOut ? QStringLiteral("T-out") : QStringLiteral("Cancel");
    const auto changed = [&](const QString &m) -> qint64 {
        auto check = channelOn(m_a, 20000);
        std::unique_ptr<RemoteCall> count(check->StartRemoteSQL(
                m_b.toString(), QStringLiteral("select count(*) from orders where ShipVIA = '%1'").arg(m)));
        QSignalSpy counted(count.get(), &RemoteCall::finished);
        if (!counted.wait(20000))
            return -1;
        const Result<DataTable> table = decodePacket(count->answer());
        return table.ok() ? table->rows.at(0).at(0).toLongLong() : -1;
    };

    qint64 fullMs = 0;
    {
        auto channel = channelOn(m_a, 60000);
        std::unique_ptr<RemoteCall> control(channel->StartRemoteSQL(m_b.toString(), update(mark + QStringLiteral("c"))));
        QSignalSpy done(control.get(), &RemoteCall::finished);
        QVERIFY(done.wait(60000));
        QCOMPARE(control->state(), RemoteCall::State::Answered);
        fullMs = control->elapsedMs();
    }
    QVERIFY(changed(mark + QStringLiteral("c")) > 0);

    {
        auto channel = channelOn(m_a, byTimeOut ? 300 : 60000);
        std::unique_ptr<RemoteCall> call(channel->StartRemoteSQL(m_b.toString(), update(mark)));
        QSignalSpy finished(call.get(), &RemoteCall::finished);
        if (!byTimeOut)
            QTimer::singleShot(300, call.get(), &RemoteCall::cancel);
        QVERIFY(finished.wait(5000));
        QVERIFY(call->state() != RemoteCall::State::Answered);
    }
    QTest::qWait(int(fullMs * 3 / 2 + 500));
    QCOMPARE(changed(mark), 0);
}

void tst_Channel::forgedAnswerDoesNotEndTheWait()
{
    auto channel = channelOn(m_a, 5000);
    const QHostAddress stranger = test::randomLoopback();
    QUdpSocket forger;
    QVERIFY(forger.bind(stranger, 0));
    const QByteArray text = "forged";
    const quint32 me = Application::instance().requesterId();
    // While the call waits, another address sends a text for this requester: without a request
    // number, and with every request number there is.
    QTimer::singleShot(200, [&] {
        for (int request = 0; request <= 0xFFFF; request += request < 16 ? 1 : 257) {
            const TRemoteSQLHeader h{me, rkTextResult, quint32(text.size()), quint16(request),
                                     quint8(request ? 1 : 0)};
            forger.writeDatagram(encodeHeader(h) + text, m_a, m_port);
        }
    });
    channel->ExecuteRemoteSQL(m_b.toString(), slowStatement(800, QStringLiteral("real")));
    QVERIFY2(m_texts.isEmpty(), qPrintable(m_texts.join(QLatin1Char('|'))));
    QCOMPARE(m_columns, QStringList{QStringLiteral("real")});
}

void tst_Channel::longStatementDoesNotHoldOthersUp()
{
    // The slow one takes about 5 s here on an idle machine, and a few times that beside other
    // tests: its requester waits long enough for any of that.
    QProcess *slow = startExec(m_a, QStringLiteral("runSlow"), {QStringLiteral("--timeout"), QStringLiteral("60000"),
                                                               m_b.toString(), slowStatement(2500, QStringLiteral("slow"))});
    QVERIFY(slow->waitForStarted());
    QTest::qWait(300);
    auto channel = channelOn(test::randomLoopback(), 1500);
    QElapsedTimer clock;
    clock.start();
    channel->ExecuteRemoteSQL(m_b.toString(), QStringLiteral("select 1 as quick"));
    QCOMPARE(m_columns, QStringList{QStringLiteral("quick")});
    qInfo("select 1 beside a running statement: %lld ms", clock.elapsed());
    QVERIFY(slow->waitForFinished(70000));
    QVERIFY2(slow->exitCode() == 0, slow->readAllStandardError().constData());
}

void tst_Channel::requesterThatGaveUpStallsNothing()
{
    // A requester on a machine whose port is held by something that never answers gives up;
    // the answer to it can never be delivered.
    const QHostAddress deaf = test::randomLoopback();
    QUdpSocket hole;
    QVERIFY(hole.bind(deaf, m_port));
    QProcess *quitter = startExec(deaf, QStringLiteral("runDeaf"), {QStringLiteral("--timeout"), QStringLiteral("300"),
                                                                   m_b.toString(), slowStatement(300, QStringLiteral("lost"))});
    QVERIFY(quitter->waitForFinished(10000));
    QCOMPARE(quitter->exitCode(), 1);
    QTest::qWait(500); // B now tries to deliver the answer to the deaf machine

    auto channel = channelOn(test::randomLoopback(), 1500);
    for (int i = 0; i < 3; ++i) {
        channel->ExecuteRemoteSQL(m_b.toString(), QStringLiteral("select %1 as n%1").arg(i));
        QCOMPARE(m_columns.last(), QStringLiteral("n%1").arg(i));
    }
}

void tst_Channel::twoMachinesQueryEachOtherAtOnce()
{
    const QHostAddress c = test::randomLoopback();
    test::ServeProcess serverC(c, m_port, {QStringLiteral("--timeout"), QStringLiteral("5000")},
                               machineEnv(QStringLiteral("runC")));
    QVERIFY2(serverC.started(), qPrintable(serverC.output()));
    for (int round = 0; round < 5; ++round) {
        // Each machine's exec is a client of its own serving process; the answers cross.
        QProcess *fromB = startExec(m_b, QStringLiteral("runB"), {c.toString(), QStringLiteral("select * from orders")});
        QProcess *fromC = startExec(c, QStringLiteral("runC"), {m_b.toString(), QStringLiteral("select * from orders")});
        QVERIFY(fromB->waitForFinished(15000));
        QVERIFY(fromC->waitForFinished(15000));
        QVERIFY2(fromB->exitCode() == 0, fromB->readAllStandardError().constData());
        QVERIFY2(fromC->exitCode() == 0, fromC->readAllStandardError().constData());
        QVERIFY(fromB->readAllStandardOutput().contains("1200"));
        QVERIFY(fromC->readAllStandardOutput().contains("1200"));
    }
}

void tst_Channel::answersLeaveFromTheAddressedAddress()
{
    // A serving process on all interfaces of its machine (all of 127/8 here), addressed at one
    // of its addresses that is not the one the kernel would pick for a reply.
    const quint16 port = test::randomPort();
    test::ServeProcess server(QHostAddress(QStringLiteral("0.0.0.0")), port,
                              {QStringLiteral("--timeout"), QStringLiteral("5000")},
                              machineEnv(QStringLiteral("runAll")));
    QVERIFY2(server.started(), qPrintable(server.output()));
    const QHostAddress addressed = test::randomLoopback();
    const QHostAddress requester = test::randomLoopback();
    QUdpSocket client;
    QVERIFY(client.bind(requester, 0));
    const QByteArray sql = "select 1";
    const TRemoteSQLHeader request{4711, rkSQLRequest, quint32(sql.size()), 99, 1};
    client.writeDatagram(encodeHeader(request) + sql, addressed, port);
    QVERIFY(client.waitForReadyRead(5000));
    const QNetworkDatagram ack = client.receiveDatagram();
    QCOMPARE(ack.senderAddress(), addressed);
    // It completes the statement: it carries the statement's cancel token.
    QCOMPARE(ack.data().size(), TokenAckLength);
    QCOMPARE(ack.data().left(ExtendedAckLength), encodeAck(request));

    // A probe is answered from the addressed address too.
    client.writeDatagram(encodeProbe(31337), addressed, port);
    QVERIFY(client.waitForReadyRead(5000));
    const QNetworkDatagram answer = client.receiveDatagram();
    QCOMPARE(answer.senderAddress(), addressed);
    QCOMPARE(decodeProbeAnswer(answer.data()), std::optional<quint32>(31337));
}

void tst_Channel::repeatedStatementRunsOnce()
{
    // The same numbered datagram three times (as after two lost acknowledgements): one answer.
    const QHostAddress requester = test::randomLoopback();
    QUdpSocket client, requesterPort;
    QVERIFY(client.bind(requester, 0));
    QVERIFY(requesterPort.bind(requester, m_port));
    const QByteArray sql = "update orders set freight = freight where orderno < 1010";
    const TRemoteSQLHeader request{4712, rkSQLRequest, quint32(sql.size()), 7, 1};
    QByteArray firstAck;
    for (int i = 0; i < 3; ++i) {
        client.writeDatagram(encodeHeader(request) + sql, m_b, m_port);
        QVERIFY(client.waitForReadyRead(5000));
        const QByteArray ack = client.receiveDatagram().data();
        QCOMPARE(ack.left(ExtendedAckLength), encodeAck(request));
        // A repeat is acknowledged with the same cancel token.
        if (i == 0)
            firstAck = ack;
        QCOMPARE(ack, firstAck);
        QVERIFY(decodeAck(ack)->cancelToken != 0);
    }
    QList<QByteArray> answers;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 1000) {
        if (requesterPort.hasPendingDatagrams() || requesterPort.waitForReadyRead(100)) {
            const QNetworkDatagram d = requesterPort.receiveDatagram();
            const auto h = decodeHeader(d.data());
            if (!h)
                continue; // a probe: we do not answer it, so nothing is sent twice to us
            answers << d.data();
            requesterPort.writeDatagram(d.makeReply(encodeAck(*h)));
        }
    }
    QCOMPARE(answers.size(), 1);
    QVERIFY(answers[0].contains("SQL"));
}

void tst_Channel::execEndsAtOnceWhenInterrupted()
{
    const QHostAddress silent = test::randomLoopback();
    QUdpSocket hole;
    QVERIFY(hole.bind(silent, m_port));
    QProcess *exec = startExec(test::randomLoopback(), QStringLiteral("runInt"),
                               {QStringLiteral("--timeout"), QStringLiteral("20000"), silent.toString(), QStringLiteral("select 1")});
    QVERIFY(exec->waitForStarted());
    QVERIFY(hole.waitForReadyRead(5000)); // it waits for an acknowledgement now
    QElapsedTimer clock;
    clock.start();
    ::kill(pid_t(exec->processId()), SIGINT);
    QVERIFY(exec->waitForFinished(5000));
    qInfo("exec ended %lld ms after SIGINT", clock.elapsed());
    QVERIFY2(clock.elapsed() < 1000, "the wait went on after the interruption");
    QCOMPARE(exec->exitCode(), 130);
}

void tst_Channel::serveEndsAtOnceDuringALongStatement()
{
    const QHostAddress d = test::randomLoopback();
    test::ServeProcess server(d, m_port, {QStringLiteral("--timeout"), QStringLiteral("30000")},
                              machineEnv(QStringLiteral("runD")));
    QVERIFY2(server.started(), qPrintable(server.output()));
    QUdpSocket client;
    QVERIFY(client.bind(test::randomLoopback(), 0));
    const QByteArray sql = slowStatement(20000, QStringLiteral("forever")).toUtf8();
    client.writeDatagram(encodeHeader({1, rkSQLRequest, quint32(sql.size())}) + sql, d, m_port);
    QVERIFY(client.waitForReadyRead(5000)); // acknowledged: the statement runs
    QTest::qWait(300);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(server.terminate(), 0);
    qInfo("serve ended %lld ms after SIGTERM", clock.elapsed());
    QVERIFY2(clock.elapsed() < 2000, "serve waited for its statement");
}

void tst_Channel::killedHolderIsReplacedByTheComponent()
{
    const QHostAddress e = test::randomLoopback();
    QProcess holder;
    holder.setProcessEnvironment(machineEnv(QStringLiteral("runE")));
    holder.start(test::programPath(QStringLiteral("tests/bare_channel")), {e.toString(), QString::number(m_port)});
    QVERIFY(!test::waitForLine(holder, QStringLiteral("ready serving")).isEmpty());
    qputenv("REMOTESQL_RUNTIME_DIR", m_tmp.filePath(QStringLiteral("runE")).toUtf8());
    auto channel = channelOn(e, 2000);
    qputenv("REMOTESQL_RUNTIME_DIR", m_tmp.filePath(QStringLiteral("runA")).toUtf8());
    QVERIFY(!channel->IsServer());
    holder.kill(); // no word to anybody
    QVERIFY(holder.waitForFinished(5000));
    QTRY_VERIFY_WITH_TIMEOUT(channel->IsServer(), 3000);
}

namespace {
// Peak resident memory of a process, in KiB (VmHWM).
qint64 peakResidentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}
} // namespace

void tst_Channel::longStatementIsCancelledAtItsTimeout()
{
    const QHostAddress g = test::randomLoopback();
    test::ServeProcess server(g, m_port, {QStringLiteral("--timeout"), QStringLiteral("10000"),
                                          QStringLiteral("--statement-timeout"), QStringLiteral("300")},
                              machineEnv(QStringLiteral("runG")));
    QVERIFY2(server.started(), qPrintable(server.output()));
    QProcess *endless = startExec(test::randomLoopback(), QStringLiteral("runEndless"),
                                  {g.toString(), slowStatement(60000, QStringLiteral("endless"))});
    auto channel = channelOn(test::randomLoopback(), 5000);
    QTest::qWait(100);
    channel->ExecuteRemoteSQL(g.toString(), QStringLiteral("select 1 as beside"));
    QCOMPARE(m_columns, QStringList{QStringLiteral("beside")});
    QVERIFY(endless->waitForFinished(5000));
    QCOMPARE(endless->exitCode(), 3); // the far end's message
    QVERIFY2(endless->readAllStandardError().contains("longer than 300 ms"), "not cancelled for its time");
    // The connection that ran it answers the next statement at once.
    for (int i = 0; i < 6; ++i)
        channel->ExecuteRemoteSQL(g.toString(), QStringLiteral("select %1 as after%1").arg(i));
    QCOMPARE(m_columns.last(), QStringLiteral("after5"));
}

void tst_Channel::hugeValuesAnswerTheSizeTextInBoundedMemory()
{
    const qint64 pid = m_serverB->process().processId();
    const qint64 before = peakResidentKiB(pid);
    QVERIFY(before > 0);
    auto channel = channelOn(test::randomLoopback(), 10000);
    for (const QString &sql : {QStringLiteral("select randomblob(900000000), randomblob(900000000)"),
                               QStringLiteral("select zeroblob(10000000) as a, zeroblob(10000000) as b"),
                               QStringLiteral("select randomblob(1000000) from orders")}) {
        channel->ExecuteRemoteSQL(m_b.toString(), sql);
        QCOMPARE(m_texts.last(), tooLargeText() + QStringLiteral("\r\n"));
    }
    const qint64 grown = peakResidentKiB(pid) - before;
    qInfo("serving process peak resident memory grew by %lld KiB", grown);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator pads every block and keeps freed ones in quarantine.
    constexpr qint64 LimitKiB = 256 * 1024;
#else
    constexpr qint64 LimitKiB = 80 * 1024;
#endif
    QVERIFY2(grown < LimitKiB, qPrintable(QString::number(grown)));
}

void tst_Channel::readOnlyServingChangesNothing()
{
    const QHostAddress h = test::randomLoopback();
    test::ServeProcess server(h, m_port, {QStringLiteral("--timeout"), QStringLiteral("5000"), QStringLiteral("--read-only")},
                              machineEnv(QStringLiteral("runH")));
    QVERIFY2(server.started(), qPrintable(server.output()));
    auto channel = channelOn(test::randomLoopback(), 5000);
    for (const QString &sql : {QStringLiteral("update orders set Freight = 0"), QStringLiteral("delete from orders"),
                               QStringLiteral("create table t (a)"), QStringLiteral("pragma query_only = 0")}) {
        channel->ExecuteRemoteSQL(h.toString(), sql);
        if (sql.startsWith(QStringLiteral("pragma")))
            continue; // allowed, and changes nothing: the file is open read-only
        QVERIFY2(m_texts.last().contains(QStringLiteral("readonly")), qPrintable(m_texts.last()));
    }
    channel->ExecuteRemoteSQL(h.toString(), QStringLiteral("delete from orders"));
    QVERIFY2(m_texts.last().contains(QStringLiteral("readonly")), qPrintable(m_texts.last()));
    channel->ExecuteRemoteSQL(h.toString(), QStringLiteral("select OrderNo as n from orders"));
    QCOMPARE(m_columns.last(), QStringLiteral("n"));
}

void tst_Channel::destinationByName()
{
    // "localhost" names 127.0.0.1: a machine served there is reached by its name, the name
    // looked up while the channel goes on answering; a name that does not resolve says so.
    const quint16 port = test::randomPort();
    QProcessEnvironment env = machineEnv(QStringLiteral("runLocal"));
    test::ServeProcess server(QHostAddress(QStringLiteral("127.0.0.1")), port,
                              {QStringLiteral("--timeout"), QStringLiteral("5000")}, env);
    QVERIFY2(server.started(), qPrintable(server.output()));
    auto channel = std::make_unique<TMyBDERemoteSQL>(nullptr, test::machineSettings(test::randomLoopback(), port, 5000));
    QStringList columns;
    channel->setAfterReceiveResult([&](QObject *, QIODevice &data, const QString &) {
        const Result<DataTable> table = decodePacket(data.readAll());
        columns << (table ? table->columns.first().name : QString());
    });
    channel->ExecuteRemoteSQL(QStringLiteral("localhost"), QStringLiteral("select 1 as byname"));
    QCOMPARE(columns, QStringList{QStringLiteral("byname")});
    QVERIFY_THROWS_EXCEPTION(Error, channel->ExecuteRemoteSQL(QStringLiteral("no-such-machine.invalid"),
                                                              QStringLiteral("select 1")));
}

void tst_Channel::statementsReachNoOtherFile_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("file"); // what must not appear
    QTest::newRow("attach") << "attach database '%1' as other" << "attached.sqlite";
    QTest::newRow("attach and create") << "attach database '%1' as other; create table other.t(a)" << "created.sqlite";
    QTest::newRow("vacuum into") << "vacuum into '%1'" << "copy.sqlite";
    QTest::newRow("load extension") << "select load_extension('%1')" << "ext.so";
}

void tst_Channel::statementsReachNoOtherFile()
{
    QFETCH(QString, sql);
    QFETCH(QString, file);
    QTemporaryDir dir;
    const QString path = dir.filePath(file);
    auto channel = channelOn(test::randomLoopback(), 5000);
    channel->ExecuteRemoteSQL(m_b.toString(), sql.arg(path));
    QCOMPARE(m_texts.size(), 1);
    QVERIFY2(!m_texts[0].startsWith(QStringLiteral("SQL ")), qPrintable(m_texts[0]));
    QVERIFY(!QFileInfo::exists(path));
}


void tst_Channel::largeResultArrivesInPages()
{
    // Every row once, in order, pages numbered from 1 with the last one marked; the call ends
    // after the last page.
    constexpr qint64 Rows = 300000;
    auto channel = channelOn(test::randomLoopback(), 10000);
    std::unique_ptr<RemoteCall> call(channel->StartRemoteSQL(m_b.toString(), countingStatement(Rows)));
    qint64 next = 1;
    quint32 pages = 0;
    bool sawLast = false;
    QString problem;
    connect(call.get(), &RemoteCall::pageReceived, this, [&](const QByteArray &packet, quint32 page, bool last) {
        if (page != pages + 1 || sawLast)
            problem = QStringLiteral("page %1 after %2").arg(page).arg(pages);
        pages = page;
        sawLast = last;
        const Result<DataTable> table = decodePacket(packet);
        if (!table) {
            problem = table.errorString();
            return;
        }
        if (table->columns.size() != 4 || table->columns.at(2).name != QLatin1String("t"))
            problem = QStringLiteral("columns");
        for (const QVariantList &row : table->rows) {
            if (row.at(0).toLongLong() != next || row.at(2).toString() != QStringLiteral("row %1").arg(next))
                problem = QStringLiteral("row %1 is %2").arg(next).arg(row.at(0).toLongLong());
            ++next;
        }
    });
    QSignalSpy finished(call.get(), &RemoteCall::finished);
    QVERIFY(finished.wait(60000));
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(call->state(), RemoteCall::State::Answered);
    QVERIFY(call->isPaged());
    QVERIFY(sawLast);
    QVERIFY(pages > 1);
    QCOMPARE(call->pagesReceived(), pages);
    QCOMPARE(next, Rows + 1);
    QTest::qWait(50);
    QCOMPARE(finished.size(), 1);
}

void tst_Channel::plainRequestForALargeResultGetsTheSizeText()
{
    // A requester of the base protocol: its statement carries no request number, so its answer
    // is the one plain text it has always been.
    const QHostAddress c = test::randomLoopback();
    QUdpSocket requesterPort; // where the answer comes: the channel's port of the requesting machine
    QVERIFY(requesterPort.bind(c, m_port));
    QUdpSocket client;
    QVERIFY(client.bind(c, 0));
    const QByteArray sql = countingStatement(100000).toUtf8();
    const TRemoteSQLHeader request{4711, rkSQLRequest, quint32(sql.size()), 0, 0};
    QCOMPARE(client.writeDatagram(encodeHeader(request) + sql, m_b, m_port), qint64(HeaderLength + sql.size()));
    QVERIFY(client.waitForReadyRead(5000));
    QCOMPARE(client.receiveDatagram().data(), QByteArray("Received."));
    QByteArray answer;
    std::optional<TRemoteSQLHeader> header;
    QElapsedTimer clock;
    clock.start();
    while ((!header || answer.size() < qsizetype(header->Size)) && clock.elapsed() < 30000) {
        if (!requesterPort.hasPendingDatagrams() && !requesterPort.waitForReadyRead(1000))
            continue;
        const QNetworkDatagram d = requesterPort.receiveDatagram();
        header = decodeHeader(d.data());
        QVERIFY(header);
        QCOMPARE(header->Kind, quint8(rkTextResult));
        QCOMPARE(header->Request, quint16(0));
        QCOMPARE(header->Chunk, quint8(0));
        answer += d.data().mid(HeaderLength);
        requesterPort.writeDatagram(d.makeReply("Received."));
    }
    QCOMPARE(QString::fromUtf8(answer), tooLargeText());
}

void tst_Channel::cancelledStreamStopsTheServingSide()
{
    // Ctrl-C, a Stop button: the call is cancelled after its first page, and the serving
    // machine stops reading the result within a second.
    auto channel = channelOn(test::randomLoopback(), 10000);
    std::unique_ptr<RemoteCall> call(channel->StartRemoteSQL(m_b.toString(), countingStatement(50000000)));
    QSignalSpy pages(call.get(), &RemoteCall::pageReceived);
    QVERIFY(pages.wait(20000));
    const qint64 pid = m_serverB->process().processId();
    call->cancel();
    QCOMPARE(call->state(), RemoteCall::State::Cancelled);
    QTest::qWait(1000);
    const qint64 settled = test::servingTicks(pid);
    QTest::qWait(1000);
    const qint64 later = test::servingTicks(pid);
    QVERIFY(settled > 0);
    // At 100 ticks a second, a worker still reading would have taken most of the second.
    QVERIFY2(later - settled < 20, qPrintable(QStringLiteral("%1 ticks in a second after the cancel").arg(later - settled)));

    // The serving side is free for the next call.
    std::unique_ptr<RemoteCall> next(channel->StartRemoteSQL(m_b.toString(), QStringLiteral("select 42 as n")));
    QSignalSpy done(next.get(), &RemoteCall::finished);
    QVERIFY(done.wait(10000));
    QCOMPARE(next->state(), RemoteCall::State::Answered);
}

void tst_Channel::executeWithoutAPageHandlerAnswersTheSizeText()
{
    // A program written for one-packet answers gets what it always got for a large result,
    // and a kind it can test; one with a page handler gets every row.
    auto channel = channelOn(test::randomLoopback(), 10000);
    const TMyBDERemoteSQL::Outcome outcome = channel->ExecuteRemoteSQL(m_b.toString(), countingStatement(100000));
    QCOMPARE(m_texts, QStringList{tooLargeText() + QStringLiteral("\r\n")});
    QVERIFY(outcome.kind == RemoteCall::Outcome::TooLarge);

    qint64 rows = 0;
    QList<quint32> pageNumbers;
    channel->setAfterReceivePage([&](QObject *, QIODevice &data, quint32 page, bool) {
        const Result<DataTable> table = decodePacket(data.readAll());
        rows += table ? table->rows.size() : 0;
        pageNumbers << page;
    });
    const TMyBDERemoteSQL::Outcome paged = channel->ExecuteRemoteSQL(m_b.toString(), countingStatement(100000));
    QVERIFY(paged.kind == RemoteCall::Outcome::Rows);
    QCOMPARE(rows, 100000);
    QVERIFY(pageNumbers.size() > 1);
    QCOMPARE(pageNumbers.last(), quint32(pageNumbers.size()));
    QCOMPARE(m_texts.size(), 1); // nothing more went to the result handler
}


void tst_Channel::callSaysWhatItsAnswerIs_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<int>("kind");
    QTest::addColumn<qint64>("rowsAffected");
    QTest::newRow("rows") << "select * from orders" << int(RemoteCall::Outcome::Rows) << qint64(-1);
    QTest::newRow("no rows") << "select * from orders where 0" << int(RemoteCall::Outcome::Rows) << qint64(-1);
    QTest::newRow("one row changed") << "update orders set Freight = Freight where OrderNo = 1003"
                                     << int(RemoteCall::Outcome::RowsAffected) << qint64(1);
    QTest::newRow("none changed") << "update orders set Freight = Freight where OrderNo < 0"
                                  << int(RemoteCall::Outcome::RowsAffected) << qint64(0);
    QTest::newRow("the database's error") << "selec 1" << int(RemoteCall::Outcome::FarEndError) << qint64(-1);
    QTest::newRow("an error that names rows") << "select no_such_column as \"SQL 執行完成\" from orders"
                                              << int(RemoteCall::Outcome::FarEndError) << qint64(-1);
}

// A program tells a result set, rows affected and an error apart without reading texts, on
// the waiting call and the asynchronous one alike.
void tst_Channel::callSaysWhatItsAnswerIs()
{
    QFETCH(QString, sql);
    QFETCH(int, kind);
    QFETCH(qint64, rowsAffected);
    auto channel = channelOn(test::randomLoopback(), 10000);
    const TMyBDERemoteSQL::Outcome outcome = channel->ExecuteRemoteSQL(m_b.toString(), sql);
    QCOMPARE(int(outcome.kind), kind);
    QCOMPARE(outcome.rowsAffected, rowsAffected);
    std::unique_ptr<RemoteCall> call(channel->StartRemoteSQL(m_b.toString(), sql));
    QSignalSpy finished(call.get(), &RemoteCall::finished);
    QVERIFY(finished.wait(10000));
    QCOMPARE(int(call->outcome()), kind);
    QCOMPARE(call->rowsAffected(), rowsAffected);
}

void tst_Channel::pagesRelayedToASlowReaderArriveAtItsPace()
{
    // The machine's port is held by another process (a serve), which hands each page to this
    // one. This reader is slow: the serving process holds no more than a few pages for it and
    // makes the far side wait, and still every row arrives, in order.
    const QHostAddress c = test::randomLoopback();
    test::ServeProcess holder(c, m_port, {QStringLiteral("--timeout"), QStringLiteral("10000")},
                              machineEnv(QStringLiteral("runA")));
    QVERIFY2(holder.started(), qPrintable(holder.output()));
    auto channel = channelOn(c, 10000);
    QVERIFY(!channel->IsServer());
    std::unique_ptr<RemoteCall> call(channel->StartRemoteSQL(m_b.toString(), countingStatement(120000)));
    qint64 next = 1;
    quint32 pages = 0;
    QString problem;
    connect(call.get(), &RemoteCall::pageReceived, this, [&](const QByteArray &packet, quint32 page, bool) {
        pages = page;
        const Result<DataTable> table = decodePacket(packet);
        if (!table) {
            problem = table.errorString();
            return;
        }
        for (const QVariantList &row : table->rows) {
            if (row.at(0).toLongLong() != next)
                problem = QStringLiteral("row %1 is %2").arg(next).arg(row.at(0).toLongLong());
            ++next;
        }
        QThread::msleep(150); // reading slowly: nothing else of this process runs meanwhile
    });
    QSignalSpy finished(call.get(), &RemoteCall::finished);
    QVERIFY(finished.wait(60000));
    QVERIFY2(call->state() == RemoteCall::State::Answered, qPrintable(call->errorString()));
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(next, qint64(120001));
    QVERIFY(pages > 3);
    qInfo("%u pages through the machine's serving process", pages);
}

QTEST_GUILESS_MAIN(tst_Channel)
#include "tst_channel.moc"
