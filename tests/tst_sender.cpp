// The chunked sender against a fake peer on real loopback sockets.
#include "BDERemoteSQLS.h"
#include "TestNet.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QUdpSocket>
#include <QTest>

using namespace remotesql;
using test::FakePeer;

// Sends transfers through a real channel and checks what reaches the other end and how SendData
// finishes: by returning, or by throwing Error with an exact message. init draws a fresh port and
// two loopback addresses before each test and each data row, and settingsFor turns them into the
// channel's settings. Most tests bind a peer on that port first, call SendData, which blocks until
// the transfer ends, and then look at the datagrams the peer collected. The last test has no peer
// and lets the channel serve itself.
class tst_Sender : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cutsIntoAcknowledgedChunks_data();
    void cutsIntoAcknowledgedChunks();
    void oversizeIsRefusedBeforeSending();
    void silentDestinationTimesOut();
    void emptyAnswerFailsAtOnce();
    void ownAddressIsServedLikeAnyMachine();
    void lateAcknowledgementIsNotTakenForTheNext();
    void sendingToOwnServingEndpointCompletesInProcess();

private:
    ChannelSettings settingsFor(const QHostAddress &address, int timeoutMs = 2000) const
    {
        return test::machineSettings(address, m_port, timeoutMs);
    }

    quint16 m_port = 0;
    // Address the channel is configured with; m_peer is the destination in all tests but the one
    // that sends to this address.
    QHostAddress m_self;
    QHostAddress m_peer;
};

void tst_Sender::init()
{
    m_port = test::randomPort();
    m_self = test::randomLoopback();
    m_peer = test::randomLoopback();
}

void tst_Sender::cutsIntoAcknowledgedChunks_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<QList<int>>("datagramSizes");

    QTest::newRow("0 bytes: nothing sent") << 0 << QList<int>{};
    QTest::newRow("1 byte") << 1 << QList<int>{13};
    // A datagram holds at most 8192 bytes, 12 of them header, so 8180 payload bytes just fill one
    // and the 8181st costs a second datagram of 12 + 1 = 13.
    QTest::newRow("8180 bytes") << 8180 << QList<int>{8192};
    QTest::newRow("8181 bytes") << 8181 << QList<int>{8192, 13};
    QList<int> largest(25, 8192);
    // 25 full chunks carry 25 * 8180 = 204500 bytes; the remaining 300 plus the header make 312.
    largest << 312;
    QTest::newRow("204800 bytes") << 204800 << largest;
}

void tst_Sender::cutsIntoAcknowledgedChunks()
{
    QFETCH(int, length);
    QFETCH(QList<int>, datagramSizes);

    FakePeer peer(m_peer, m_port, FakePeer::Mode::Acknowledge);
    TMyBDERemoteSQL channel(nullptr, settingsFor(m_self));

    QByteArray payload(length, Qt::Uninitialized);
    // The pattern repeats every 256 bytes, which does not divide 8180, so each chunk starts at a
    // different point of it and swapped or repeated chunks would spoil the joined payload.
    for (int i = 0; i < length; ++i)
        payload[i] = char(i * 7);
    const TRemoteSQLHeader header{0x80000001u, rkDataResult, quint32(length)};
    channel.SendData(m_peer.toString(), payload, header);

    const QList<QByteArray> got = peer.received();
    QCOMPARE(got.size(), datagramSizes.size());
    QByteArray joined;
    for (int i = 0; i < got.size(); ++i) {
        QCOMPARE(int(got[i].size()), datagramSizes[i]);
        // Each datagram repeats the same header, whose size field is that of the whole transfer,
        // not of the chunk.
        QCOMPARE(got[i].left(HeaderLength), encodeHeader(header));
        joined += got[i].mid(HeaderLength);
    }
    QCOMPARE(joined, payload);
}

void tst_Sender::oversizeIsRefusedBeforeSending()
{
    FakePeer peer(m_peer, m_port, FakePeer::Mode::Acknowledge);
    TMyBDERemoteSQL channel(nullptr, settingsFor(m_self));
    // One byte over the limit; the 204800 row above shows that the limit itself still goes
    // through.
    const QByteArray payload(204801, 'x');
    try {
        channel.SendData(m_peer.toString(), payload, {1, rkSQLRequest, 204801});
        QFAIL("sent a transfer over the limit");
    } catch (const Error &e) {
        QCOMPARE(e.message(), QStringLiteral("傳送之資料大小超過 204800 bytes"));
    }
    QVERIFY(peer.received().isEmpty());
}

