/*
 * Checks the byte layout of the remotesql datagrams and the wording of the messages by calling the
 * encoders, decoders and text functions directly, with no socket, process or database. Where a
 * layout matters, the bytes are compared with hex written out here as well as decoded again, so a
 * change made alike in encoder and decoder still fails. Table-driven tests come in pairs: the
 * _data method declares typed columns and adds rows, then its namesake runs once for each row and
 * fetches the columns by name. The tests share no state, so they can run alone or in another
 * order.
 */
#include "RemoteSQLHeader.h"
#include "WorkerFrame.h"

#include <QTest>

using namespace remotesql;

// Qt Test calls the private slots itself. A slot ending in _data is not a test of its own but runs
// before its namesake, so renaming one without the other leaves QFETCH with no row to read.
class tst_Header : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void encodeDecode_data();
    void encodeDecode();
    void decodeNumberingAndRefusesShort();
    void acknowledgements_data();
    void acknowledgements();
    void acknowledgementFollowsTheDatagram();
    void probes();
    void pageHeader();
    void positionedText_data();
    void positionedText();
    void positionedTextFitsATransfer();
    void workerAnswerKeepsItsText_data();
    void workerAnswerKeepsItsText();
    void chunkPlan_data();
    void chunkPlan();
    void requesterIdText_data();
    void requesterIdText();
    void noAnswerText_data();
    void noAnswerText();
    void messageTexts();
};

void tst_Header::encodeDecode_data()
{
    // Types must agree exactly between addColumn, the streamed values and QFETCH, as Qt Test
    // checks them only at run time. Hence the quint8() casts on the kinds and the u suffix on the
    // numbers.
    QTest::addColumn<quint32>("handle");
    QTest::addColumn<quint8>("kind");
    QTest::addColumn<quint32>("size");
    QTest::addColumn<QByteArray>("bytes");

    // Twelve bytes, little-endian: handle 04030201, kind 01, chunk 00, request 0000, size
    // 14000000, which is 20. Chunk and request stay zero because the test's header leaves them
    // unset.
    QTest::newRow("request") << 0x01020304u << quint8(rkSQLRequest) << 20u
                             << QByteArray::fromHex("040302010100000014000000");
    QTest::newRow("text result") << 7u << quint8(rkTextResult) << 0u
                                 << QByteArray::fromHex("070000000200000000000000");
    // 204800 is 0x00032000, so the size goes out as 00200300. The all-ones handle would show any
    // sign extension.
    QTest::newRow("data result, largest") << 0xFFFFFFFFu << quint8(rkDataResult) << 204800u
                                          << QByteArray::fromHex("ffffffff0300000000200300");
}

void tst_Header::encodeDecode()
{
    QFETCH(quint32, handle);
    QFETCH(quint8, kind);
    QFETCH(quint32, size);
    QFETCH(QByteArray, bytes);

    const TRemoteSQLHeader header{handle, kind, size};
    QCOMPARE(encodeHeader(header), bytes);
    // A received datagram has its payload right behind the header, so decoding must accept longer
    // input and leave the extra bytes alone.
    const auto decoded = decodeHeader(bytes + QByteArray("chunk"));
    QVERIFY(decoded);
    QCOMPARE(*decoded, header);
}

void tst_Header::decodeNumberingAndRefusesShort()
{
    // Byte 5 is the chunk number, bytes 6-7 the request number (little-endian).
    QByteArray bytes = QByteArray::fromHex("0500000001abcdef09000000");
    const auto decoded = decodeHeader(bytes);
    QVERIFY(decoded);
    // The initialiser order is handle, kind, size, request, chunk, which is not the wire order:
    // there chunk and request come before the size. Bytes cd ef read as request 0xefcd.
    QCOMPARE(*decoded, (TRemoteSQLHeader{5, rkSQLRequest, 9, 0xefcd, 0xab}));
    QCOMPARE(encodeHeader(*decoded), bytes);
    QVERIFY(decoded->numbered());
    // Eleven bytes is one short of a header, the nearest length that must be refused.
    QVERIFY(!decodeHeader(bytes.left(11)));
    QVERIFY(!decodeHeader(QByteArray()));
}

