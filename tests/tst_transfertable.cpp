/*
 * Hands hand-made datagrams to a TransferTable and checks how it joins them into transfers, what
 * it refuses and what it remembers. Each call to feed names a source, the bytes and the time, and
 * gives back a verdict with, on completion, the header and payload. The time is a plain argument,
 * so idle limits and expiring proofs are tested by passing a later number instead of waiting.
 * Plain datagrams can only be appended in the order they come; numbered ones also carry a request
 * and a chunk number, by which repeats and gaps are told from new data. Every test builds its own
 * table, so none depends on another having run.
 */
#include "TransferTable.h"

#include <QTest>

using namespace remotesql;
using Verdict = TransferTable::Verdict;

// Lets a Verdict be stored in a test's data column. It has to stand outside any namespace and
// before the first use of the type in a column.
Q_DECLARE_METATYPE(TransferTable::Verdict)

namespace {
// Builds a plain datagram, with the request and chunk left at the header's defaults. The size is
// that of the whole transfer and is passed apart from the chunk, so that a test can make the two
// disagree.
QByteArray datagram(quint32 handle, quint8 kind, quint32 size, const QByteArray &chunk)
{
    return encodeHeader({handle, kind, size}) + chunk;
}

// Builds a numbered datagram. Chunks count from 1 within a transfer, and a request of 0 stands for
// no call at all, which some kinds do not allow.
QByteArray numbered(quint32 handle, quint8 kind, quint32 size, quint16 request, quint8 chunk,
                    const QByteArray &bytes)
{
    return encodeHeader({handle, kind, size, request, chunk}) + bytes;
}

// The table knows a source by this text alone; no socket is opened for either address.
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
    void acknowledgedTransferSurvivesAFlood();
    void numberedDatagrams_data();
    void numberedDatagrams();
    void singleDatagramRepeatRunsOnce();
    void otherSourcesCannotFlushTheDuplicateMemory();
    void unprovenSourcesNeverPushOutProvenOnes();
    void knowsTransfersInProgressAndJustCompleted();
    void twoRequestsOfOneRequesterCollectApart();
    void pagesOfOneRequestCollectApart();
    void notReadyLeavesTheLastDatagramForItsRepeat();
    void datagramOfATransferNotHeld_data();
    void datagramOfATransferNotHeld();
};