void tst_Sender::silentDestinationTimesOut()
{
    FakePeer peer(m_peer, m_port, FakePeer::Mode::Silent);
    TMyBDERemoteSQL channel(nullptr, settingsFor(m_self, 600));
    QElapsedTimer clock;
    clock.start();
    try {
        channel.SendData(m_peer.toString(), QByteArray(20000, 's'), {1, rkSQLRequest, 20000});
        QFAIL("a silent destination was taken as answering");
    } catch (const Error &e) {
        // The message gives whole seconds: 600 ms reads as 1.
        QCOMPARE(e.message(), QStringLiteral("接收端經過 1 秒仍無回應."));
    }
    // The 10 ms below the 600 ms time-out leave room for timer granularity.
    QVERIFY(clock.elapsed() >= 590);
    QCOMPARE(peer.received().size(), 1); // nothing after the unanswered first chunk
}

void tst_Sender::emptyAnswerFailsAtOnce()
{
    FakePeer peer(m_peer, m_port, FakePeer::Mode::EmptyAnswer);
    // The time-out is far above the 10 s bound checked below, so an early failure can only come
    // from the empty answer, though its message still names the full 20 seconds.
    TMyBDERemoteSQL channel(nullptr, settingsFor(m_self, 20000));
    QElapsedTimer clock;
    clock.start();
    try {
        channel.SendData(m_peer.toString(), "select 1", {1, rkSQLRequest, 8});
        QFAIL("an empty datagram was taken as an acknowledgement");
    } catch (const Error &e) {
        QCOMPARE(e.message(), QStringLiteral("接收端經過 20 秒仍無回應."));
    }
    QVERIFY2(clock.elapsed() < 10000, "waited for the time-out instead of failing at once");
}

void tst_Sender::ownAddressIsServedLikeAnyMachine()
{
    // Another process of this machine holds the port on our own address: a transfer to the
    // machine's own address reaches it exactly as it would reach another machine's.
    FakePeer peer(m_self, m_port, FakePeer::Mode::Acknowledge);
    // Must come after the peer, which then already holds the port, so the channel does not become
    // the server.
    TMyBDERemoteSQL channel(nullptr, settingsFor(m_self));
    QVERIFY(!channel.IsServer());
    channel.SendData(m_self.toString(), QByteArray("own"), {1, rkSQLRequest, 3});
    QCOMPARE(peer.received().size(), 1);
    QCOMPARE(peer.received().at(0).mid(HeaderLength), QByteArray("own"));
}

void tst_Sender::lateAcknowledgementIsNotTakenForTheNext()
{
    // A transfer fails for want of an answer, and its answer turns up afterwards. The next
    // transfer must wait for an answer of its own, not take the stale one.
    TMyBDERemoteSQL channel(nullptr, settingsFor(m_self, 300));
    QUdpSocket peer;
    QVERIFY(peer.bind(m_peer, m_port));
    QVERIFY_THROWS_EXCEPTION(Error, channel.SendData(m_peer.toString(), "a", {1, rkSQLRequest, 1}));
    // The datagram may have arrived while SendData was blocking, so look for a pending one before
    // waiting for a new one.
    QVERIFY(peer.hasPendingDatagrams() || peer.waitForReadyRead(1000));
    const QNetworkDatagram request = peer.receiveDatagram();
    QCOMPARE(request.data().mid(HeaderLength), QByteArray("a"));
    // Sent before the next transfer starts, so the stale answer is already on its way to the
    // channel; 9 is the length of the text.
    QCOMPARE(peer.writeDatagram(request.makeReply("Received.")), qint64(9));

    try {
        channel.SendData(m_peer.toString(), "b", {1, rkSQLRequest, 1});
        QFAIL("a late acknowledgement was taken as the answer to a later datagram");
    } catch (const Error &e) {
        QCOMPARE(e.message(), noAnswerText(300));
    }
}

void tst_Sender::sendingToOwnServingEndpointCompletesInProcess()
{
    // Serving on all interfaces: every loopback address reaches our own port.
    TMyBDERemoteSQL channel(nullptr, test::machineSettings(QHostAddress(), m_port, 20000));
    QVERIFY(channel.IsServer());
    QSignalSpy completed(&channel, &TMyBDERemoteSQL::transferCompleted);

    const QByteArray payload(20000, 'p');
    QElapsedTimer clock;
    clock.start();
    channel.SendData(m_peer.toString(), payload, {77, rkSQLRequest, quint32(payload.size())});
    QVERIFY2(clock.elapsed() < 5000, "waited on its own acknowledgement");
    // Runs the event loop until the signal arrives, since it need not have been emitted by the
    // time SendData returns.
    QTRY_COMPARE(completed.size(), 1);
    const auto header = completed.at(0).at(0).value<TRemoteSQLHeader>();
    QCOMPARE(header.Handle, 77u);
    QCOMPARE(header.Kind, quint8(rkSQLRequest));
    QCOMPARE(completed.at(0).at(1).toByteArray(), payload);
    // The sender reported is the address the transfer was sent to.
    QCOMPARE(completed.at(0).at(2).value<QHostAddress>(), m_peer);
}

QTEST_GUILESS_MAIN(tst_Sender)
#include "tst_sender.moc"