void tst_Header::acknowledgements_data()
{
    // An acknowledgement has two forms: the bare text, or the text followed by eight bytes. For
    // rows that are plain or no acknowledgement, the last three columns are zero.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("isAck");
    QTest::addColumn<bool>("extended");
    QTest::addColumn<int>("chunk");
    QTest::addColumn<int>("request");
    QTest::addColumn<quint32>("handle");

    QTest::newRow("plain") << QByteArray("Received.") << true << false << 0 << 0 << 0u;
    // After the nine bytes of text come version 01, chunk 03, request 3412 and handle 78563412,
    // both little-endian, so 0x1234 and 0x12345678.
    QTest::newRow("extended")
            << (QByteArray("Received.") + QByteArray::fromHex("01" "03" "3412" "78563412"))
            << true << true << 3 << 0x1234 << 0x12345678u;
    // A higher version keeps the known fields in place and may append more. The trailing ff must
    // not make the decoder refuse it or fall back to plain.
    QTest::newRow("extended, later version")
            << (QByteArray("Received.") + QByteArray::fromHex("02" "01" "0100" "01000000" "ff"))
            << true << true << 1 << 1 << 1u;
    // Extra bytes too few for the extension do not spoil the acknowledgement; it counts as plain
    // and its fields stay zero.
    QTest::newRow("too short to be extended")
            << (QByteArray("Received.") + QByteArray::fromHex("0103")) << true << false << 0 << 0 << 0u;
    QTest::newRow("version 0 is plain")
            << (QByteArray("Received.") + QByteArray(8, '\0')) << true << false << 0 << 0 << 0u;
    QTest::newRow("empty") << QByteArray() << false << false << 0 << 0 << 0u;
    // The final full stop is part of the text, so these eight characters are not an
    // acknowledgement.
    QTest::newRow("other text") << QByteArray("Received") << false << false << 0 << 0 << 0u;
}

void tst_Header::acknowledgements()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, isAck);
    QFETCH(bool, extended);
    QFETCH(int, chunk);
    QFETCH(int, request);
    QFETCH(quint32, handle);
    const std::optional<AckInfo> ack = decodeAck(bytes);
    QCOMPARE(ack.has_value(), isAck);
    // Rows that are no acknowledgement end here, since there is no value behind the optional to
    // compare.
    if (!ack)
        return;
    QCOMPARE(ack->extended, extended);
    QCOMPARE(int(ack->chunk), chunk);
    QCOMPARE(int(ack->request), request);
    QCOMPARE(ack->handle, handle);
}

void tst_Header::acknowledgementFollowsTheDatagram()
{
    // Unnumbered: exactly the nine bytes of the base protocol.
    QCOMPARE(encodeAck({7, rkSQLRequest, 100}), QByteArray("Received."));
    // A chunk number of 0 marks the datagram as unnumbered even with request number 9, so the peer
    // still gets the bare text.
    QCOMPARE(encodeAck({7, rkSQLRequest, 100, 9, 0}), QByteArray("Received."));
    // The handle has its top bit set and both request bytes differ, so a signed conversion or
    // swapped bytes would show in the values read back.
    const TRemoteSQLHeader numbered{0x80000001u, rkDataResult, 100, 0xBEEF, 4};
    const QByteArray ack = encodeAck(numbered);
    QCOMPARE(ack.size(), ExtendedAckLength);
    const auto back = decodeAck(ack);
    QVERIFY(back && back->extended);
    QCOMPARE(back->chunk, quint8(4));
    QCOMPARE(back->request, quint16(0xBEEF));
    QCOMPARE(back->handle, 0x80000001u);
}