// Every row is fed to an empty table, so a verdict depends on the one datagram alone.
void tst_TransferTable::singleDatagram_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Verdict>("verdict");

    // A known text that is no transfer is ignored, while other bytes that make no header are
    // refused.
    QTest::newRow("stray acknowledgement") << QByteArray("Received.") << Verdict::Ignored;
    QTest::newRow("empty") << QByteArray() << Verdict::Refused;
    QTest::newRow("11 bytes") << QByteArray(11, '\0') << Verdict::Refused;
    // A transfer of no bytes is complete with its header; waiting for a chunk would leave it in
    // the table until it expired.
    QTest::newRow("header only, size 0") << datagram(1, rkSQLRequest, 0, {}) << Verdict::Complete;
    QTest::newRow("one byte") << datagram(1, rkTextResult, 1, "x") << Verdict::Complete;
    // The length is given because a byte array made from a bare literal would stop at the NUL and
    // hold one byte instead of three.
    QTest::newRow("embedded NUL") << datagram(1, rkDataResult, 3, QByteArray("a\0b", 3))
                                  << Verdict::Complete;
    QTest::newRow("full datagram") << datagram(1, rkSQLRequest, 8180, QByteArray(8180, 'q'))
                                   << Verdict::Complete;
    // The size agrees with the chunk and is far below the limit for a transfer; it is the single
    // datagram that is one byte too long.
    QTest::newRow("over the buffer") << datagram(1, rkSQLRequest, 8181, QByteArray(8181, 'q'))
                                     << Verdict::Refused;
    QTest::newRow("kind 0") << datagram(1, 0, 1, "x") << Verdict::Refused;
    QTest::newRow("kind 4") << datagram(1, 4, 1, "x") << Verdict::Refused;
    // A batch and its answer exist only numbered, and only in a call (a request number).
    QTest::newRow("plain batch") << datagram(1, rkBatch, 1, "x") << Verdict::Refused;
    QTest::newRow("plain batch answer") << datagram(1, rkBatchResult, 1, "x") << Verdict::Refused;
    QTest::newRow("batch numbered without a request") << numbered(1, rkBatch, 1, 0, 1, "x") << Verdict::Refused;
    QTest::newRow("batch answer numbered without a request") << numbered(1, rkBatchResult, 1, 0, 1, "x")
                                                             << Verdict::Refused;
    QTest::newRow("batch of a call") << numbered(1, rkBatch, 1, 9, 1, "x") << Verdict::Complete;
    // So does an error text with its place.
    QTest::newRow("plain placed text") << datagram(1, rkPositionedText, 5, QByteArray(4, '\0') + "x") << Verdict::Refused;
    // The size of 5 counts the four bytes in front of the text as well as the one of the text.
    QTest::newRow("placed text numbered without a request")
            << numbered(1, rkPositionedText, 5, 0, 1, QByteArray(4, '\0') + "x") << Verdict::Refused;
    QTest::newRow("placed text of a call") << numbered(1, rkPositionedText, 5, 9, 1, QByteArray(4, '\0') + "x")
                                           << Verdict::Complete;
    // 204800 is the largest size taken. One byte of it has come, so the transfer waits for the
    // rest; a size one higher is refused at its first datagram.
    QTest::newRow("size 204800") << datagram(1, rkSQLRequest, 204800, "x") << Verdict::Collecting;
    QTest::newRow("size 204801") << datagram(1, rkSQLRequest, 204801, "x") << Verdict::Refused;
    // The largest value of the field, which would be -1 if it were read as a signed number and
    // could then slip under the limit.
    QTest::newRow("size 2^32-1") << datagram(1, rkSQLRequest, 0xFFFFFFFF, "x") << Verdict::Refused;
    // Three bytes for a transfer of two: the surplus is not cut off, the whole datagram is
    // refused.
    QTest::newRow("chunk over size") << datagram(1, rkSQLRequest, 2, "xyz") << Verdict::Refused;
}

// The header is decoded again only for a completed datagram, since decoding gives an optional that
// must hold a value here. The last check shows that just an unfinished transfer takes a place in
// the table; refused, ignored and completed ones leave none.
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

// 8181 bytes are one more than a datagram can carry, the smallest transfer that needs two
// full-sized steps. A completed transfer gives its place back, so the table ends empty.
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

// Both transfers have the same source, kind and size, so the handle alone keeps "ab" and "XY"
// apart.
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

// Handles are chosen by each machine for itself and may be equal, so the source has to be part of
// what identifies a transfer. The one begun last is finished first, so order of arrival cannot
// stand in for it.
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
    // Five bytes are held already, and 5 + 7 = 12 is over the announced 10, although the chunk
    // alone would fit.
    QTest::newRow("overflowing chunk") << datagram(1, rkSQLRequest, 10, "1234567");
    QTest::newRow("size over the limit") << datagram(1, rkSQLRequest, 204801, "x");
}

// A plain transfer that has gone wrong cannot be resumed, as nothing says which bytes are missing.
// Its entry and its bytes are dropped together, or the next transfer of the same size would be
// appended to the old half.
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
    // Completing here with exactly these ten bytes proves that "12345" is not in front of them.
    QCOMPARE(table.feed(A, datagram(1, rkSQLRequest, 10, "fghij"), 0).payload,
             QByteArray("abcdefghij"));
}

// The counterpart of the test before: a datagram refused for its form or its kind does not cost
// the transfer in progress its bytes.
void tst_TransferTable::refusedDatagramLeavesOthersAlone()
{
    TransferTable table;
    table.feed(A, datagram(1, rkSQLRequest, 4, "ab"), 0);
    QCOMPARE(table.feed(A, QByteArray(5, '\x01'), 0).verdict, Verdict::Refused);
    // The source, handle and size are those of the transfer held, yet the unknown kind keeps this
    // datagram from touching it.
    QCOMPARE(table.feed(A, datagram(1, 9, 4, "zz"), 0).verdict, Verdict::Refused);
    QCOMPARE(table.size(), 1);
    QCOMPARE(table.feed(A, datagram(1, rkSQLRequest, 4, "cd"), 0).payload, QByteArray("abcd"));
}

