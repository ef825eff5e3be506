// The serving endpoint on real loopback sockets: acknowledgements, reassembly, refusals.
#include "BDERemoteSQLS.h"
#include "TestNet.h"

#include <QSignalSpy>
#include <QUdpSocket>
#include <QTest>

using namespace remotesql;

namespace {
// `size` is the length declared for the whole transfer, not for this chunk, so a test can send
// part of a transfer or make the two disagree. Request and chunk numbers are not given, which
// makes these plain datagrams, acknowledged with the bare text "Received.".
QByteArray datagram(quint32 handle, quint8 kind, quint32 size, const QByteArray &chunk)
{
    return encodeHeader({handle, kind, size}) + chunk;
}
} // namespace

class tst_ServingEndpoint : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void everyChunkIsAcknowledgedAndJoined();
    void interleavedRequestersAreCollectedApart();
    void refusedDatagramIsNotAnswered_data();
    void refusedDatagramIsNotAnswered();
    void resultNobodyAwaitsIsRefusedAtOnce_data();
    void resultNobodyAwaitsIsRefusedAtOnce();
    void sourceOutsideAllowedNetworksIsDropped();
    void secondChannelOnThePortStaysClient();

private:
    // Sends from `socket` and waits for exactly one answer, which must be the acknowledgement.
    void expectAcknowledged(QUdpSocket &socket, const QByteArray &bytes);

    quint16 m_port = 0;
    QHostAddress m_server;
    QHostAddress m_client;
    std::unique_ptr<TMyBDERemoteSQL> m_channel;
    // Each entry holds the signal's arguments as the tests read them: 0 the header, 1 the joined
    // payload, 2 the sender's address.
    std::unique_ptr<QSignalSpy> m_completed;
};

// Runs before every test function, so each has its own channel, port and addresses, and counts of
// transfers start at zero. If a check fails here, Qt Test skips the test function.
void tst_ServingEndpoint::init()
{
    m_port = test::randomPort();
    m_server = test::randomLoopback();
    m_client = test::randomLoopback();
    m_channel = std::make_unique<TMyBDERemoteSQL>(nullptr, test::machineSettings(m_server, m_port, 2000));
    QVERIFY(m_channel->IsServer());
    m_completed = std::make_unique<QSignalSpy>(m_channel.get(),
                                               &TMyBDERemoteSQL::transferCompleted);
}

void tst_ServingEndpoint::cleanup()
{
    // The spy goes before the channel it watches. Both resets are harmless on null, as after a
    // test that has already dropped them.
    m_completed.reset();
    m_channel.reset();
}

// A failed check returns from this helper only: the calling test is marked as failed but goes on
// with its next step.
void tst_ServingEndpoint::expectAcknowledged(QUdpSocket &socket, const QByteArray &bytes)
{
    QCOMPARE(socket.writeDatagram(bytes, m_server, m_port), qint64(bytes.size()));
    // QTRY_VERIFY keeps the event loop turning while it waits, so a channel living in this thread
    // can read the datagram and answer it.
    QTRY_VERIFY(socket.hasPendingDatagrams());
    const QNetworkDatagram ack = socket.receiveDatagram();
    QCOMPARE(ack.data(), QByteArray("Received."));
    QCOMPARE(ack.senderAddress(), m_server);
    QCOMPARE(ack.senderPort(), m_port);
}

void tst_ServingEndpoint::everyChunkIsAcknowledgedAndJoined()
{
    QUdpSocket socket;
    QVERIFY(socket.bind(m_client, 0));
    // 8181 bytes take two datagrams: 8180 bytes fill the first (8192 with the 12-byte header) and
    // the single "z" goes in the second.
    const QByteArray payload = QByteArray(8180, 'a') + "z";

    expectAcknowledged(socket, datagram(5, rkSQLRequest, 8181, payload.left(8180)));
    // The first chunk is acknowledged on its own, but the transfer is only held as incoming:
    // nothing is reported until all 8181 bytes are there.
    QCOMPARE(m_completed->size(), 0);
    QCOMPARE(m_channel->incomingCount(), 1);
    expectAcknowledged(socket, datagram(5, rkSQLRequest, 8181, payload.mid(8180)));
    QTRY_COMPARE(m_completed->size(), 1);
    QCOMPARE(m_completed->at(0).at(1).toByteArray(), payload);
    QCOMPARE(m_completed->at(0).at(2).value<QHostAddress>(), m_client);
    QCOMPARE(m_channel->incomingCount(), 0);

    // A header-only transfer of size 0 completes at once.
    expectAcknowledged(socket, datagram(6, rkSQLRequest, 0, {}));
    QTRY_COMPARE(m_completed->size(), 2);
    QVERIFY(m_completed->at(1).at(1).toByteArray().isEmpty());
    QVERIFY(!socket.hasPendingDatagrams());
}