void tst_Header::positionedText_data()
{
    QTest::addColumn<QByteArray>("payload");
    // Signed and 64 bits wide, so that -1 can stand beside every quint32 place up to 4294967295.
    QTest::addColumn<qint64>("offset"); // -1: does not decode
    QTest::addColumn<QByteArray>("text");

    const QByteArray error = QByteArrayLiteral("near \"fro\": syntax error");
    QTest::newRow("a place and its text") << QByteArray::fromHex("09000000") + error << qint64(9) << error;
    QTest::newRow("place 0") << QByteArray::fromHex("00000000") + "x" << qint64(0) << QByteArray("x");
    QTest::newRow("the largest place") << QByteArray::fromHex("ffffffff") + "x" << qint64(0xffffffff) << QByteArray("x");
    // The four bytes of the place are complete here, yet a place with nothing to point into is
    // refused like a truncated one.
    QTest::newRow("a place without a text") << QByteArray::fromHex("09000000") << qint64(-1) << QByteArray();
    QTest::newRow("shorter than a place") << QByteArray::fromHex("090000") << qint64(-1) << QByteArray();
    QTest::newRow("empty") << QByteArray() << qint64(-1) << QByteArray();
}

void tst_Header::positionedText()
{
    QFETCH(QByteArray, payload);
    QFETCH(qint64, offset);
    QFETCH(QByteArray, text);
    const std::optional<PositionedText> placed = decodePositionedText(payload);
    QCOMPARE(placed.has_value(), offset >= 0);
    if (!placed)
        return;
    QCOMPARE(qint64(placed->offset), offset);
    QCOMPARE(placed->text, text);
    // Encoding what was decoded must give the same bytes, so for these short texts nothing is cut
    // or added.
    QCOMPARE(encodePositionedText(placed->offset, placed->text), payload);
}

void tst_Header::positionedTextFitsATransfer()
{
    // A text that quotes a long value: cut at a character boundary, the whole one transfer.
    const QByteArray long_ = QStringLiteral("no such column: ").toUtf8() + QString(SharedSectionSize, QChar(0x4E2D)).toUtf8();
    // Each U+4E2D takes three bytes in UTF-8, so the text is over three times the limit and has to
    // be cut. The limit covers the whole payload, with the four bytes of the place and the closing
    // note.
    const QByteArray payload = encodePositionedText(16, long_);
    QVERIFY(payload.size() <= SharedSectionSize);
    const std::optional<PositionedText> placed = decodePositionedText(payload);
    QVERIFY(placed);
    QCOMPARE(placed->offset, quint32(16));
    QVERIFY(placed->text.startsWith("no such column: "));
    QVERIFY(QString::fromUtf8(placed->text).endsWith(QStringLiteral("(cut: the text was longer than a transfer may be)")));
    // Half a character would decode to U+FFFD and encode to other bytes, so an equal round trip
    // shows the cut fell between characters.
    QCOMPARE(QString::fromUtf8(placed->text).toUtf8(), placed->text); // no character cut in two
}

void tst_Header::workerAnswerKeepsItsText_data()
{
    QTest::addColumn<quint8>("kind");
    QTest::addColumn<QByteArray>("payload");
    // What goes in and what comes out have separate columns because a place is dropped unless it
    // belongs to a text result that has a text.
    QTest::addColumn<qint64>("place"); // what the worker says; -1: nothing
    QTest::addColumn<qint64>("heard"); // what the serving process hears; -1: no place

    const QByteArray error = QByteArrayLiteral("no such column: nosuch");
    QTest::newRow("a text and its place") << quint8(rkTextResult) << error << qint64(7) << qint64(7);
    QTest::newRow("a text alone") << quint8(rkTextResult) << error << qint64(-1) << qint64(-1);
    // A text as long as a transfer: what goes on the wire without the place is the very text
    // every requester got before; only the one that goes with its place is cut there.
    const QByteArray whole = QByteArrayLiteral("near \"'") + QByteArray(SharedSectionSize - 23, 'a')
            + QByteArrayLiteral("'\": syntax error");
    // The text is exactly SharedSectionSize bytes: 7 before the filler, SharedSectionSize - 23 of
    // filler and 16 after it. It must come back uncut even though a place travels beside it.
    QTest::newRow("a text as long as a transfer and its place") << quint8(rkTextResult) << whole << qint64(9) << qint64(9);
    QTest::newRow("a place without a text") << quint8(rkTextResult) << QByteArray() << qint64(0) << qint64(-1);
    QTest::newRow("a data packet has no place") << quint8(rkDataResult) << QByteArray("packet") << qint64(3) << qint64(-1);
}