// Without chunk numbers, a changed size is what shows that a new transfer has begun. Joined to the
// old three bytes, "wx" would make five of four and be refused; started afresh, it is two of four.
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
    // The limits in order: the size, 64 transfers at once, and 1000 of idle time.
    TransferTable table({SharedSectionSize, 64, 1000});
    table.feed(A, datagram(1, rkSQLRequest, 6, "abc"), 0);
    // Same size, but after the idle limit: the old half must not be joined to it.
    auto out = table.feed(A, datagram(1, rkSQLRequest, 6, "uvw"), 1001);
    QCOMPARE(out.verdict, Verdict::Collecting);
    out = table.feed(A, datagram(1, rkSQLRequest, 6, "xyz"), 1500);
    QCOMPARE(out.payload, QByteArray("uvwxyz"));

    table.feed(B, datagram(2, rkSQLRequest, 6, "abc"), 2000);
    // At 2500 the transfer has been idle for 500 and stays; at 3001 it has been idle for 1001,
    // just over the limit, and goes.
    table.expire(2500);
    QCOMPARE(table.size(), 1);
    table.expire(3001);
    QCOMPARE(table.size(), 0);
}

// Room for four transfers and up to 16 from one source, so here the total is what binds. A full
// table turns newcomers away instead of dropping what it has begun.
void tst_TransferTable::tableIsBounded()
{
    TransferTable table({SharedSectionSize, 4, 30000, 16});
    for (quint32 id = 1; id <= 100; ++id)
        table.feed(A, datagram(id, rkSQLRequest, 204800, QByteArray(8180, 'f')), id);
    QCOMPARE(table.size(), 4);
    // The refused 96 have left no bytes behind either.
    QCOMPARE(table.bufferedBytes(), 4 * 8180);
    // The first four stay: every chunk they hold was acknowledged, and their senders go on.
    QCOMPARE(table.feed(A, datagram(1, rkSQLRequest, 204800, QByteArray(8180, 'f')), 101).verdict,
             Verdict::Collecting);
    QCOMPARE(table.feed(A, datagram(100, rkSQLRequest, 204800, QByteArray(8180, 'f')), 101).verdict,
             Verdict::Refused);
    // The fifth chunk is the second one of transfer 1; the refused datagram of transfer 100 added
    // nothing.
    QCOMPARE(table.bufferedBytes(), 5 * 8180);
    // Once they are idle past the time-out, they make room.
    QCOMPARE(table.feed(A, datagram(100, rkSQLRequest, 204800, QByteArray(8180, 'f')), 40000).verdict,
             Verdict::Collecting);
    // By 40000 all four have been idle for more than 30000 and are gone together, which leaves
    // transfer 100 alone.
    QCOMPARE(table.size(), 1);
}

void tst_TransferTable::acknowledgedTransferSurvivesAFlood()
{
    // One source's half-transfers cannot push out another source's transfer in progress.
    TransferTable table({SharedSectionSize, 64, 30000, 16});
    // One byte short of the transfer's 8181, so it stays open while the other source sends.
    const QByteArray first = QByteArray(8180, 'a');
    QCOMPARE(table.feed(B, numbered(7, rkSQLRequest, 8181, 1, 1, first), 0).verdict,
             Verdict::Collecting);
    for (quint32 id = 1; id <= 64; ++id)
        table.feed(A, datagram(id, rkSQLRequest, 204800, QByteArray(100, 'f')), 1);
    // A's 64 transfers would fill the table by themselves. The fourth limit holds A to 16, and
    // with the one from B that makes 17.
    QCOMPARE(table.size(), 17); // 16 from A at the most
    const auto out = table.feed(B, numbered(7, rkSQLRequest, 8181, 1, 2, "b"), 2);
    QCOMPARE(out.verdict, Verdict::Complete);
    QCOMPARE(out.payload, first + "b");
}

