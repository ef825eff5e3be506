#include "TransferTable.h"

#include <QTest>

using namespace remotesql;
using Verdict = TransferTable::Verdict;

Q_DECLARE_METATYPE(TransferTable::Verdict)

namespace {
QByteArray datagram(quint32 handle, quint8 kind, quint32 size, const QByteArray &chunk)
{
    return encodeHeader({handle, kind, size}) + chunk;
}

const QString A = QStringLiteral("127.1.1.1");
const QString B = QStringLiteral("127.1.1.2");
} // namespace

class tst_TransferTable : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void singleDatagram_data();
    void singleDatagram();
    void completesOnlyWithLastChunk();
    void interleavedRequestersCollectApart();
    void sameIdFromTwoMachinesCollectApart();
    void refusalDropsEntryAndKeepsNothing_data();
    void refusalDropsEntryAndKeepsNothing();
    void refusedDatagramLeavesOthersAlone();
    void differentSizeStartsAfresh();
    void idleRemainderIsDiscarded();
    void tableIsBounded();
};

void tst_TransferTable::singleDatagram_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Verdict>("verdict");

    QTest::newRow("stray acknowledgement") << QByteArray("Received.") << Verdict::Ignored;
    QTest::newRow("empty") << QByteArray() << Verdict::Refused;
    QTest::newRow("11 bytes") << QByteArray(11, '\0') << Verdict::Refused;
    QTest::newRow("header only, size 0") << datagram(1, rkSQLRequest, 0, {}) << Verdict::Complete;
    QTest::newRow("one byte") << datagram(1, rkTextResult, 1, "x") << Verdict::Complete;
    QTest::newRow("embedded NUL") << datagram(1, rkDataResult, 3, QByteArray("a\0b", 3))
                                  << Verdict::Complete;
    QTest::newRow("full datagram") << datagram(1, rkSQLRequest, 8180, QByteArray(8180, 'q'))
                                   << Verdict::Complete;
    QTest::newRow("over the buffer") << datagram(1, rkSQLRequest, 8181, QByteArray(8181, 'q'))
                                     << Verdict::Refused;
    QTest::newRow("kind 0") << datagram(1, 0, 1, "x") << Verdict::Refused;
    QTest::newRow("kind 4") << datagram(1, 4, 1, "x") << Verdict::Refused;
    QTest::newRow("size 204800") << datagram(1, rkSQLRequest, 204800, "x") << Verdict::Collecting;
    QTest::newRow("size 204801") << datagram(1, rkSQLRequest, 204801, "x") << Verdict::Refused;
    QTest::newRow("size 2^32-1") << datagram(1, rkSQLRequest, 0xFFFFFFFF, "x") << Verdict::Refused;
    QTest::newRow("chunk over size") << datagram(1, rkSQLRequest, 2, "xyz") << Verdict::Refused;
}

void tst_TransferTable::singleDatagram()
{
    QFETCH(QByteArray, bytes);
    QFETCH(Verdict, verdict);

    TransferTable table;
    const auto out = table.feed(A, bytes, 0);
    QCOMPARE(out.verdict, verdict);
    if (verdict == Verdict::Complete) {
        QCOMPARE(out.payload, bytes.mid(HeaderLength));
        QCOMPARE(out.header, *decodeHeader(bytes));
    }
    QCOMPARE(table.size(), verdict == Verdict::Collecting ? 1 : 0);
}

void tst_TransferTable::completesOnlyWithLastChunk()
{
    TransferTable table;
    const QByteArray payload = QByteArray(8180, 'a') + "b";
    auto out = table.feed(A, datagram(9, rkSQLRequest, 8181, payload.left(8180)), 0);
    QCOMPARE(out.verdict, Verdict::Collecting);
    out = table.feed(A, datagram(9, rkSQLRequest, 8181, payload.mid(8180)), 1);
    QCOMPARE(out.verdict, Verdict::Complete);
    QCOMPARE(out.payload, payload);
    QCOMPARE(out.header.Handle, 9u);
    QCOMPARE(table.size(), 0);
}

void tst_TransferTable::interleavedRequestersCollectApart()
{
    TransferTable table;
    QCOMPARE(table.feed(A, datagram(1, rkSQLRequest, 4, "ab"), 0).verdict, Verdict::Collecting);
    QCOMPARE(table.feed(A, datagram(2, rkSQLRequest, 4, "XY"), 0).verdict, Verdict::Collecting);
    const auto first = table.feed(A, datagram(1, rkSQLRequest, 4, "cd"), 0);
    QCOMPARE(first.verdict, Verdict::Complete);
    QCOMPARE(first.payload, QByteArray("abcd"));
    const auto second = table.feed(A, datagram(2, rkSQLRequest, 4, "ZW"), 0);
    QCOMPARE(second.verdict, Verdict::Complete);
    QCOMPARE(second.payload, QByteArray("XYZW"));
}

