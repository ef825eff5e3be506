// Keyed machines with real processes and sockets: calls both ways and through a machine's
// serving process, statements forged without the key or with another one, a recorded statement
// sent again (to the same process, after a restart, to another machine), a changed answer, plain
// datagrams forged from a keyed call's destination, keyed and plain machines meeting,
// --allow-plain, key files open to others, a rotation with two keys, and keygen.
#include "BDERemoteSQLS.h"
#include "ChannelOptions.h"
#include "DataPacket.h"
#include "KeyFile.h"
#include "KeyedEnvelope.h"
#include "ServeProcess.h"
#include "TestDatabases.h"
#include "TestNet.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkDatagram>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QTest>
#include <QUdpSocket>

#include <sys/stat.h>

using namespace remotesql;

namespace {
qint64 wallMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// To a serving port at `address`, or (way FromServingPort) a reply to the socket at it.
SealedRoute routeTo(const QHostAddress &address, quint16 port, SealedWay way = SealedWay::ToServingPort)
{
    return SealedRoute{address.toIPv4Address(), port, way};
}

// A reply from a serving port to where `received` came from.
SealedRoute replyRouteOf(const QNetworkDatagram &received)
{
    return routeTo(received.senderAddress(), quint16(received.senderPort()), SealedWay::FromServingPort);
}

// A reply from a serving port to `socket`.
SealedRoute replyTo(const QUdpSocket &socket)
{
    return routeTo(socket.localAddress(), socket.localPort(), SealedWay::FromServingPort);
}

// A stand-in for a keyed serving process on an address of its own: it takes the statement a
// requester sends it and answers as the test says, from its serving port or another socket.
struct KeyedStandIn {
    KeyedStandIn(const SecretKey &key, quint64 instance) : address(test::randomLoopback()), ring({key}, instance) { }

    bool bind(quint16 port)
    {
        servingPort = port;
        return serving.bind(address, port) && answering.bind(address, 0);
    }
    // Waits for the statement and opens it; false when none came or it did not open.
    bool takeStatement()
    {
        if (!QTest::qWaitFor([&] { return serving.hasPendingDatagrams(); }, 5000))
            return false;
        statement = serving.receiveDatagram();
        const Opened opened = ring.open(statement.data(), routeTo(address, servingPort), guard, wallMs());
        const std::optional<TRemoteSQLHeader> header = decodeHeader(opened.inner);
        if (opened.verdict != OpenVerdict::Opened || !header)
            return false;
        request = *header;
        return true;
    }
    // The statement acknowledged, sealed, from the serving port.
    void acknowledge()
    {
        serving.writeDatagram(statement.makeReply(ring.seal(0, replyRouteOf(statement), encodeAck(request), wallMs())));
    }
    // The answer `text` as the datagram inside the envelope.
    QByteArray answerInner(const QByteArray &text) const
    {
        return encodeHeader({request.Handle, rkTextResult, quint32(text.size()), request.Request, 1}) + text;
    }
    // Sends `inner` sealed to the requesting machine's serving port; whether its sealed
    // acknowledgement came back, naming it.
    bool answerAndHearItTaken(const QByteArray &inner, const QHostAddress &requester)
    {
        answering.writeDatagram(ring.seal(0, routeTo(requester, servingPort), inner, wallMs()), requester, servingPort);
        if (!QTest::qWaitFor([&] { return answering.hasPendingDatagrams(); }, 5000))
            return false;
        const Opened ack = ring.open(answering.receiveDatagram().data(), replyTo(answering), guard, wallMs());
        return ack.verdict == OpenVerdict::Opened && ack.inner == encodeAck(*decodeHeader(inner));
    }

    QHostAddress address;
    quint16 servingPort = 0;
    QUdpSocket serving, answering;
    KeyRing ring;
    ReplayGuard guard;
    QNetworkDatagram statement;
    TRemoteSQLHeader request;
};
} // namespace

class tst_Keyed : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void keyedBothWays();
    void keyedResultInPages();
    void keyedThroughSocketsBoundToAllAddresses();
    void spoofedStatementsAreNotRun_data();
    void spoofedStatementsAreNotRun();
    void replayedStatementRunsOnce();
    void changedAnswerIsDroppedAndTheCallGetsTheRealOne();
    void recordedUpdateAfterARestartOrElsewhereIsNotRun();
    void plainDatagramsFromTheDestinationEndNothing();
    void keyedCallWithPlainAcknowledgementsOnlyTimesOut();
    void keyedRequesterAgainstPlainServer();
    void plainRequesterAgainstKeyedServer();
    void allowPlainLetsABaseProtocolPeerIn();
    void keyFileOpenToOthersIsRefused_data();
    void keyFileOpenToOthersIsRefused();
    void rotationWithTwoKeys();
    void keygenMakesAFileOnlyItsOwnerReads();
    void whereTheKeyComesFrom_data();
    void whereTheKeyComesFrom();
    void settingsFileTyposAreNamed_data();
    void settingsFileTyposAreNamed();