// The three lists of a row run in parallel, one entry for each datagram. The transfer is complete
// once 2 + 2 + 2 = 6 bytes are joined.
void tst_TransferTable::numberedDatagrams_data()
{
    // Datagrams of one numbered transfer (request 3, Size 6, chunks of up to 2 bytes as numbered
    // here), fed in order; after each, the verdict, and for the last the payload.
    QTest::addColumn<QList<int>>("chunks");     // the chunk number of each datagram
    QTest::addColumn<QByteArrayList>("bytes");  // its bytes
    QTest::addColumn<QList<Verdict>>("verdicts");
    QTest::addColumn<QByteArray>("payload");    // of the completing datagram

    QTest::newRow("in order")
            << QList<int>{1, 2, 3} << QByteArrayList{"ab", "cd", "ef"}
            << QList<Verdict>{Verdict::Collecting, Verdict::Collecting, Verdict::Complete}
            << QByteArray("abcdef");
    QTest::newRow("repeat of the last: acknowledged, not appended")
            << QList<int>{1, 1, 2, 2, 3} << QByteArrayList{"ab", "ab", "cd", "cd", "ef"}
            << QList<Verdict>{Verdict::Collecting, Verdict::Repeated, Verdict::Collecting,
                              Verdict::Repeated, Verdict::Complete}
            << QByteArray("abcdef");
    // The verdict matters beyond the bytes: a second Complete would hand the same statement on
    // twice.
    QTest::newRow("repeat after completion does not complete again")
            << QList<int>{1, 2, 3, 3} << QByteArrayList{"ab", "cd", "ef", "ef"}
            << QList<Verdict>{Verdict::Collecting, Verdict::Collecting, Verdict::Complete,
                              Verdict::Repeated}
            << QByteArray("abcdef");
    // Taking chunk 1 for a new beginning would throw away "abcd", and the transfer could then not
    // finish with chunk 3.
    QTest::newRow("late copy of datagram 1 is a repeat, not a restart")
            << QList<int>{1, 2, 1, 3} << QByteArrayList{"ab", "cd", "ab", "ef"}
            << QList<Verdict>{Verdict::Collecting, Verdict::Collecting, Verdict::Repeated,
                              Verdict::Complete}
            << QByteArray("abcdef");
    QTest::newRow("late copies after completion are repeats, never a second transfer")
            << QList<int>{1, 2, 3, 2, 1, 2, 3} << QByteArrayList{"ab", "cd", "ef", "cd", "ab", "cd", "ef"}
            << QList<Verdict>{Verdict::Collecting, Verdict::Collecting, Verdict::Complete,
                              Verdict::Repeated, Verdict::Repeated, Verdict::Repeated,
                              Verdict::Repeated}
            << QByteArray("abcdef");
    // The chunk that came too early is not kept, so it has to be sent again after chunk 2. The
    // refusal leaves chunk 1 in place, unlike the refusal of a plain chunk that overflows.
    QTest::newRow("gap refused, then the missing one")
            << QList<int>{1, 3, 2, 3} << QByteArrayList{"ab", "ef", "cd", "ef"}
            << QList<Verdict>{Verdict::Collecting, Verdict::Refused, Verdict::Collecting,
                              Verdict::Complete}
            << QByteArray("abcdef");
    // Chunk 2 opens nothing when chunk 1 has not come, so the sequence starts from chunk 1 as if
    // it had not been sent.
    QTest::newRow("first datagram missing")
            << QList<int>{2, 1, 2, 3} << QByteArrayList{"cd", "ab", "cd", "ef"}
            << QList<Verdict>{Verdict::Refused, Verdict::Collecting, Verdict::Collecting,
                              Verdict::Complete}
            << QByteArray("abcdef");
}