void tst_ServingEndpoint::interleavedRequestersAreCollectedApart()
{
    // Both sockets share one address and differ in port and handle, so collecting by address alone
    // would mix "sel" with "upd".
    QUdpSocket first, second;
    QVERIFY(first.bind(m_client, 0));
    QVERIFY(second.bind(m_client, 0));
    expectAcknowledged(first, datagram(100, rkSQLRequest, 6, "sel"));
    expectAcknowledged(second, datagram(200, rkSQLRequest, 6, "upd"));
    expectAcknowledged(second, datagram(200, rkSQLRequest, 6, "ate"));
    expectAcknowledged(first, datagram(100, rkSQLRequest, 6, "ect"));
    QTRY_COMPARE(m_completed->size(), 2);
    // The second requester sent its last chunk first, so its transfer is entry 0 although it began
    // later.
    QCOMPARE(m_completed->at(0).at(0).value<TRemoteSQLHeader>().Handle, 200u);
    QCOMPARE(m_completed->at(0).at(1).toByteArray(), QByteArray("update"));
    QCOMPARE(m_completed->at(1).at(0).value<TRemoteSQLHeader>().Handle, 100u);
    QCOMPARE(m_completed->at(1).at(1).toByteArray(), QByteArray("select"));
}

void tst_ServingEndpoint::refusedDatagramIsNotAnswered_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("stray acknowledgement") << QByteArray("Received.");
    QTest::newRow("empty") << QByteArray();
    // Eleven bytes, one short of the 12-byte header.
    QTest::newRow("shorter than the header") << QByteArray("0123456789a");
    QTest::newRow("unknown kind") << datagram(1, 7, 1, "x");
    // 204801 is 200 * 1024 + 1. The chunk is a single byte, so the declared size is the only thing
    // to refuse.
    QTest::newRow("size over the largest transfer") << datagram(1, rkSQLRequest, 204801, "x");
    QTest::newRow("chunk over its size") << datagram(1, rkSQLRequest, 1, "xy");
    // A chunk of 8181 bytes makes a datagram of 8193, one more than a full one. It stays below its
    // declared 9000, so this is not the previous case again.
    QTest::newRow("longer than the buffer") << datagram(1, rkSQLRequest, 9000, QByteArray(8181, 'b'));
}

void tst_ServingEndpoint::refusedDatagramIsNotAnswered()
{
    QFETCH(QByteArray, bytes);
    QUdpSocket socket;
    QVERIFY(socket.bind(m_client, 0));
    // A transfer in progress must survive the refused datagram.
    expectAcknowledged(socket, datagram(9, rkSQLRequest, 4, "ok"));
    // Sent from the same socket as the open transfer, which has 2 of its 4 bytes: were the refused
    // bytes to disturb or join it, the payload would not be "ok!!".
    QCOMPARE(socket.writeDatagram(bytes, m_server, m_port), qint64(bytes.size()));
    // Datagrams are handled in order: one answer, for the datagram after the refused one.
    expectAcknowledged(socket, datagram(9, rkSQLRequest, 4, "!!"));
    QTRY_COMPARE(m_completed->size(), 1);
    QCOMPARE(m_completed->at(0).at(1).toByteArray(), QByteArray("ok!!"));
    // Had the refused datagram been answered as well, one more answer would be left over here.
    QVERIFY(!socket.hasPendingDatagrams());
}