private:
    QString writeKey(const QString &name, mode_t mode);
    SecretKey key(const QString &file) const { return loadKeyFile(file).value(); }
    std::unique_ptr<test::ServeProcess> serve(const QHostAddress &on, const QString &machine,
                                              const QStringList &args);
    std::unique_ptr<TMyBDERemoteSQL> requester(const QHostAddress &on, std::vector<SecretKey> keys,
                                               int timeoutMs = 3000);
    // Runs `remotesql exec` and returns its exit code; its output (both streams) in *output.
    int exec(const QHostAddress &on, const QString &machine, const QStringList &args, QString *output);
    // Rows of the table `name` on `host`, asked with key k1 (creates the table first).
    qint64 countRows(const QHostAddress &host, const QString &table);
    // A statement sealed for the serving port of `to`.
    QByteArray keyedStatement(KeyRing &ring, const QHostAddress &to, quint32 handle, quint16 request,
                              const QByteArray &sql);

    std::unique_ptr<test::TestAliases> m_aliases;
    QTemporaryDir m_tmp;
    quint16 m_port = 0;
    QString m_k1, m_k2, m_k3;
    QStringList m_texts;
    QList<DataTable> m_tables;
};

QString tst_Keyed::writeKey(const QString &name, mode_t mode)
{
    const QString path = m_tmp.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(newKeyText());
    file.close();
    ::chmod(QFile::encodeName(path).constData(), mode);
    return path;
}

void tst_Keyed::initTestCase()
{
    m_aliases = std::make_unique<test::TestAliases>();
    m_port = test::randomPort();
    qputenv("REMOTESQL_RUNTIME_DIR", m_tmp.filePath(QStringLiteral("runA")).toUtf8());
    m_k1 = writeKey(QStringLiteral("k1"), 0600);
    m_k2 = writeKey(QStringLiteral("k2"), 0600);
    m_k3 = writeKey(QStringLiteral("k3"), 0600);
    QVERIFY(loadKeyFile(m_k1).ok() && loadKeyFile(m_k2).ok() && loadKeyFile(m_k3).ok());
}

std::unique_ptr<test::ServeProcess> tst_Keyed::serve(const QHostAddress &on, const QString &machine,
                                                     const QStringList &args)
{
    return std::make_unique<test::ServeProcess>(on, m_port, args,
                                                test::machineEnvironment(m_tmp.filePath(machine)));
}

std::unique_ptr<TMyBDERemoteSQL> tst_Keyed::requester(const QHostAddress &on, std::vector<SecretKey> keys,
                                                      int timeoutMs)
{
    ChannelSettings settings = test::machineSettings(on, m_port, timeoutMs);
    settings.keys = std::move(keys);
    auto channel = std::make_unique<TMyBDERemoteSQL>(nullptr, settings);
    m_texts.clear();
    m_tables.clear();
    channel->setAfterReceiveResult([this](QObject *, QIODevice &data, const QString &text) {
        if (data.size() == 0) {
            m_texts << text;
            return;
        }
        const Result<DataTable> table = decodePacket(data.readAll());
        m_tables << (table ? table.value() : DataTable{});
    });
    return channel;
}

int tst_Keyed::exec(const QHostAddress &on, const QString &machine, const QStringList &args, QString *output)
{
    QProcess process;
    process.setProcessEnvironment(test::machineEnvironment(m_tmp.filePath(machine)));
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(test::programPath(QStringLiteral("cli/remotesql")),
                  QStringList{QStringLiteral("exec"), QStringLiteral("--bind"), on.toString(),
                              QStringLiteral("--port"), QString::number(m_port)}
                          + args);
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
    }
    *output = QString::fromUtf8(process.readAll());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

qint64 tst_Keyed::countRows(const QHostAddress &host, const QString &table)
{
    auto channel = requester(test::randomLoopback(), {key(m_k1)});
    channel->ExecuteRemoteSQL(host.toString(), QStringLiteral("create table if not exists %1 (n)").arg(table));
    channel->ExecuteRemoteSQL(host.toString(), QStringLiteral("select count(*) from %1").arg(table));
    if (m_tables.size() != 1 || m_tables[0].rows.size() != 1)
        return -1;
    return m_tables[0].rows[0].value(0).toLongLong();
}

QByteArray tst_Keyed::keyedStatement(KeyRing &ring, const QHostAddress &to, quint32 handle, quint16 request,
                                     const QByteArray &sql)
{
    return ring.seal(0, routeTo(to, m_port), encodeHeader({handle, rkSQLRequest, quint32(sql.size()), request, 1}) + sql,
                     wallMs());
}