void tst_TransferTable::numberedDatagrams()
{
    QFETCH(QList<int>, chunks);
    QFETCH(QByteArrayList, bytes);
    QFETCH(QList<Verdict>, verdicts);
    QFETCH(QByteArray, payload);
    TransferTable table;
    for (qsizetype i = 0; i < chunks.size(); ++i) {
        // The index serves as the clock, which keeps all datagrams of a row well within the idle
        // time.
        const auto out = table.feed(A, numbered(9, rkSQLRequest, 6, 3, quint8(chunks[i]), bytes[i]), i);
        QCOMPARE(out.verdict, verdicts[i]);
        if (out.verdict == Verdict::Complete)
            QCOMPARE(out.payload, payload);
    }
    // The memory of completed transfers, which answers the repeats above, is not counted as
    // transfers held.
    QCOMPARE(table.size(), 0);
}

// The third limit, 1000 here, also bounds how long a completed transfer is remembered.
void tst_TransferTable::singleDatagramRepeatRunsOnce()
{
    // A one-datagram statement whose acknowledgement was lost comes again: acknowledged, not
    // handed on a second time; a new call (another request number) is new.
    TransferTable table({SharedSectionSize, 64, 1000, 16});
    QCOMPARE(table.feed(A, numbered(9, rkSQLRequest, 8, 5, 1, "select 1"), 0).verdict, Verdict::Complete);
    QCOMPARE(table.feed(A, numbered(9, rkSQLRequest, 8, 5, 1, "select 1"), 500).verdict, Verdict::Repeated);
    // The same handle, request and bytes from another source are another statement, and so are
    // complete rather than repeated.
    QCOMPARE(table.feed(B, numbered(9, rkSQLRequest, 8, 5, 1, "select 1"), 500).verdict, Verdict::Complete);
    QCOMPARE(table.feed(A, numbered(9, rkSQLRequest, 8, 6, 1, "select 1"), 600).verdict, Verdict::Complete);
    // Long after, the same bytes are a new transfer again.
    QCOMPARE(table.feed(A, numbered(9, rkSQLRequest, 8, 5, 1, "select 1"), 5000).verdict, Verdict::Complete);
}

// Two ways of crowding out A's memory are tried: many transfers from one other source, then one
// transfer from each of many sources. Losing it would let a repeated "update" run a second time.
void tst_TransferTable::otherSourcesCannotFlushTheDuplicateMemory()
{
    // A completed statement from a proven A stays recognised however many transfers others
    // complete.
    TransferTable table({SharedSectionSize, 64, 100000, 16});
    // The proof keeps A's place in the second half, where more sources come than can be
    // remembered.
    table.prove(A, 0);
    QCOMPARE(table.feed(A, numbered(9, rkSQLRequest, 6, 5, 1, "update"), 0).verdict, Verdict::Complete);
    // The request number changes each time, so each datagram is a new transfer and not a repeat.
    for (int i = 0; i < 1100; ++i) {
        QCOMPARE(table.feed(B, numbered(9, rkSQLRequest, 1, quint16(i + 1), 1, "x"), 1).verdict,
                 Verdict::Complete);
    }
    QCOMPARE(table.feed(A, numbered(9, rkSQLRequest, 6, 5, 1, "update"), 2).verdict, Verdict::Repeated);

    // Nor however many other sources complete one each: past the sources it can remember, the
    // unproven crowd out only each other.
    const auto other = [](int i) { return QStringLiteral("127.2.%1.%2").arg(i / 250).arg(i % 250 + 1); };
    // The time grows with each source, which settles which of them was heard from least recently.
    for (int i = 0; i < TransferTable::MaxRememberedSources + 100; ++i)
        QCOMPARE(table.feed(other(i), numbered(9, rkSQLRequest, 1, 1, 1, "x"), 3 + i).verdict, Verdict::Complete);
    QCOMPARE(table.rememberedSources(), TransferTable::MaxRememberedSources);
    QCOMPARE(table.feed(A, numbered(9, rkSQLRequest, 6, 5, 1, "update"), 5000).verdict, Verdict::Repeated);
    // The one heard from least recently went first; the latest is remembered.
    QCOMPARE(table.feed(other(0), numbered(9, rkSQLRequest, 1, 1, 1, "x"), 5001).verdict, Verdict::Complete);
    // The index is that of the last source of the loop, so its memory is among the newest and has
    // not been given up.
    QCOMPARE(table.feed(other(TransferTable::MaxRememberedSources + 99), numbered(9, rkSQLRequest, 1, 1, 1, "x"), 5002)
                     .verdict,
             Verdict::Repeated);
}

