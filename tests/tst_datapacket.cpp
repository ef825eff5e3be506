/*
 * Encodes tables with encodePacket, reads them back with decodePacket, and feeds the decoder
 * damaged, oversized and hand-built packets that it must refuse with a fitting message. A packet
 * here is a six-byte header, the magic RSQP, a version and an encoding, then a CBOR body that may
 * be compressed with zstd. packetProblem tells beforehand what a decoder would refuse, and
 * encodeInPages splits a table too large for one packet; the later tests hold both against what
 * decodePacket does. Functions ending in _data supply the rows for the test of the same name.
 */
#include "DataPacket.h"
#include "RemoteSQLHeader.h"

#include <QDate>
#include <QDateTime>
#include <QRandomGenerator>
#include <QTest>
#include <QTime>
#include <QtEndian>

using namespace remotesql;

// roundTrip carries a DataTable through a test data column and QFETCH, which work by metatype. The
// macro must stand outside any namespace, hence the qualified name.
Q_DECLARE_METATYPE(remotesql::DataTable)

namespace {
// Cells stand in column order, so a new column needs a value in the first two rows and a higher
// count in the third.
DataTable everyType()
{
    DataTable t;
    t.columns = {{"i", DataType::Integer}, {"f", DataType::Float}, {"d", DataType::Decimal},
                 {"t", DataType::Text}, {"b", DataType::Bytes}, {"o", DataType::Boolean},
                 {"da", DataType::Date}, {"ti", DataType::Time}, {"dt", DataType::DateTime}};
    // The smallest qint64 is written as a subtraction because 9223372036854775808 alone does not
    // fit a long long. The byte string is given its length, or its leading NUL would end it at
    // once.
    t.rows.append(QVariantList{qint64(-9223372036854775807LL - 1), 1.5, QStringLiteral("-12.50"),
                               QStringLiteral("臺北 café"), QByteArray("\0\1\2", 3), true,
                               QDate(1999, 12, 31), QTime(23, 59, 58, 999),
                               QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 6), Qt::UTC)});
    // The empty text and the empty bytes are values, not NULL; roundTrip checks that they do not
    // turn into the NULLs of the row below.
    t.rows.append(QVariantList{qint64(9223372036854775807LL), -0.0, QStringLiteral("0"),
                               QString(""), QByteArray(""), false, QDate(1, 1, 1),
                               QTime(0, 0), QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::UTC)});
    t.rows.append(QVariantList(9)); // all NULL
    return t;
}

// Puts a version 1, uncompressed header before a hand-written body, so that a case reaches the
// CBOR reader. The length 6 is needed because the header's last byte is itself a NUL.
QByteArray rawPacket(const QByteArray &cbor)
{
    return QByteArray("RSQP\x01\x00", 6) + cbor;
}
} // namespace

class tst_DataPacket : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void roundTrip_data();
    void roundTrip();
    void compressesWhenSmaller();
    void rejects_data();
    void rejects();
    void packetProblems();
    void truncationNeverCrashes();
    void largeTableTravelsInPagesThatFit_data();
    void largeTableTravelsInPagesThatFit();
    void rowThatFitsNoPageIsRefused();
};

void tst_DataPacket::roundTrip_data()
{
    QTest::addColumn<DataTable>("table");
    QTest::addColumn<int>("compression");

    QTest::newRow("every type, plain") << everyType() << int(Compression::None);
    QTest::newRow("every type, auto") << everyType() << int(Compression::Auto);
    DataTable empty;
    empty.columns = {{"only", DataType::Text}};
    QTest::newRow("zero rows") << empty << int(Compression::Auto);
    QTest::newRow("no columns") << DataTable() << int(Compression::Auto);
    DataTable many;
    many.columns = {{"n", DataType::Integer}, {"s", DataType::Text}};
    // i % 17 leaves just 17 different texts in 5000 rows, so the body repeats itself and
    // compression pays.
    for (int i = 0; i < 5000; ++i)
        many.rows.append(QVariantList{qint64(i), QStringLiteral("row %1").arg(i % 17)});
    QTest::newRow("5000 rows, compressed") << many << int(Compression::Auto);
}