void tst_Keyed::keyedBothWays()
{
    const QHostAddress b = test::randomLoopback(), c = test::randomLoopback();
    auto serverB = serve(b, QStringLiteral("runB1"), {QStringLiteral("--key-file"), m_k1});
    auto serverC = serve(c, QStringLiteral("runC1"), {QStringLiteral("--key-file"), m_k1});
    QVERIFY2(serverB->started(), qPrintable(serverB->output()));
    QVERIFY2(serverC->started(), qPrintable(serverC->output()));

    // A keyed component to B: the orders (a data packet of several keyed datagrams), an
    // update, an error.
    auto a = requester(test::randomLoopback(), {key(m_k1)});
    a->ExecuteRemoteSQL(b.toString(), QStringLiteral("select count(*) from orders"));
    a->ExecuteRemoteSQL(b.toString(), QStringLiteral("select * from orders"));
    QCOMPARE(m_tables.size(), 2);
    const qint64 orders = m_tables[0].rows.value(0).value(0).toLongLong();
    QVERIFY(orders > 0);
    QCOMPARE(qint64(m_tables[1].rows.size()), orders);
    QVERIFY2(encodePacket(m_tables[1]).size() > 2 * KeyedChunk, "the orders should span several datagrams");
    a->ExecuteRemoteSQL(b.toString(), QStringLiteral("update orders set Freight = Freight where OrderNo < (select min(OrderNo) + 3 from orders)"));
    a->ExecuteRemoteSQL(b.toString(), QStringLiteral("select * from no_such_table"));
    QCOMPARE(m_texts.size(), 2);
    QCOMPARE(m_texts[0], rowsAffectedText(3) + QStringLiteral("\r\n"));
    QVERIFY2(m_texts[1].contains(QLatin1String("no_such_table")), qPrintable(m_texts[1]));

    // The other way, from a process of machine B (B's serving process takes its answer and
    // passes it on) to C.
    QString output;
    QCOMPARE(exec(b, QStringLiteral("runB1"), {QStringLiteral("--key-file"), m_k1, QStringLiteral("--format"),
                                               QStringLiteral("csv"), c.toString(),
                                               QStringLiteral("select count(*) as n from orders")},
                  &output),
             0);
    QVERIFY2(output.contains(QString::number(orders)), qPrintable(output));
    QCOMPARE(exec(b, QStringLiteral("runB1"), {QStringLiteral("--key-file"), m_k1, c.toString(),
                                               QStringLiteral("select * from no_such_table")},
                  &output),
             3);
    QVERIFY2(output.contains(QLatin1String("no_such_table")), qPrintable(output));
    // The name stands twice, so only the place sent (sealed, and passed on by B's serving
    // process) puts the caret under the first.
    QCOMPARE(exec(b, QStringLiteral("runB1"), {QStringLiteral("--key-file"), m_k1, c.toString(),
                                               QStringLiteral("select nosuch, nosuch from orders")},
                  &output),
             3);
    QVERIFY2(output.contains(QStringLiteral("LINE 1: select nosuch, nosuch from orders\n") + QString(15, u' ')
                             + QStringLiteral("^\n")),
             qPrintable(output));
}

void tst_Keyed::keyedResultInPages()
{
    // Pages are sealed like everything else, cut to fit the envelope, and each row arrives.
    const QHostAddress b = test::randomLoopback();
    auto serverB = serve(b, QStringLiteral("runB4"), {QStringLiteral("--key-file"), m_k1});
    QVERIFY2(serverB->started(), qPrintable(serverB->output()));
    auto a = requester(test::randomLoopback(), {key(m_k1)}, 10000);
    qint64 rows = 0, sum = 0;
    quint32 pages = 0;
    a->setAfterReceivePage([&](QObject *, QIODevice &data, quint32 page, bool) {
        pages = page;
        const Result<DataTable> table = decodePacket(data.readAll());
        if (!table)
            return;
        for (const QVariantList &row : table->rows) {
            ++rows;
            sum += row.at(0).toLongLong();
        }
    });
    a->ExecuteRemoteSQL(b.toString(), QStringLiteral("with recursive c(x) as (select 1 union all select x + 1 "
                                                     "from c where x < 150000) select x, hex(randomblob(8)) as r from c"));
    QCOMPARE(rows, 150000);
    QCOMPARE(sum, qint64(150000) * 150001 / 2);
    QVERIFY(pages > 1);
    QVERIFY(m_texts.isEmpty() && m_tables.isEmpty());
}

void tst_Keyed::keyedThroughSocketsBoundToAllAddresses()
{
    // `serve` bound to all addresses (on a port of its own, so that it meets no other machine of
    // the test), called at a random loopback address by an `exec` of the same machine, unbound
    // too, that does not hold the port: each sealed datagram is bound to the address it was sent
    // to, which only the datagram itself tells (both binds say 0.0.0.0), and the answer comes
    // through the serving process.
    const quint16 port = test::randomPort();
    const QString run = m_tmp.filePath(QStringLiteral("runAny"));
    QProcess server;
    server.setProcessEnvironment(test::machineEnvironment(run));
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.start(test::programPath(QStringLiteral("cli/remotesql")),
                 {QStringLiteral("serve"), QStringLiteral("--port"), QString::number(port), QStringLiteral("--key-file"), m_k1});
    QString seen;
    QVERIFY2(!test::waitForLine(server, QStringLiteral("serving on"), 10000, &seen).isEmpty(), qPrintable(seen));
    QProcess exec;
    exec.setProcessEnvironment(test::machineEnvironment(run));
    exec.setProcessChannelMode(QProcess::MergedChannels);
    exec.start(test::programPath(QStringLiteral("cli/remotesql")),
               {QStringLiteral("exec"), QStringLiteral("--port"), QString::number(port), QStringLiteral("--key-file"), m_k1,
                QStringLiteral("--timeout"), QStringLiteral("5000"), QStringLiteral("--format"), QStringLiteral("csv"),
                test::randomLoopback().toString(), QStringLiteral("select 40 + 2 as answer")});
    QVERIFY(exec.waitForFinished(15000));
    const QString output = QString::fromUtf8(exec.readAll());
    QCOMPARE(exec.exitCode(), 0);
    QVERIFY2(output.contains(QLatin1String("42")), qPrintable(output));
    QCOMPARE(test::stopProcess(server), 0);
}

void tst_Keyed::spoofedStatementsAreNotRun_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("plain") << QStringLiteral("plain");
    QTest::newRow("another key") << QStringLiteral("another key");
    QTest::newRow("right key, changed in flight") << QStringLiteral("changed");
    QTest::newRow("right key, stamped two minutes ago") << QStringLiteral("stale");
}