void tst_Header::workerAnswerKeepsItsText()
{
    QFETCH(quint8, kind);
    QFETCH(QByteArray, payload);
    QFETCH(qint64, place);
    QFETCH(qint64, heard);
    WorkerAnswer answer{kind, payload, QStringLiteral("error: no such column")};
    // A place of -1 leaves errorOffset unset, which is different from place 0, the very start of
    // the statement.
    if (place >= 0)
        answer.errorOffset = quint32(place);
    const QByteArray body = encodeWorkerAnswer(answer);
    // The bound must hold for the longest row too, where a full transfer, its place and the
    // outcome share one body.
    QVERIFY(body.size() <= worker::MaxAnswerBytes);
    const Result<WorkerAnswer> back = decodeWorkerAnswer(body);
    QVERIFY2(back.ok(), qPrintable(back.errorString()));
    QCOMPARE(back->kind, kind);
    QCOMPARE(back->payload, payload);
    QCOMPARE(back->outcome, answer.outcome);
    QCOMPARE(back->errorOffset ? qint64(*back->errorOffset) : qint64(-1), heard);
}

void tst_Header::probes()
{
    const QByteArray probe = encodeProbe(0xA1B2C3D4);
    QCOMPARE(probe.size(), ProbeLength);
    // Shorter than a header: a receiver of the base protocol drops it unanswered.
    QVERIFY(probe.size() < HeaderLength);
    QVERIFY(!decodeHeader(probe));
    QCOMPARE(decodeProbe(probe), std::optional<quint32>(0xA1B2C3D4));
    // The length must match exactly: a probe with one byte missing and one with a byte added are
    // both refused.
    QVERIFY(!decodeProbe(probe.left(7)));
    QVERIFY(!decodeProbe(probe + "x"));
    QVERIFY(!decodeProbe(QByteArray("Received.")));

    const QByteArray answer = encodeProbeAnswer(0xA1B2C3D4);
    QCOMPARE(answer.size(), ProbeAnswerLength);
    QCOMPARE(decodeProbeAnswer(answer), std::optional<quint32>(0xA1B2C3D4));
    // Probe and answer carry the same number but must be told apart, or a machine could take a
    // probe for the answer to its own.
    QVERIFY(!decodeProbeAnswer(probe));
    QVERIFY(!decodeAck(answer)); // never taken for an acknowledgement
    QVERIFY(!decodeProbeAnswer(QByteArray("Received.")));
    // The version says what the machine takes: 4, results in pages, batches and error places too.
    QCOMPARE(probeAnswerVersion(answer), PositionsVersion);
    // The second argument sets the version, which defaults to PositionsVersion. An older version
    // leaves the number readable, and bytes that are no probe answer give version 0.
    QCOMPARE(probeAnswerVersion(encodeProbeAnswer(7, 1)), quint8(1));
    QCOMPARE(decodeProbeAnswer(encodeProbeAnswer(7, 1)), std::optional<quint32>(7));
    QCOMPARE(probeAnswerVersion(probe), quint8(0));

    // A restart notice names its datagram, and is neither an acknowledgement nor a probe answer.
    const QByteArray restart = encodeRestart({0x01020304, rkDataResult, 9000, 0x0506, 2});
    // After four leading bytes come chunk 02, a zero byte, request 0605 and handle 04030201,
    // little-endian. The datagram's size of 9000 is not carried, as chunk, request and handle are
    // enough to name it.
    QCOMPARE(restart, QByteArray::fromHex("5253515e020006050403020100").left(RestartLength));
    const std::optional<RestartInfo> r = decodeRestart(restart);
    QVERIFY(r);
    QCOMPARE(r->chunk, quint8(2));
    QCOMPARE(r->request, quint16(0x0506));
    QCOMPARE(r->handle, 0x01020304u);
    QVERIFY(!decodeRestart(restart.left(RestartLength - 1)));
    QVERIFY(!decodeRestart(QByteArray("Received.")));
    QVERIFY(!decodeAck(restart));
    QVERIFY(!decodeProbeAnswer(restart));
    QVERIFY(!decodeHeader(restart) || decodeHeader(restart)->Kind != rkSQLRequest);
}