// When all places are held by proven sources, a newcomer is refused; when they are held by
// unproven ones, it takes the place of one of them.
void tst_TransferTable::unprovenSourcesNeverPushOutProvenOnes()
{
    TransferTable table({SharedSectionSize, 64, 100000, 16});
    const auto source = [](int i) { return QStringLiteral("10.1.%1.%2").arg(i / 250).arg(i % 250 + 1); };
    // Every place taken by sources that proved themselves.
    for (int i = 0; i < TransferTable::MaxRememberedSources; ++i) {
        // Each source is proven before its transfer, so at no moment of the filling is there an
        // unproven one to give way.
        table.prove(source(i), i);
        QCOMPARE(table.feed(source(i), numbered(9, rkSQLRequest, 1, 1, 1, "x"), i).verdict, Verdict::Complete);
    }
    // A newcomer waits (its sender sends again), and every proven memory stays.
    const TransferTable::Outcome refused = table.feed(B, numbered(9, rkSQLRequest, 1, 1, 1, "x"), 2000);
    QCOMPARE(refused.verdict, Verdict::Refused);
    // The reason is turned into a byte array so that the texts are compared, not their addresses.
    QCOMPARE(QByteArray(refused.reason), QByteArray("no room to remember another source"));
    // The first source proven is the oldest and would be the first to go; that it is still
    // recognised shows nothing was given up for the newcomer.
    QCOMPARE(table.feed(source(0), numbered(9, rkSQLRequest, 1, 1, 1, "x"), 2001).verdict, Verdict::Repeated);
    // A proof runs out: that source's place may go to a newcomer then.
    const qint64 later = TransferTable::ProofHoldsMs + 10;
    // Only source 1 proves itself again. The proof of source 0 dates from 0 and ran out 10 before
    // this moment.
    table.prove(source(1), later);
    QVERIFY(table.proven(source(1), later));
    QVERIFY(!table.proven(source(0), later));
    // The idle limit is twice the time a proof holds, so in this second table memories go for want
    // of room and not of age.
    TransferTable fresh({SharedSectionSize, 64, TransferTable::ProofHoldsMs * 2, 16});
    for (int i = 0; i < TransferTable::MaxRememberedSources; ++i)
        QCOMPARE(fresh.feed(source(i), numbered(9, rkSQLRequest, 1, 1, 1, "x"), 0).verdict, Verdict::Complete);
    // The proof comes after the transfer here, and it still has to protect the memory already
    // made. All sources were heard from at the same time, so nothing but the proof sets this one
    // apart.
    fresh.prove(source(7), 0);
    QCOMPARE(fresh.feed(B, numbered(9, rkSQLRequest, 1, 1, 1, "x"), 10).verdict, Verdict::Complete);
    QCOMPARE(fresh.feed(source(7), numbered(9, rkSQLRequest, 1, 1, 1, "x"), 20).verdict, Verdict::Repeated);
}

// Asking whether a transfer is known takes nothing in and changes no verdict; the datagrams fed
// between the questions do that.
void tst_TransferTable::knowsTransfersInProgressAndJustCompleted()
{
    TransferTable table({SharedSectionSize, 64, 1000, 16});
    const TRemoteSQLHeader first{9, rkDataResult, 4, 5, 1};
    QVERIFY(!table.knows(A, first, 0));
    QCOMPARE(table.feed(A, numbered(9, rkDataResult, 4, 5, 1, "ab"), 0).verdict, Verdict::Collecting);
    TRemoteSQLHeader second = first;
    second.Chunk = 2;
    // Chunk 2 has not come yet, but it belongs to the transfer that chunk 1 began.
    QVERIFY(table.knows(A, second, 10));
    QVERIFY(!table.knows(B, second, 10)); // another source's is another transfer
    QCOMPARE(table.feed(A, numbered(9, rkDataResult, 4, 5, 2, "cd"), 20).verdict, Verdict::Complete);
    QVERIFY(table.knows(A, second, 30));  // its repeat, for a while
    // Completed at 20, it has been remembered for 1980 by now, over the limit of 1000.
    QVERIFY(!table.knows(A, second, 2000));
    TRemoteSQLHeader other = first;
    other.Request = 6;
    QVERIFY(!table.knows(A, other, 30));
}