void tst_Keyed::spoofedStatementsAreNotRun()
{
    QFETCH(QString, how);
    const QHostAddress b = test::randomLoopback();
    auto server = serve(b, QStringLiteral("runB2"), {QStringLiteral("--key-file"), m_k1});
    QVERIFY2(server->started(), qPrintable(server->output()));
    QCOMPARE(countRows(b, QStringLiteral("spoofed")), 0);

    // From an address the allow-list takes (loopback), as an attacker forging it would.
    const QHostAddress forged = test::randomLoopback();
    QUdpSocket client, forgedPort;
    QVERIFY(client.bind(forged, 0));
    QVERIFY(forgedPort.bind(forged, m_port));
    const QByteArray sql = "insert into spoofed values (1)";
    const TRemoteSQLHeader request{4711, rkSQLRequest, quint32(sql.size()), 9, 1};
    KeyRing right({key(m_k1)}, 77), other({key(m_k3)}, 78);
    QByteArray datagram;
    if (how == QLatin1String("plain")) {
        datagram = encodeHeader(request) + sql;
    } else if (how == QLatin1String("another key")) {
        datagram = other.seal(0, routeTo(b, m_port), encodeHeader(request) + sql, wallMs());
    } else if (how == QLatin1String("changed")) {
        datagram = right.seal(0, routeTo(b, m_port), encodeHeader(request) + sql, wallMs());
        datagram[datagram.size() - 20] = char(datagram[datagram.size() - 20] ^ 0x40);
    } else {
        datagram = right.seal(0, routeTo(b, m_port), encodeHeader(request) + sql, wallMs() - 2 * KeyedWindowMs);
    }
    for (int i = 0; i < 3; ++i)
        client.writeDatagram(datagram, b, m_port);

    if (how == QLatin1String("plain")) {
        // A plain statement is acknowledged and answered with why it does not run.
        QVERIFY(client.waitForReadyRead(5000));
        QCOMPARE(client.receiveDatagram().data(), encodeAck(request));
        QVERIFY(QTest::qWaitFor([&] { return forgedPort.hasPendingDatagrams(); }, 5000));
        const QByteArray answer = forgedPort.receiveDatagram().data();
        QVERIFY(!isSealed(answer));
        QVERIFY2(answer.contains(keyRequiredText().toUtf8()), answer.constData());
    } else {
        // Anything sealed that does not open gets no answer at all.
        QVERIFY(!client.waitForReadyRead(500));
        QVERIFY(!forgedPort.hasPendingDatagrams());
    }
    QCOMPARE(countRows(b, QStringLiteral("spoofed")), 0);
}

void tst_Keyed::replayedStatementRunsOnce()
{
    // A short time-out: the transfer table forgets the completed statement long before the
    // stamp leaves the window, so only the replay guard stands between a replay and a second
    // run.
    const QHostAddress b = test::randomLoopback();
    auto server = serve(b, QStringLiteral("runB3"), {QStringLiteral("--key-file"), m_k1,
                                                     QStringLiteral("--timeout"), QStringLiteral("300")});
    QVERIFY2(server->started(), qPrintable(server->output()));
    QCOMPARE(countRows(b, QStringLiteral("replayed")), 0);

    const QHostAddress requesterAddress = test::randomLoopback();
    QUdpSocket client, requesterPort;
    QVERIFY(client.bind(requesterAddress, 0));
    QVERIFY(requesterPort.bind(requesterAddress, m_port));
    KeyRing ring({key(m_k1)}, 0xabcdef);
    ReplayGuard guard;
    const QByteArray sql = "insert into replayed values (1)";
    const QByteArray recorded = keyedStatement(ring, b, 4712, 21, sql);
    const TRemoteSQLHeader request{4712, rkSQLRequest, quint32(sql.size()), 21, 1};

    client.writeDatagram(recorded, b, m_port);
    QVERIFY(client.waitForReadyRead(5000));
    const QByteArray ack = client.receiveDatagram().data();
    QVERIFY(isSealed(ack));
    QCOMPARE(ring.open(ack, replyTo(client), guard, wallMs()).inner.left(ExtendedAckLength), encodeAck(request));
    // Its answer, sealed, acknowledged as a keyed requester would.
    QVERIFY(QTest::qWaitFor([&] { return requesterPort.hasPendingDatagrams(); }, 5000));
    const QNetworkDatagram answer = requesterPort.receiveDatagram();
    const Opened opened = ring.open(answer.data(), routeTo(requesterAddress, m_port), guard, wallMs());
    QCOMPARE(int(opened.verdict), int(OpenVerdict::Opened));
    QVERIFY2(opened.inner.contains(rowsAffectedText(1).toUtf8()), opened.inner.constData());
    requesterPort.writeDatagram(answer.makeReply(
            ring.seal(0, replyRouteOf(answer), encodeAck(*decodeHeader(opened.inner)), wallMs())));

    // The recorded bytes again, at once and after the transfer table forgot: not answered.
    client.writeDatagram(recorded, b, m_port);
    QVERIFY(!client.waitForReadyRead(400));
    QTest::qWait(700); // past the serving process's time-out of 300 ms, twice
    client.writeDatagram(recorded, b, m_port);
    QVERIFY(!client.waitForReadyRead(400));
    QCOMPARE(countRows(b, QStringLiteral("replayed")), 1);
}