void tst_DataPacket::roundTrip()
{
    QFETCH(DataTable, table);
    QFETCH(int, compression);

    const QByteArray bytes = encodePacket(table, Compression(compression));
    // The comparison stops before the sixth byte, which differs between plain and compressed
    // packets.
    QVERIFY(bytes.startsWith("RSQP\x01"));
    const Result<DataTable> back = decodePacket(bytes);
    QVERIFY2(back.ok(), qPrintable(back.errorString()));
    QCOMPARE(back->columns, table.columns);
    // A failed QCOMPARE leaves the function, so the loops below index back's rows only when there
    // are as many as in the original.
    QCOMPARE(back->rows.size(), table.rows.size());
    for (qsizetype r = 0; r < table.rows.size(); ++r) {
        for (qsizetype c = 0; c < table.columns.size(); ++c) {
            const QVariant &want = table.rows[r][c];
            const QVariant &got = back->rows[r][c];
            // Checked apart from the value so that a NULL which came back as an empty value, or
            // the reverse, is reported as such.
            QCOMPARE(got.isValid(), want.isValid()); // NULL stays NULL, empty stays empty
            QCOMPARE(got, want);
            QVERIFY(valueFits(got, table.columns[c].type));
        }
    }
}

void tst_DataPacket::compressesWhenSmaller()
{
    DataTable t;
    t.columns = {{"s", DataType::Text}};
    for (int i = 0; i < 1000; ++i)
        t.rows.append(QVariantList{QStringLiteral("the same text again and again")});
    const QByteArray packed = encodePacket(t);
    // Byte 5 is the encoding: 1 for a compressed body, 0 for a plain one. The 1000 texts of 29
    // characters take at least 29,000 bytes plain, and the packed form must stay under a tenth of
    // the plain packet.
    QCOMPARE(packed.at(5), char(1));
    QVERIFY(packed.size() < encodePacket(t, Compression::None).size() / 10);

    DataTable tiny;
    tiny.columns = {{"x", DataType::Integer}};
    QCOMPARE(encodePacket(tiny).at(5), char(0)); // nothing to gain: stays plain
}

void tst_DataPacket::rejects_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("error");

    // Uncompressed, so that the cases below can swap the six header bytes and keep the body, or
    // cut and extend the body itself.
    const QByteArray good = encodePacket(everyType(), Compression::None);
    QTest::newRow("empty") << QByteArray() << "Not a data packet";
    QTest::newRow("wrong magic") << QByteArray("XSQP\x01\x00", 6) + good.mid(6) << "Not a data packet";
    QTest::newRow("future version") << QByteArray("RSQP\x02\x00", 6) + good.mid(6) << "version 2";
    QTest::newRow("unknown encoding") << QByteArray("RSQP\x01\x07", 6) + good.mid(6) << "encoding 7";
    QTest::newRow("truncated body") << good.left(good.size() - 3) << "Malformed";
    // The body is complete here and one byte follows it; the decoder must notice leftovers, not
    // just stop at the end of the map.
    QTest::newRow("trailing data") << good + QByteArray(1, '\0') << "trailing";
    // CBOR by hand: map(2) "columns" [ {"name": "a", "type": 42} ] "rows" []
    QTest::newRow("unknown column type")
            << rawPacket(QByteArray::fromHex("a267636f6c756d6e7381a2646e616d6561616474797065182a64726f777380"))
            << "unknown column type 42";
    // map(2) "columns" [ {"name":"a","type":1} ] "rows" [ ["x"] ]: text in an integer column
    QTest::newRow("value of the wrong type")
            << rawPacket(QByteArray::fromHex("a267636f6c756d6e7381a2646e616d6561616474797065016472" "6f77738181" "6178"))
            << "expected an integer";
    // rows [ [1, 2] ] for one column
    QTest::newRow("row too wide")
            << rawPacket(QByteArray::fromHex("a267636f6c756d6e7381a2646e616d6561616474797065016472" "6f7773818201" "02"))
            << "too many items";
    // rows announced as 65536 entries, in a packet of a few bytes
    QTest::newRow("row count beyond the packet")
            << rawPacket(QByteArray::fromHex("a267636f6c756d6e7381a2646e616d6561616474797065016472" "6f77739a00010000" "810181018101"))
            << "more rows announced";
    // A date column (type 7) holding day 2932897 (10000-01-01) and one before 0001-01-01.
    QTest::newRow("date after 9999")
            << rawPacket(QByteArray::fromHex("a267636f6c756d6e7381a2646e616d6561616474797065076472" "6f77738181" "d8641a002cc0a1"))
            << "date out of range";
    QTest::newRow("date before year 1")
            << rawPacket(QByteArray::fromHex("a267636f6c756d6e7381a2646e616d6561616474797065076472" "6f77738181" "d8643a000af93a"))
            << "date out of range";
    QTest::newRow("row count beyond the limit")
            << rawPacket(QByteArray::fromHex("a267636f6c756d6e7381a2646e616d6561616474797065016472" "6f77739a00500000" "8101"))
            << "too many items";
    // CBOR also allows a map without a count, closed by a break byte; the decoder takes only maps
    // that announce their size.
    QTest::newRow("indefinite-length map") << rawPacket(QByteArray::fromHex("bfff")) << "counted map";
    // A zstd body that claims 1 GiB once decompressed.
    QByteArray bomb("RSQP\x01\x01", 6);
    // A compressed body starts with its decompressed size, four bytes in little-endian order. 1u
    // << 30 is 1,073,741,824.
    char length[4];
    qToLittleEndian<quint32>(1u << 30, length);
    bomb.append(length, 4);
    // This is no zstd data, so the expected message can only come from judging the announced size,
    // not from decompressing.
    bomb.append("whatever");
    QTest::newRow("decompression bomb") << bomb << "too large once decompressed";
    QByteArray mismatch("RSQP\x01\x01", 6);
    // The buffer is used again: the prefix now announces 10 bytes, a size within bounds that the
    // body after it does not bear out.
    qToLittleEndian<quint32>(10, length);
    mismatch.append(length, 4);
    mismatch.append(QByteArray::fromHex("28b52ffd2000"));
    QTest::newRow("length mismatch") << mismatch << "mismatch";
}