void tst_ServingEndpoint::resultNobodyAwaitsIsRefusedAtOnce_data()
{
    QTest::addColumn<quint16>("request");
    QTest::addColumn<QByteArray>("answer"); // empty: none
    QTest::newRow("plain: dropped without a word") << quint16(0) << QByteArray();
    // The expected refusal is built from this header, so its fields must match those of the
    // datagram the test sends: handle 9, size 20000, request 77, chunk 1.
    TRemoteSQLHeader numbered{9, rkDataResult, 20000, 77, 1};
    QTest::newRow("numbered: told to stop") << quint16(77) << encodeAck(numbered, AckRefused);
}

void tst_ServingEndpoint::resultNobodyAwaitsIsRefusedAtOnce()
{
    // A statement forged with this machine's address makes its destination answer here: the
    // answer's first datagram is all that may come of it.
    QFETCH(quint16, request);
    QFETCH(QByteArray, answer);
    QUdpSocket socket;
    QVERIFY(socket.bind(m_client, 0));
    // 20000 bytes would need three datagrams (8180 + 8180 + 3640), so this first one cannot
    // complete a transfer. Request 0 makes it plain, with chunk 0 too.
    TRemoteSQLHeader h{9, rkDataResult, 20000, request, quint8(request ? 1 : 0)};
    QByteArray bytes = encodeHeader(h) + QByteArray(8180, 'r');
    QCOMPARE(socket.writeDatagram(bytes, m_server, m_port), qint64(bytes.size()));
    if (answer.isEmpty()) {
        QVERIFY(!socket.waitForReadyRead(300));
    } else {
        QTRY_VERIFY(socket.hasPendingDatagrams());
        QCOMPARE(socket.receiveDatagram().data(), answer);
        QCOMPARE(answer.size(), 18);
    }
    QCOMPARE(m_channel->incomingCount(), 0);
    QCOMPARE(m_completed->size(), 0);
}

void tst_ServingEndpoint::sourceOutsideAllowedNetworksIsDropped()
{
    const QHostAddress stranger = test::randomLoopback();
    ChannelSettings s = m_channel->settings();
    // A /32 network holds exactly one address, so only m_client may send.
    s.allow = PeerPolicy::parse(m_client.toString() + QStringLiteral("/32"), nullptr);
    // The running channel holds the port, so it must go before its replacement is built on the
    // same address and port. The settings were copied from it beforehand.
    m_completed.reset();
    m_channel.reset();
    m_channel = std::make_unique<TMyBDERemoteSQL>(nullptr, s);
    m_completed = std::make_unique<QSignalSpy>(m_channel.get(),
                                               &TMyBDERemoteSQL::transferCompleted);

    QUdpSocket outsider, member;
    QVERIFY(outsider.bind(stranger, 0));
    QVERIFY(member.bind(m_client, 0));
    // Must be registered before the datagram is handled. Qt Test also fails the function if the
    // message never comes, so this checks the warning as well. The address is escaped because its
    // dots would match any character.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("dropping datagrams from %1")
                                                    .arg(QRegularExpression::escape(stranger.toString()))));
    // 13 bytes: the 12-byte header and one byte of chunk.
    QCOMPARE(outsider.writeDatagram(datagram(1, rkSQLRequest, 1, "x"), m_server, m_port), qint64(13));
    // Sent after the outsider's datagram to the same port, so by the time this one is acknowledged
    // the other has had its turn.
    expectAcknowledged(member, datagram(2, rkSQLRequest, 1, "y"));
    QTRY_COMPARE(m_completed->size(), 1);
    QCOMPARE(m_completed->at(0).at(0).value<TRemoteSQLHeader>().Handle, 2u);
    QVERIFY(!outsider.hasPendingDatagrams());
    QCOMPARE(m_channel->incomingCount(), 0);
}

void tst_ServingEndpoint::secondChannelOnThePortStaysClient()
{
    ChannelSettings s = m_channel->settings();
    // Built while the first channel holds the same address and port: it comes up as a client, and
    // asking again does not change that.
    TMyBDERemoteSQL second(nullptr, s);
    QVERIFY(!second.IsServer());
    QVERIFY(!second.TryBecomeServer());
    // Once the first lets go, the port is free for the second.
    m_completed.reset();
    m_channel.reset();
    // The same object takes over the port by trying again; it need not be rebuilt.
    QVERIFY(second.TryBecomeServer());
    QVERIFY(second.IsServer());
}

QTEST_GUILESS_MAIN(tst_ServingEndpoint)
#include "tst_servingendpoint.moc"