void tst_Keyed::changedAnswerIsDroppedAndTheCallGetsTheRealOne()
{
    // A stand-in for a keyed serving process on F, whose first answer is changed in flight.
    KeyedStandIn f(key(m_k1), 0x5151);
    QVERIFY(f.bind(m_port));
    const QHostAddress a = test::randomLoopback();
    auto channel = requester(a, {key(m_k1)}, 5000);
    std::unique_ptr<RemoteCall> call(channel->StartRemoteSQL(f.address.toString(), QStringLiteral("select 'real'")));
    QVERIFY(f.takeStatement());
    f.acknowledge();

    const QByteArray inner = f.answerInner("the real answer");
    QByteArray changed = f.ring.seal(0, routeTo(a, m_port), inner, wallMs());
    changed[changed.size() - SealedTagLength - 3] = char(changed[changed.size() - SealedTagLength - 3] ^ 0x01);
    f.answering.writeDatagram(changed, a, m_port);
    QVERIFY(!QTest::qWaitFor([&] { return f.answering.hasPendingDatagrams(); }, 500)); // not acknowledged
    QVERIFY(!call->isFinished());

    QVERIFY(f.answerAndHearItTaken(inner, a));
    QVERIFY(QTest::qWaitFor([&] { return call->isFinished(); }, 5000));
    QCOMPARE(int(call->state()), int(RemoteCall::State::Answered));
    QCOMPARE(call->text(), QStringLiteral("the real answer\r\n"));
}

void tst_Keyed::recordedUpdateAfterARestartOrElsewhereIsNotRun()
{
    // A keyed update recorded on the wire, sent again well within the 60 s window: after `serve`
    // restarted on B, and to C, another holder of the key. It ran once, at B's first process.
    const QHostAddress b = test::randomLoopback(), c = test::randomLoopback();
    auto serverB = serve(b, QStringLiteral("runB6"), {QStringLiteral("--key-file"), m_k1});
    auto serverC = serve(c, QStringLiteral("runC6"), {QStringLiteral("--key-file"), m_k1});
    QVERIFY2(serverB->started(), qPrintable(serverB->output()));
    QVERIFY2(serverC->started(), qPrintable(serverC->output()));
    QCOMPARE(countRows(b, QStringLiteral("recorded")), 0);

    const QHostAddress requesterAddress = test::randomLoopback();
    QUdpSocket client, requesterPort;
    QVERIFY(client.bind(requesterAddress, 0));
    QVERIFY(requesterPort.bind(requesterAddress, m_port));
    KeyRing ring({key(m_k1)}, 0x7e57);
    ReplayGuard guard;
    const QByteArray recorded = keyedStatement(ring, b, 4713, 22, "insert into recorded values (1)");
    QElapsedTimer sinceRecorded;
    sinceRecorded.start();
    client.writeDatagram(recorded, b, m_port);
    QVERIFY(client.waitForReadyRead(5000));
    QVERIFY(isSealed(client.receiveDatagram().data()));
    // Run: its answer comes.
    QVERIFY(QTest::qWaitFor([&] { return requesterPort.hasPendingDatagrams(); }, 5000));
    const QNetworkDatagram answer = requesterPort.receiveDatagram();
    const Opened opened = ring.open(answer.data(), routeTo(requesterAddress, m_port), guard, wallMs());
    QCOMPARE(int(opened.verdict), int(OpenVerdict::Opened));
    QVERIFY2(opened.inner.contains(rowsAffectedText(1).toUtf8()), opened.inner.constData());
    requesterPort.writeDatagram(answer.makeReply(ring.seal(0, replyRouteOf(answer), encodeAck(*decodeHeader(opened.inner)), wallMs())));
    QVERIFY(QFile::exists(m_tmp.filePath(QStringLiteral("runB6/keyed-floor.%1").arg(m_port))));

    // B's serving process ends, and another starts in its place.
    QCOMPARE(serverB->terminate(), 0);
    serverB = serve(b, QStringLiteral("runB6"), {QStringLiteral("--key-file"), m_k1});
    QVERIFY2(serverB->started(), qPrintable(serverB->output()));
    client.writeDatagram(recorded, b, m_port);
    client.writeDatagram(recorded, c, m_port);
    QVERIFY(!client.waitForReadyRead(700));
    QVERIFY(!requesterPort.hasPendingDatagrams());
    QVERIFY2(sinceRecorded.elapsed() < KeyedWindowMs / 2, "the replay should be well within the window");
    // B and C serve the test's one database: a second run at either would make two rows.
    QCOMPARE(countRows(b, QStringLiteral("recorded")), 1);
}

void tst_Keyed::plainDatagramsFromTheDestinationEndNothing()
{
    // A stand-in for a keyed serving process on F. Plain and empty datagrams forged with F's
    // addresses come before each sealed reply: acknowledgements to the requester's client
    // endpoint, an answer to its serving port. The call gets its real answer.
    KeyedStandIn f(key(m_k1), 0x5252);
    QVERIFY(f.bind(m_port));
    const QHostAddress a = test::randomLoopback();
    auto channel = requester(a, {key(m_k1)}, 5000);
    std::unique_ptr<RemoteCall> call(channel->StartRemoteSQL(f.address.toString(), QStringLiteral("update t set x = 1")));
    QVERIFY(f.takeStatement());
    // From F's serving port exactly (the socket is bound to F).
    const auto forge = [&](const QByteArray &bytes) {
        f.serving.writeDatagram(bytes, f.statement.senderAddress(), quint16(f.statement.senderPort()));
    };
    forge(AckText.toByteArray());
    forge(encodeAck(f.request));
    forge(encodeAck(f.request, AckRefused));
    forge(QByteArray());
    QTest::qWait(300);
    QVERIFY2(!call->isFinished(), qPrintable(call->errorString()));
    f.acknowledge();

    const QByteArray forged = "forged";
    f.answering.writeDatagram(f.answerInner(forged), a, m_port);
    f.answering.writeDatagram(QByteArray(), a, m_port);
    QVERIFY(!QTest::qWaitFor([&] { return f.answering.hasPendingDatagrams(); }, 300)); // not acknowledged
    QVERIFY2(!call->isFinished(), qPrintable(call->errorString()));

    QVERIFY(f.answerAndHearItTaken(f.answerInner(rowsAffectedText(1).toUtf8()), a));
    QVERIFY(QTest::qWaitFor([&] { return call->isFinished(); }, 5000));
    QCOMPARE(int(call->state()), int(RemoteCall::State::Answered));
    QCOMPARE(call->text(), rowsAffectedText(1) + QStringLiteral("\r\n"));
}