void tst_DataPacket::rejects()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);
    const Result<DataTable> r = decodePacket(bytes);
    QVERIFY(!r.ok());
    // The error column holds a fragment, so the wording around it may change without touching the
    // data rows.
    QVERIFY2(r.errorString().contains(error), qPrintable(r.errorString()));
}

void tst_DataPacket::packetProblems()
{
    DataTable ok;
    ok.columns = {{"d", DataType::Date}, {"t", DataType::DateTime}};
    // The outermost dates a packet carries, year 1 and year 9999, with a row of NULLs beside them;
    // packetProblem returns an empty optional when nothing is wrong.
    ok.rows = {{QDate(1, 1, 1), QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59), Qt::UTC)}, {QVariant(), QVariant()}};
    QVERIFY(!packetProblem(ok));
    const Result<DataTable> back = decodePacket(encodePacket(ok));
    QVERIFY2(back.ok(), qPrintable(back.errorString()));
    QCOMPARE(back->rows.at(0).at(0).toDate(), QDate(1, 1, 1));

    DataTable late = ok;
    // Index 1 is reported as "row 2": the message counts rows from 1.
    late.rows[1][0] = QDate(10000, 1, 1);
    const auto problem = packetProblem(late);
    QVERIFY(problem);
    QVERIFY2(problem->contains(QStringLiteral("10000-01-01")) && problem->contains(QStringLiteral("row 2")), qPrintable(*problem));
    // Whatever an encoder does with it, no decoder shows it as something else.
    QVERIFY(!decodePacket(encodePacket(late)).ok());

    DataTable many;
    many.columns = {{"a", DataType::Integer}, {"b", DataType::Integer}};
    // Two cells a row, so MaxCells / 2 + 1 rows go just past the limit. The second cell is NULL
    // and counts like the first; without it there would be only about half as many cells.
    for (int i = 0; i < packet::MaxCells / 2 + 1; ++i)
        many.rows.append({QVariant(qint64(1)), QVariant()});
    QCOMPARE(packetProblem(many), std::optional<QString>(tooLargeText()));
    // Small once compressed, but more values than a decoder holds: refused before decoding.
    const QByteArray packed = encodePacket(many);
    // The packet is small in bytes, which leaves the number of cells as the reason for the refusal
    // below.
    QVERIFY(packed.size() < 204800);
    QVERIFY(!decodePacket(packed).ok());
    // One row fewer gives (MaxCells / 2) * 2 cells, which is within the limit, and both
    // packetProblem and the decoder accept it.
    many.rows.removeLast();
    QVERIFY(!packetProblem(many));
    QVERIFY(decodePacket(encodePacket(many)).ok());
}

void tst_DataPacket::truncationNeverCrashes()
{
    for (Compression c : {Compression::None, Compression::Auto}) {
        const QByteArray good = encodePacket(everyType(), c);
        // n stops short of the full size, so each length tried lacks at least the last byte and
        // must be refused.
        for (qsizetype n = 0; n < good.size(); ++n)
            QVERIFY(!decodePacket(good.left(n)).ok());
        // Every single flipped byte either still decodes or fails cleanly.
        for (qsizetype i = 0; i < good.size(); ++i) {
            // A fresh copy each time keeps the damage to one byte. XOR with 0x5a always changes
            // it: the leading 'R', 0x52, becomes 0x08.
            QByteArray bad = good;
            bad[i] = char(bad[i] ^ 0x5a);
            (void)decodePacket(bad);
        }
    }
}