// The source, handle, kind and size agree; the request number alone separates the two, so the
// answer to an earlier call cannot mix with that of a later one.
void tst_TransferTable::twoRequestsOfOneRequesterCollectApart()
{
    TransferTable table;
    QCOMPARE(table.feed(A, numbered(9, rkTextResult, 4, 1, 1, "ab"), 0).verdict, Verdict::Collecting);
    QCOMPARE(table.feed(A, numbered(9, rkTextResult, 4, 2, 1, "XY"), 0).verdict, Verdict::Collecting);
    QCOMPARE(table.feed(A, numbered(9, rkTextResult, 4, 1, 2, "cd"), 0).payload, QByteArray("abcd"));
    QCOMPARE(table.feed(A, numbered(9, rkTextResult, 4, 2, 2, "ZW"), 0).payload, QByteArray("XYZW"));
}

namespace {
// Builds a datagram of one page, under handle 7 and request 40 throughout, so that the page number
// is what varies. A chunk of 0 makes it a plain datagram, which is not allowed for a page.
QByteArray pageDatagram(quint32 page, bool last, quint32 size, quint8 chunk, const QByteArray &bytes)
{
    TRemoteSQLHeader h{7, rkPage, size, 40, chunk};
    h.Page = page;
    h.LastPage = last;
    return encodeHeader(h) + bytes;
}
} // namespace

void tst_TransferTable::pagesOfOneRequestCollectApart()
{
    // Every page is a transfer of its own under one request number: page 2 is not taken for a
    // repeat of page 1, a late copy of page 1 is still recognised, and the message text that
    // may end the result is a transfer of its own too.
    TransferTable table;
    const auto p1 = table.feed(A, pageDatagram(1, false, 3, 1, "abc"), 0);
    QCOMPARE(p1.verdict, Verdict::Complete);
    QCOMPARE(p1.payload, QByteArray("abc"));
    QCOMPARE(p1.header.Page, quint32(1));
    // A page's header is longer and leaves less room for bytes than BufferSize. 8200 bytes do not
    // fit in one chunk, so the second carries what is left.
    const auto p2a = table.feed(A, pageDatagram(2, true, 8200, 1, QByteArray(BufferSize - PageHeaderLength, 'x')), 1);
    QCOMPARE(p2a.verdict, Verdict::Collecting);
    // Page 1 is recognised while page 2 is still being collected, so starting a page does not wipe
    // the memory of the one before.
    QCOMPARE(table.feed(A, pageDatagram(1, false, 3, 1, "abc"), 2).verdict, Verdict::Repeated);
    const auto p2b = table.feed(A, pageDatagram(2, true, 8200, 2, QByteArray(8200 - (BufferSize - PageHeaderLength), 'y')), 3);
    QCOMPARE(p2b.verdict, Verdict::Complete);
    QCOMPARE(p2b.payload.size(), 8200);
    QVERIFY(p2b.header.LastPage);
    // The handle, request and chunk number are those of page 1, yet the text is taken as new and
    // not as a repeat.
    QCOMPARE(table.feed(A, numbered(7, rkTextResult, 2, 40, 1, "no"), 4).verdict, Verdict::Complete);
    // A plain page, or one cut short of its header, is nothing.
    QCOMPARE(table.feed(A, pageDatagram(3, false, 1, 0, "z"), 5).verdict, Verdict::Refused);
    // One byte short of a page's header, so its fields cannot all be read.
    QCOMPARE(table.feed(A, pageDatagram(3, false, 1, 1, "z").left(PageHeaderLength - 1), 5).verdict, Verdict::Refused);
}