void tst_Keyed::keyedCallWithPlainAcknowledgementsOnlyTimesOut()
{
    // Only plain acknowledgements come from the destination: the call waits its whole time-out
    // for a sealed one, and then says that plain datagrams came from there.
    const QHostAddress f = test::randomLoopback();
    QUdpSocket serving;
    QVERIFY(serving.bind(f, m_port));
    auto channel = requester(test::randomLoopback(), {key(m_k1)}, 1500);
    QElapsedTimer clock;
    clock.start();
    std::unique_ptr<RemoteCall> call(channel->StartRemoteSQL(f.toString(), QStringLiteral("select 1")));
    while (!call->isFinished() && clock.elapsed() < 10000) {
        if (serving.hasPendingDatagrams()) {
            const QNetworkDatagram received = serving.receiveDatagram();
            serving.writeDatagram(AckText.toByteArray(), received.senderAddress(), quint16(received.senderPort()));
        }
        QTest::qWait(10);
    }
    QVERIFY(call->isFinished());
    QVERIFY2(clock.elapsed() >= 1400, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(int(call->state()), int(RemoteCall::State::Failed));
    QVERIFY2(call->errorString().startsWith(noAnswerText(1500) + keyedNoAnswerNote()), qPrintable(call->errorString()));
    QVERIFY2(call->errorString().contains(plainDatagramsNote(f.toString())), qPrintable(call->errorString()));
}

void tst_Keyed::keyedRequesterAgainstPlainServer()
{
    const QHostAddress p = test::randomLoopback();
    auto plain = serve(p, QStringLiteral("runP1"), {});
    QVERIFY2(plain->started(), qPrintable(plain->output()));
    QString output;
    const int code = exec(test::randomLoopback(), QStringLiteral("runX1"),
                          {QStringLiteral("--key-file"), m_k1, QStringLiteral("--timeout"), QStringLiteral("1500"),
                           p.toString(), QStringLiteral("create table keyed_to_plain (n)")},
                          &output);
    QCOMPARE(code, 1);
    QVERIFY2(output.contains(keyedNoAnswerNote().trimmed()), qPrintable(output));
    // Nothing ran there: the table does not exist.
    QCOMPARE(exec(test::randomLoopback(), QStringLiteral("runX1"),
                  {p.toString(), QStringLiteral("select count(*) from keyed_to_plain")}, &output),
             3);
    QVERIFY2(output.contains(QLatin1String("keyed_to_plain")), qPrintable(output));
}

void tst_Keyed::plainRequesterAgainstKeyedServer()
{
    const QHostAddress b = test::randomLoopback();
    auto server = serve(b, QStringLiteral("runB4"), {QStringLiteral("--key-file"), m_k1});
    QVERIFY2(server->started(), qPrintable(server->output()));
    QCOMPARE(countRows(b, QStringLiteral("plain_to_keyed")), 0);
    QString output;
    const int code = exec(test::randomLoopback(), QStringLiteral("runX2"),
                          {QStringLiteral("--timeout"), QStringLiteral("3000"), b.toString(),
                           QStringLiteral("insert into plain_to_keyed values (1)")},
                          &output);
    QVERIFY2(output.contains(keyRequiredText()), qPrintable(output));
    QVERIFY(code != 0);
    QCOMPARE(countRows(b, QStringLiteral("plain_to_keyed")), 0);
}

void tst_Keyed::allowPlainLetsABaseProtocolPeerIn()
{
    const QHostAddress b = test::randomLoopback(), basePeer = test::randomLoopback();
    auto server = serve(b, QStringLiteral("runB5"), {QStringLiteral("--key-file"), m_k1, QStringLiteral("--allow-plain"),
                                                     basePeer.toString() + QStringLiteral("/32")});
    QVERIFY2(server->started(), qPrintable(server->output()));
    QCOMPARE(countRows(b, QStringLiteral("plain_allowed")), 0);

    // A peer of the base protocol, bytes as it sends them: Chunk and Request zero.
    QUdpSocket client, peerPort;
    QVERIFY(client.bind(basePeer, 0));
    QVERIFY(peerPort.bind(basePeer, m_port));
    const QByteArray sql = "insert into plain_allowed values (1)";
    client.writeDatagram(encodeHeader({99, rkSQLRequest, quint32(sql.size())}) + sql, b, m_port);
    QVERIFY(client.waitForReadyRead(5000));
    QCOMPARE(client.receiveDatagram().data(), AckText.toByteArray());
    QVERIFY(QTest::qWaitFor([&] { return peerPort.hasPendingDatagrams(); }, 5000));
    const QNetworkDatagram answer = peerPort.receiveDatagram();
    QCOMPARE(decodeHeader(answer.data())->Chunk, quint8(0));
    QVERIFY2(answer.data().contains(rowsAffectedText(1).toUtf8()), answer.data().constData());
    peerPort.writeDatagram(answer.makeReply(AckText.toByteArray()));
    QCOMPARE(countRows(b, QStringLiteral("plain_allowed")), 1);

    // Our own plain requester from there too (the stand-in gives the port up first); from
    // anywhere else, refused.
    client.close();
    peerPort.close();
    QString output;
    QCOMPARE(exec(basePeer, QStringLiteral("runX3"), {QStringLiteral("--timeout"), QStringLiteral("5000"), b.toString(),
                                                      QStringLiteral("insert into plain_allowed values (2)")}, &output), 0);
    exec(test::randomLoopback(), QStringLiteral("runX4"), {QStringLiteral("--timeout"), QStringLiteral("5000"), b.toString(),
                                                           QStringLiteral("insert into plain_allowed values (3)")}, &output);
    QVERIFY2(output.contains(keyRequiredText()), qPrintable(output));
    QCOMPARE(countRows(b, QStringLiteral("plain_allowed")), 2);
}

void tst_Keyed::keyFileOpenToOthersIsRefused_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("fromEnvironment");
    QTest::newRow("serve --key-file") << QStringLiteral("serve") << false;
    QTest::newRow("exec --key-file") << QStringLiteral("exec") << false;
    QTest::newRow("exec REMOTESQL_KEY_FILE") << QStringLiteral("exec") << true;
}