void tst_TransferTable::sameIdFromTwoMachinesCollectApart()
{
    TransferTable table;
    table.feed(A, datagram(7, rkSQLRequest, 4, "ab"), 0);
    table.feed(B, datagram(7, rkSQLRequest, 4, "XY"), 0);
    QCOMPARE(table.feed(B, datagram(7, rkSQLRequest, 4, "ZW"), 0).payload, QByteArray("XYZW"));
    QCOMPARE(table.feed(A, datagram(7, rkSQLRequest, 4, "cd"), 0).payload, QByteArray("abcd"));
}

void tst_TransferTable::refusalDropsEntryAndKeepsNothing_data()
{
    QTest::addColumn<QByteArray>("second");
    QTest::newRow("overflowing chunk") << datagram(1, rkSQLRequest, 10, "1234567");
    QTest::newRow("size over the limit") << datagram(1, rkSQLRequest, 204801, "x");
}

void tst_TransferTable::refusalDropsEntryAndKeepsNothing()
{
    QFETCH(QByteArray, second);
    TransferTable table;
    QCOMPARE(table.feed(A, datagram(1, rkSQLRequest, 10, "12345"), 0).verdict,
             Verdict::Collecting);
    QCOMPARE(table.feed(A, second, 0).verdict, Verdict::Refused);
    QCOMPARE(table.size(), 0);
    QCOMPARE(table.bufferedBytes(), 0);
    // The remainder is gone: a fresh transfer of the same size collects from zero.
    QCOMPARE(table.feed(A, datagram(1, rkSQLRequest, 10, "abcde"), 0).verdict,
             Verdict::Collecting);
    QCOMPARE(table.feed(A, datagram(1, rkSQLRequest, 10, "fghij"), 0).payload,
             QByteArray("abcdefghij"));
}

void tst_TransferTable::refusedDatagramLeavesOthersAlone()
{
    TransferTable table;
    table.feed(A, datagram(1, rkSQLRequest, 4, "ab"), 0);
    QCOMPARE(table.feed(A, QByteArray(5, '\x01'), 0).verdict, Verdict::Refused);
    QCOMPARE(table.feed(A, datagram(1, 9, 4, "zz"), 0).verdict, Verdict::Refused);
    QCOMPARE(table.size(), 1);
    QCOMPARE(table.feed(A, datagram(1, rkSQLRequest, 4, "cd"), 0).payload, QByteArray("abcd"));
}

void tst_TransferTable::differentSizeStartsAfresh()
{
    TransferTable table;
    table.feed(A, datagram(1, rkSQLRequest, 6, "abc"), 0); // sender gave up after this
    auto out = table.feed(A, datagram(1, rkSQLRequest, 4, "wx"), 1);
    QCOMPARE(out.verdict, Verdict::Collecting);
    out = table.feed(A, datagram(1, rkSQLRequest, 4, "yz"), 2);
    QCOMPARE(out.verdict, Verdict::Complete);
    QCOMPARE(out.payload, QByteArray("wxyz"));
    QCOMPARE(table.size(), 0);
}

void tst_TransferTable::idleRemainderIsDiscarded()
{
    TransferTable table({SharedSectionSize, 64, 1000});
    table.feed(A, datagram(1, rkSQLRequest, 6, "abc"), 0);
    // Same size, but after the idle limit: the old half must not be joined to it.
    auto out = table.feed(A, datagram(1, rkSQLRequest, 6, "uvw"), 1001);
    QCOMPARE(out.verdict, Verdict::Collecting);
    out = table.feed(A, datagram(1, rkSQLRequest, 6, "xyz"), 1500);
    QCOMPARE(out.payload, QByteArray("uvwxyz"));

    table.feed(B, datagram(2, rkSQLRequest, 6, "abc"), 2000);
    table.expire(2500);
    QCOMPARE(table.size(), 1);
    table.expire(3001);
    QCOMPARE(table.size(), 0);
}

void tst_TransferTable::tableIsBounded()
{
    TransferTable table({SharedSectionSize, 4, 30000});
    for (quint32 id = 1; id <= 100; ++id)
        table.feed(A, datagram(id, rkSQLRequest, 204800, QByteArray(8180, 'f')), id);
    QCOMPARE(table.size(), 4);
    QCOMPARE(table.bufferedBytes(), 4 * 8180);
    // The survivors are the most recent ones; the oldest were evicted.
    QCOMPARE(table.feed(A, datagram(100, rkSQLRequest, 204800, QByteArray(8180, 'f')), 101).verdict,
             Verdict::Collecting);
    QCOMPARE(table.size(), 4);
    QCOMPARE(table.bufferedBytes(), 5 * 8180);
}

QTEST_APPLESS_MAIN(tst_TransferTable)
#include "tst_transfertable.moc"