// The last argument of feed says whether the receiver can take a completed transfer; the other
// tests leave it out and get their transfers. While it is false, the datagram that would complete
// one is refused and the chunks before it are kept.
void tst_TransferTable::notReadyLeavesTheLastDatagramForItsRepeat()
{
    TransferTable table;
    const QByteArray first = pageDatagram(1, false, 8200, 1, QByteArray(BufferSize - PageHeaderLength, 'x'));
    const QByteArray last = pageDatagram(1, false, 8200, 2, QByteArray(8200 - (BufferSize - PageHeaderLength), 'y'));
    QCOMPARE(table.feed(A, first, 0, false).verdict, Verdict::Collecting); // completes nothing
    // Refused twice, to show that neither refusal drops the first chunk; otherwise the repeat at 3
    // could not complete the page.
    QCOMPARE(table.feed(A, last, 1, false).verdict, Verdict::Refused);
    QCOMPARE(table.feed(A, last, 2, false).verdict, Verdict::Refused);
    const auto taken = table.feed(A, last, 3, true);
    QCOMPARE(taken.verdict, Verdict::Complete);
    QCOMPARE(taken.payload.size(), 8200);
    // A repeat of a page already taken is acknowledged whatever the reader's state.
    QCOMPARE(table.feed(A, last, 4, false).verdict, Verdict::Repeated);
}

// A numbered datagram past the first of a transfer the table holds nothing of (its beginning
// reached the process that held the port before) is refused and says so, so that its sender can
// be told to start again; a gap within a transfer held, or a completed one's repeat, is not.
void tst_TransferTable::datagramOfATransferNotHeld_data()
{
    // An empty list leaves the table without any trace of the transfer; {1} leaves it open, and
    // {1, 2, 3} completes it, so that only its memory remains.
    QTest::addColumn<QList<int>>("before"); // chunks fed first (request 3, Size 6)
    QTest::addColumn<int>("chunk");
    QTest::addColumn<Verdict>("verdict");
    QTest::addColumn<bool>("unheld");
    QTest::newRow("chunk 2, nothing held") << QList<int>{} << 2 << Verdict::Refused << true;
    QTest::newRow("chunk 3, nothing held") << QList<int>{} << 3 << Verdict::Refused << true;
    QTest::newRow("chunk 1, nothing held: a new transfer") << QList<int>{} << 1 << Verdict::Collecting << false;
    // The verdict is the same as with nothing held, so the flag is what tells the two apart: here
    // the missing chunk 2 is enough and no restart is needed.
    QTest::newRow("a gap within a transfer held") << QList<int>{1} << 3 << Verdict::Refused << false;
    QTest::newRow("the completed transfer's last again") << QList<int>{1, 2, 3} << 3 << Verdict::Repeated << false;
}

void tst_TransferTable::datagramOfATransferNotHeld()
{
    QFETCH(QList<int>, before);
    QFETCH(int, chunk);
    QFETCH(Verdict, verdict);
    QFETCH(bool, unheld);
    TransferTable table;
    // Each chunk brings two of the six bytes, so the third is the one that completes the transfer.
    for (const int c : before)
        QCOMPARE(table.feed(A, numbered(7, rkDataResult, 6, 3, quint8(c), "ab"), 0).verdict,
                 c == 3 ? Verdict::Complete : Verdict::Collecting);
    const auto out = table.feed(A, numbered(7, rkDataResult, 6, 3, quint8(chunk), "ab"), 1);
    QCOMPARE(out.verdict, verdict);
    // Compared in every row, so the flag is also shown to stay off for datagrams that are accepted
    // or repeated.
    QCOMPARE(out.unheld, unheld);
}

// The table needs no event loop and gets its time from the caller, so the tests run without an
// application object.
QTEST_APPLESS_MAIN(tst_TransferTable)
#include "tst_transfertable.moc"