void tst_Keyed::keyFileOpenToOthersIsRefused()
{
    QFETCH(QString, command);
    QFETCH(bool, fromEnvironment);
    const QString open = writeKey(QStringLiteral("k-open"), 0644);
    QProcess process;
    QProcessEnvironment env = test::machineEnvironment(m_tmp.filePath(QStringLiteral("runX5")));
    QStringList args{command, QStringLiteral("--bind"), test::randomLoopback().toString(),
                     QStringLiteral("--port"), QString::number(m_port)};
    if (fromEnvironment)
        env.insert(QStringLiteral("REMOTESQL_KEY_FILE"), open);
    else
        args << QStringLiteral("--key-file") << open;
    if (command == QLatin1String("exec"))
        args << QStringLiteral("127.0.0.1") << QStringLiteral("select 1");
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(test::programPath(QStringLiteral("cli/remotesql")), args);
    QVERIFY(process.waitForFinished(10000));
    const QString output = QString::fromUtf8(process.readAll());
    QCOMPARE(process.exitCode(), 2);
    QVERIFY2(output.contains(QLatin1String("open to group or others")), qPrintable(output));
    QVERIFY2(output.contains(open), qPrintable(output));
}

void tst_Keyed::rotationWithTwoKeys()
{
    // The serving process holds the current key and the next one: requesters that already
    // switched and those that have not are both answered, each with its own key.
    const QHostAddress r = test::randomLoopback();
    auto server = serve(r, QStringLiteral("runR"), {QStringLiteral("--key-file"), m_k1, QStringLiteral("--key-file"), m_k2});
    QVERIFY2(server->started(), qPrintable(server->output()));
    for (const QString &file : {m_k1, m_k2}) {
        auto channel = requester(test::randomLoopback(), {key(file)});
        channel->ExecuteRemoteSQL(r.toString(), QStringLiteral("select 42 as answer"));
        QCOMPARE(m_tables.size(), 1);
        QCOMPARE(m_tables[0].rows.value(0).value(0).toInt(), 42);
    }
    auto stranger = requester(test::randomLoopback(), {key(m_k3)}, 1000);
    try {
        stranger->ExecuteRemoteSQL(r.toString(), QStringLiteral("select 42 as answer"));
        QFAIL("a requester with neither key was answered");
    } catch (const Error &e) {
        QVERIFY2(e.message().contains(keyedNoAnswerNote().trimmed()), qPrintable(e.message()));
    }
    QVERIFY(m_tables.isEmpty());
}

void tst_Keyed::keygenMakesAFileOnlyItsOwnerReads()
{
    const QString path = m_tmp.filePath(QStringLiteral("generated"));
    QFile::remove(path);
    // Made as a shell would make it for "remotesql keygen > FILE": open to others.
    QFile created(path);
    QVERIFY(created.open(QIODevice::WriteOnly));
    created.close();
    QVERIFY(::chmod(QFile::encodeName(path).constData(), 0644) == 0);
    QProcess keygen;
    keygen.setStandardOutputFile(path, QIODevice::Truncate);
    keygen.start(test::programPath(QStringLiteral("cli/remotesql")), {QStringLiteral("keygen")});
    QVERIFY(keygen.waitForFinished(10000));
    QCOMPARE(keygen.exitCode(), 0);
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 0777), 0600);
    const Result<SecretKey> generated = loadKeyFile(path);
    QVERIFY2(generated.ok(), qPrintable(generated.errorString()));
    QFile written(path);
    QVERIFY(written.open(QIODevice::ReadOnly));
    const QByteArray text = written.readAll();
    QVERIFY(text.endsWith('\n'));
    QCOMPARE(QByteArray::fromBase64(text.trimmed()).size(), KeyLength);
}