void tst_Header::chunkPlan_data()
{
    // Lengths in the columns are payload only, while the row names count whole datagrams with
    // their 12-byte header: 8180 + 12 = 8192.
    QTest::addColumn<qsizetype>("length");
    QTest::addColumn<int>("datagrams");
    QTest::addColumn<qsizetype>("first");
    QTest::addColumn<qsizetype>("last");

    QTest::newRow("0 bytes: nothing") << qsizetype(0) << 0 << qsizetype(0) << qsizetype(0);
    QTest::newRow("1 byte") << qsizetype(1) << 1 << qsizetype(1) << qsizetype(1);
    QTest::newRow("8180 bytes: one full datagram") << qsizetype(8180) << 1 << qsizetype(8180)
                                                   << qsizetype(8180);
    QTest::newRow("8181 bytes: 8192 + 13") << qsizetype(8181) << 2 << qsizetype(8180)
                                           << qsizetype(1);
    // 25 chunks of 8180 carry 204500 bytes and leave 300, which with the header make the 312 in
    // the name.
    QTest::newRow("204800 bytes: 25 full + 312") << qsizetype(204800) << 26 << qsizetype(8180)
                                                 << qsizetype(300);
}

void tst_Header::chunkPlan()
{
    QFETCH(qsizetype, length);
    QFETCH(int, datagrams);
    QFETCH(qsizetype, first);
    QFETCH(qsizetype, last);

    // The qualifier is needed: inside the class the bare name finds this test slot, which hides
    // the namespace function. The other tests named after the function they call do the same.
    const std::vector<qsizetype> plan = remotesql::chunkPlan(length);
    QCOMPARE(int(plan.size()), datagrams);
    qsizetype total = 0;
    for (qsizetype c : plan) {
        // An empty chunk would cost a datagram that carries nothing, and a larger one would
        // outgrow the buffer once its header is added.
        QVERIFY(c > 0 && c <= LargestChunk);
        QVERIFY(c + HeaderLength <= BufferSize);
        total += c;
    }
    QCOMPARE(total, length);
    // An empty plan has no front or back, and reading either would be undefined behaviour.
    if (datagrams > 0) {
        QCOMPARE(plan.front(), first);
        QCOMPARE(plan.back(), last);
    }
}

void tst_Header::requesterIdText_data()
{
    QTest::addColumn<quint32>("id");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << 0u << QStringLiteral("0");
    QTest::newRow("small") << 4242u << QStringLiteral("4242");
    // Formatted as a signed 32-bit number, this id would come out as -2147483648.
    QTest::newRow("2^31 stays unsigned") << 2147483648u << QStringLiteral("2147483648");
    QTest::newRow("largest") << 4294967295u << QStringLiteral("4294967295");
}

void tst_Header::requesterIdText()
{
    QFETCH(quint32, id);
    QFETCH(QString, text);
    QCOMPARE(remotesql::requesterIdText(id), text);
}