void tst_DataPacket::largeTableTravelsInPagesThatFit_data()
{
    QTest::addColumn<qsizetype>("rows");
    QTest::addColumn<qsizetype>("textBytes");
    QTest::newRow("empty") << qsizetype(0) << qsizetype(1);
    QTest::newRow("one packet") << qsizetype(10) << qsizetype(10);
    // 70000 rows of two columns are 140,000 values with one letter of text each, so the count
    // forces the split; the next case has 800 values but 1,200,000 letters, so the bytes do.
    QTest::newRow("too many values") << qsizetype(70000) << qsizetype(1);
    QTest::newRow("too many bytes") << qsizetype(400) << qsizetype(3000);
}

void tst_DataPacket::largeTableTravelsInPagesThatFit()
{
    QFETCH(qsizetype, rows);
    QFETCH(qsizetype, textBytes);
    DataTable table;
    table.columns = {{"n", DataType::Integer}, {"t", DataType::Text}};
    for (qsizetype r = 0; r < rows; ++r) {
        // Texts that do not compress: every one its own.
        QString text;
        // The sum modulo 26 picks a letter from a to z. Row 0 starts with 'a' and then 'c' (104730
        // % 26 is 2), while row 1 starts with 'p' (7919 % 26 is 15).
        for (qsizetype i = 0; i < textBytes; ++i)
            text += QChar(u'a' + char16_t((r * 7919 + i * 104729 + (i * i) % 31) % 26));
        table.rows.append(QVariantList{qint64(r), text});
    }
    const Result<QList<QByteArray>> pages = encodeInPages(table);
    QVERIFY2(pages.ok(), qPrintable(pages.errorString()));
    // There is more than one page exactly when a single packet would not do, whether packetProblem
    // objects or the encoded bytes do not fit.
    QCOMPARE(pages->size() > 1, packetProblem(table).has_value() || !packetFits(encodePacket(table)));
    // Runs on across the pages. Column n holds the row number, so a row lost, doubled or out of
    // order breaks the comparison, and the final value proves that the last row arrived.
    qint64 next = 0;
    for (const QByteArray &page : pages.value()) {
        QVERIFY(packetFits(page));
        const Result<DataTable> back = decodePacket(page);
        QVERIFY2(back.ok(), qPrintable(back.errorString()));
        QCOMPARE(back->columns, table.columns);
        for (const QVariantList &row : back->rows)
            QCOMPARE(row.at(0).toLongLong(), next++);
    }
    QCOMPARE(next, qint64(rows));
}

void tst_DataPacket::rowThatFitsNoPageIsRefused()
{
    DataTable table;
    table.columns = {{"b", DataType::Bytes}};
    QByteArray noise(300000, Qt::Uninitialized);
    QRandomGenerator random(42);
    // fillRange counts quint32 values: 300000 / 4 is 75000 with no remainder, so no byte stays
    // uninitialized. The fixed seed gives the same noise on each run, and noise does not compress.
    random.fillRange(reinterpret_cast<quint32 *>(noise.data()), noise.size() / 4);
    // The first row would fit a page by itself, yet the whole call fails; no partial list of pages
    // is handed out.
    table.rows = {{QByteArray("small")}, {noise}};
    const Result<QList<QByteArray>> pages = encodeInPages(table);
    QVERIFY(!pages.ok());
    QCOMPARE(pages.errorString(), tooLargeText());

    // A date no packet carries is named with its row in the whole result.
    DataTable dates;
    dates.columns = {{"d", DataType::Date}};
    dates.rows = {{QDate(2000, 1, 1)}, {QDate(10000, 1, 1)}};
    // 500 is the number of rows before this table in the whole result. The bad date is the table's
    // second row, so it is reported as 500 + 2.
    const Result<QList<QByteArray>> late = encodeInPages(dates, 500);
    QVERIFY(!late.ok());
    QVERIFY2(late.errorString().contains(QLatin1String("row 502")), qPrintable(late.errorString()));
}

// These tests need no application object. The moc file is included below because the Q_OBJECT
// class is declared in this source file and not in a header.
QTEST_APPLESS_MAIN(tst_DataPacket)
#include "tst_datapacket.moc"