void tst_Keyed::settingsFileTyposAreNamed_data()
{
    QTest::addColumn<QString>("settingsFile");
    QTest::addColumn<QString>("warning");
    QTest::newRow("keyfile for key_file") << "[channel]\nkeyfile=%1/a.key\n"
                                          << "unknown setting 'keyfile' in \\[channel\\] is not read "
                                             "\\(known: key_file, next_key_file, allow_plain\\)$";
    QTest::newRow("[chanel]") << "[chanel]\nkey_file=%1/a.key\n" << "section \\[chanel\\] is not read";
}

// A misspelt key or section leaves the key unused: the program says so instead of running
// unkeyed in silence.
void tst_Keyed::settingsFileTyposAreNamed()
{
    QFETCH(QString, settingsFile);
    QFETCH(QString, warning);
    const QString settingsPath = m_tmp.filePath(QStringLiteral("channel.ini"));
    QFile::remove(settingsPath);
    QFile file(settingsPath);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QString(settingsFile).replace(QLatin1String("%1"), m_tmp.path()).toUtf8());
    file.close();
    qputenv("REMOTESQL_SETTINGS", settingsPath.toUtf8());
    qunsetenv("REMOTESQL_KEY_FILE");
    QCommandLineParser parser;
    addChannelOptions(parser);
    QVERIFY(parser.parse({QStringLiteral("program")}));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^the settings file .*channel.ini: ") + warning));
    QString error;
    const std::optional<ChannelSettings> settings = channelSettings(parser, &error);
    qunsetenv("REMOTESQL_SETTINGS");
    QVERIFY2(settings.has_value(), qPrintable(error));
    QVERIFY(settings->keys.empty());
}

void tst_Keyed::whereTheKeyComesFrom_data()
{
    // Which key files are given how, by name (k1, k2, k3); the keys the settings hold, in order.
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("environment");
    QTest::addColumn<QString>("settingsFile");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<bool>("ok");
    const QString none;
    QTest::newRow("nothing: unkeyed") << QStringList{} << none << none << QStringList{} << true;
    QTest::newRow("--key-file") << QStringList{"k1"} << none << none << QStringList{"k1"} << true;
    QTest::newRow("--key-file twice: rotation") << QStringList{"k1", "k2"} << none << none << QStringList{"k1", "k2"} << true;
    QTest::newRow("three keys") << QStringList{"k1", "k2", "k3"} << none << none << QStringList{} << false;
    QTest::newRow("REMOTESQL_KEY_FILE") << QStringList{} << "k2" << none << QStringList{"k2"} << true;
    QTest::newRow("key_file=") << QStringList{} << none << "[channel]\nkey_file=%1/k3\n" << QStringList{"k3"} << true;
    QTest::newRow("key_file= and next_key_file=") << QStringList{} << none
                                                  << "[channel]\nkey_file=%1/k3\nnext_key_file=%1/k1\n"
                                                  << QStringList{"k3", "k1"} << true;
    QTest::newRow("the option before the environment") << QStringList{"k1"} << "k2" << none << QStringList{"k1"} << true;
    QTest::newRow("the environment before the file") << QStringList{} << "k2" << "[channel]\nkey_file=%1/k3\n"
                                                     << QStringList{"k2"} << true;
    QTest::newRow("allow_plain= without a key") << QStringList{} << none << "[channel]\nallow_plain=10.0.0.0/8\n"
                                                << QStringList{} << false;
    QTest::newRow("key file missing") << QStringList{"missing"} << none << none << QStringList{} << false;
}

void tst_Keyed::whereTheKeyComesFrom()
{
    QFETCH(QStringList, options);
    QFETCH(QString, environment);
    QFETCH(QString, settingsFile);
    QFETCH(QStringList, expected);
    QFETCH(bool, ok);
    const QString settingsPath = m_tmp.filePath(QStringLiteral("channel.ini"));
    QFile::remove(settingsPath);
    if (!settingsFile.isEmpty()) {
        QFile file(settingsPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QString(settingsFile).replace(QLatin1String("%1"), m_tmp.path()).toUtf8());
    }
    qputenv("REMOTESQL_SETTINGS", settingsPath.toUtf8());
    if (environment.isEmpty())
        qunsetenv("REMOTESQL_KEY_FILE");
    else
        qputenv("REMOTESQL_KEY_FILE", m_tmp.filePath(environment).toUtf8());
    QStringList args{QStringLiteral("program")};
    for (const QString &name : options)
        args << QStringLiteral("--key-file") << m_tmp.filePath(name);
    QCommandLineParser parser;
    addChannelOptions(parser);
    QVERIFY(parser.parse(args));
    QString error;
    const std::optional<ChannelSettings> settings = channelSettings(parser, &error);
    qunsetenv("REMOTESQL_KEY_FILE");
    qunsetenv("REMOTESQL_SETTINGS");
    QCOMPARE(settings.has_value(), ok);
    if (!ok) {
        QVERIFY(!error.isEmpty());
        return;
    }
    QCOMPARE(settings->keys.size(), size_t(expected.size()));
    for (qsizetype i = 0; i < expected.size(); ++i) {
        // The same key: what one seals, the other opens.
        const SealedRoute route = routeTo(QHostAddress(QHostAddress::LocalHost), m_port);
        const QByteArray sealed = KeyRing({settings->keys[size_t(i)]}, 1).seal(0, route, "x", wallMs());
        ReplayGuard guard;
        QCOMPARE(KeyRing({key(m_tmp.filePath(expected[i]))}, 2).open(sealed, route, guard, wallMs()).inner, QByteArray("x"));
    }
}

QTEST_GUILESS_MAIN(tst_Keyed)
#include "tst_keyed.moc"