void tst_Header::noAnswerText_data()
{
    QTest::addColumn<qint64>("timeoutMs");
    QTest::addColumn<QString>("text");
    QTest::newRow("default") << qint64(30000) << QStringLiteral("接收端經過 30 秒仍無回應.");
    // Milliseconds become whole seconds, rounded to the nearest: 1499 gives 1, 1500 gives 2, and
    // 300 gives 0 rather than being raised to 1.
    QTest::newRow("rounds down") << qint64(1499) << QStringLiteral("接收端經過 1 秒仍無回應.");
    QTest::newRow("rounds half up") << qint64(1500) << QStringLiteral("接收端經過 2 秒仍無回應.");
    QTest::newRow("under half a second") << qint64(300)
                                         << QStringLiteral("接收端經過 0 秒仍無回應.");
}

void tst_Header::noAnswerText()
{
    QFETCH(qint64, timeoutMs);
    QFETCH(QString, text);
    QCOMPARE(remotesql::noAnswerText(timeoutMs), text);
}

void tst_Header::messageTexts()
{
    QCOMPARE(tooLargeText(), QStringLiteral("傳送之資料大小超過 204800 bytes"));
    QCOMPARE(ownAddressText(QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.1")),
             QStringLiteral("接收端( IP = 10.0.0.1 )不能是本機 ( IP = 10.0.0.1 )."));
    // A count of -1 is printed as it stands, neither hidden nor turned into 0.
    QCOMPARE(rowsAffectedText(-1), QStringLiteral("SQL 執行完成. 共有 -1 筆資料受影響."));
    QCOMPARE(sharedMemoryText(QStringLiteral("Map12")),
             QStringLiteral("存取共用記憶體空間 Map12 時, 發生錯誤"));
    // Compared as bytes, because the name is held as UTF-8 and not as a QString.
    QCOMPARE(QByteArray(ChannelMessageName), QStringLiteral("BDE遠端執行SQL通話頻道").toUtf8());
}

void tst_Header::pageHeader()
{
    TRemoteSQLHeader page{0x01020304, rkPage, 300, 0x0506, 3};
    page.Page = 0x0A0B0C0D;
    page.LastPage = true;
    const QByteArray bytes = encodeHeader(page);
    QCOMPARE(bytes.size(), PageHeaderLength);
    // The eight bytes after the common header are the page number, little-endian, then four bytes
    // of flags whose lowest bit marks the last page.
    QCOMPARE(bytes.mid(12), QByteArray::fromHex("0d0c0b0a01000000"));
    QCOMPARE(decodeHeader(bytes), std::optional<TRemoteSQLHeader>(page));
    // The page's fields travel only with a page: any other kind keeps its 12 bytes.
    TRemoteSQLHeader text = page;
    text.Kind = rkTextResult;
    QCOMPARE(encodeHeader(text).size(), HeaderLength);
    // The copy still holds page 0x0A0B0C0D in memory. Reading 0 back shows that the encoder left
    // it out.
    QCOMPARE(decodeHeader(encodeHeader(text))->Page, quint32(0));
    // A page header cut short is no header; flags not known are not looked at.
    QVERIFY(!decodeHeader(bytes.left(PageHeaderLength - 1)));
    QByteArray otherFlags = bytes;
    // 0xFE sets every bit of the first flag byte except the lowest, so LastPage must come out
    // false.
    otherFlags[16] = char(0xFE);
    QCOMPARE(decodeHeader(otherFlags)->LastPage, false);
    // The longer header leaves 8192 - 20 = 8172 bytes a datagram, and 20000 - 2 * 8172 = 3656
    // remain for the last.
    QCOMPARE(remotesql::chunkPlan(20000, BufferSize - PageHeaderLength), (std::vector<qsizetype>{8172, 8172, 3656}));
}

QTEST_APPLESS_MAIN(tst_Header)
#include "tst_header.moc"
