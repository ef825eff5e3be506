// The client data set taking a result page by page: rows inserted for a view (checked by Qt's
// model tester), types settled across pages, pages of other columns refused, and the window.
#include "ClientDataSet.h"
#include "ReadableText.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

using namespace remotesql;

// QTest::addColumn and QFETCH carry a test row's values in QVariant, so the two types used in the
// data tables are declared to the meta-type system.
Q_DECLARE_METATYPE(remotesql::DataType)
Q_DECLARE_METATYPE(remotesql::DataColumn)

namespace {
// Ids run from `from` to from + rows - 1: page(100, 250) holds 100 to 349. Pages that follow on
// from 0 therefore have each id equal to its row number in the data set. With rows = 0 the two
// columns are still there, which is what an empty last page looks like.
DataTable page(qsizetype from, qsizetype rows)
{
    DataTable t;
    t.columns = {{QStringLiteral("id"), DataType::Integer}, {QStringLiteral("name"), DataType::Text}};
    for (qsizetype i = from; i < from + rows; ++i)
        t.rows << QVariantList{qint64(i), QStringLiteral("name %1").arg(i)};
    return t;
}
} // namespace

class tst_ClientDataSet : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void pagesAreInsertedRows();
    void typesAcrossPages_data();
    void typesAcrossPages();
    void otherColumnsAreRefused_data();
    void otherColumnsAreRefused();
    void windowStopsAppending();
    void badPacketIsRefused();
};

void tst_ClientDataSet::pagesAreInsertedRows()
{
    TClientDataSet data;
    // Attached before the first append, because the tester follows the model's signals from here
    // on and fails the test when they and the row count disagree.
    QAbstractItemModelTester tester(&data, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy inserted(&data, &QAbstractItemModel::rowsInserted);
    QSignalSpy reset(&data, &QAbstractItemModel::modelReset);

    // The first page loads; the next ones are inserted after it.
    QVERIFY(data.AppendFromBytes(encodePacket(page(0, 100))).ok());
    // The first page brings the columns along with the rows, so views get a reset and no
    // insertion.
    QCOMPARE(reset.size(), 1);
    QCOMPARE(inserted.size(), 0);
    QVERIFY(data.AppendFromBytes(encodePacket(page(100, 250))).ok());
    QVERIFY(data.AppendFromBytes(encodePacket(page(350, 0))).ok()); // an empty last page
    QVERIFY(data.AppendFromBytes(encodePacket(page(350, 1))).ok());
    // Three pages followed the first but two insertions are reported: the empty page must stay
    // silent, since a range of inserted rows holds at least one.
    QCOMPARE(inserted.size(), 2);
    // rowsInserted carries parent, first and last, with last inclusive: 250 rows after row 99 are
    // 100 to 349, and the single row is 350 to 350.
    QCOMPARE(inserted.at(0).at(1).toInt(), 100);
    QCOMPARE(inserted.at(0).at(2).toInt(), 349);
    QCOMPARE(inserted.at(1).at(1).toInt(), 350);
    QCOMPARE(inserted.at(1).at(2).toInt(), 350);
    QCOMPARE(data.rowCount(), 351);
    // Steps of 7 end on 350 (50 * 7), so the one-row page is looked at too. As id equals row
    // number, a page put in the wrong place or taken twice would show.
    for (int r = 0; r < data.rowCount(); r += 7) {
        QCOMPARE(data.data(data.index(r, 0), Qt::EditRole), QVariant(qint64(r)));
        QCOMPARE(data.data(data.index(r, 1)).toString(), QStringLiteral("name %1").arg(r));
    }
    // The size held after several appends must equal an estimate made afresh over the whole table;
    // a count that drifted would make the window stop too early or too late.
    QCOMPARE(data.heldBytes(), TClientDataSet::estimatedBytes(data.table()));

    // Closed, the next result starts over.
    data.Close();
    QCOMPARE(data.heldBytes(), 0);
    // Ids start at 7 while row numbers start at 0 again, so rows left over from before Close()
    // would be noticed.
    QVERIFY(data.AppendFromBytes(encodePacket(page(7, 3))).ok());
    QCOMPARE(data.rowCount(), 3);
    QCOMPARE(data.data(data.index(0, 0), Qt::EditRole), QVariant(qint64(7)));
}

// The rule these rows spell out: a side with nothing but NULLs gives way to the other's type,
// equal types stay, and different types with values on both sides meet as Text.
void tst_ClientDataSet::typesAcrossPages_data()
{
    QTest::addColumn<DataType>("heldType");
    QTest::addColumn<QVariantList>("held");
    QTest::addColumn<DataType>("pageType");
    QTest::addColumn<QVariantList>("given");
    QTest::addColumn<DataType>("expectedType");
    // What the grid shows for every row afterwards.
    QTest::addColumn<QStringList>("shown");

    QTest::newRow("only NULLs held take the page's type")
            << DataType::Text << QVariantList{QVariant(), QVariant()} << DataType::Integer
            << QVariantList{qint64(5), QVariant()} << DataType::Integer
            << QStringList{"(NULL)", "(NULL)", "5", "(NULL)"};
    QTest::newRow("a page of NULLs keeps the held type")
            << DataType::Integer << QVariantList{qint64(1)} << DataType::Text << QVariantList{QVariant(), QVariant()}
            << DataType::Integer << QStringList{"1", "(NULL)", "(NULL)"};
    QTest::newRow("numbers beside texts become text as shown")
            << DataType::Integer << QVariantList{qint64(12), QVariant()} << DataType::Text
            << QVariantList{QStringLiteral("abc")} << DataType::Text << QStringList{"12", "(NULL)", "abc"};
    QTest::newRow("texts beside floats: the floats become text")
            << DataType::Text << QVariantList{QStringLiteral("x")} << DataType::Float << QVariantList{2.5}
            << DataType::Text << QStringList{"x", "2.5"};
    // Integer is not widened to Float: both values become text, so the 3 still reads as it did
    // before the second page came.
    QTest::newRow("integer then float") << DataType::Integer << QVariantList{qint64(3)} << DataType::Float
                                        << QVariantList{0.25} << DataType::Text << QStringList{"3", "0.25"};
    QTest::newRow("same type") << DataType::Float << QVariantList{1.5} << DataType::Float << QVariantList{2.0}
                               << DataType::Float << QStringList{"1.5", "2"};
}

void tst_ClientDataSet::typesAcrossPages()
{
    QFETCH(DataType, heldType);
    QFETCH(QVariantList, held);
    QFETCH(DataType, pageType);
    QFETCH(QVariantList, given);
    QFETCH(DataType, expectedType);
    QFETCH(QStringList, shown);
    // v is the column under test. k is Integer on both pages, so the test can also check that a
    // type change in v leaves its neighbour alone.
    const auto make = [](DataType type, const QVariantList &values) {
        DataTable t;
        t.columns = {{QStringLiteral("k"), DataType::Integer}, {QStringLiteral("v"), type}};
        for (const QVariant &v : values)
            t.rows << QVariantList{qint64(t.rows.size()), v};
        return t;
    };
    TClientDataSet data;
    QAbstractItemModelTester tester(&data, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QVERIFY(data.AppendTable(make(heldType, held)).ok());
    // Created after the held rows are loaded, so it records what the second page causes. A held
    // Text column turning Integer must signal even if its values are NULL; floats joining a Text
    // column must not, as the held rows stay as they were.
    QSignalSpy changed(&data, &QAbstractItemModel::dataChanged);
    QVERIFY(data.AppendFromBytes(encodePacket(make(pageType, given))).ok());
    QCOMPARE(dataTypeName(data.table().columns[1].type), dataTypeName(expectedType));
    QCOMPARE(data.table().columns[0].type, DataType::Integer);
    QStringList texts;
    for (int r = 0; r < data.rowCount(); ++r)
        texts << data.data(data.index(r, 1)).toString();
    QCOMPARE(texts, shown);
    // Every value holds its column's type (NULL stays NULL), so the rows save as a packet.
    for (const QVariantList &row : data.table().rows)
        QVERIFY(valueFits(row[1], expectedType));
    QVERIFY(decodePacket(encodePacket(data.table())).ok());
    // A view hears about the held rows whose column changed its type.
    QCOMPARE(changed.isEmpty(), heldType == pageType || expectedType == heldType);
}

void tst_ClientDataSet::otherColumnsAreRefused_data()
{
    QTest::addColumn<QList<DataColumn>>("columns");
    QTest::newRow("fewer") << QList<DataColumn>{{QStringLiteral("id"), DataType::Integer}};
    QTest::newRow("more") << QList<DataColumn>{{QStringLiteral("id"), DataType::Integer},
                                               {QStringLiteral("name"), DataType::Text},
                                               {QStringLiteral("extra"), DataType::Text}};
    QTest::newRow("renamed") << QList<DataColumn>{{QStringLiteral("id"), DataType::Integer},
                                                  {QStringLiteral("title"), DataType::Text}};
}

void tst_ClientDataSet::otherColumnsAreRefused()
{
    QFETCH(QList<DataColumn>, columns);
    TClientDataSet data;
    QVERIFY(data.AppendTable(page(0, 10)).ok());
    DataTable other{columns, {}};
    QVariantList row;
    for (qsizetype i = 0; i < columns.size(); ++i)
        row << QVariant(qint64(i));
    // The types from the data table give way to Integer, matching the integer row built above. The
    // packet is then sound in itself, and the refusal comes from the number or names of the
    // columns. A differing type is no ground for it, as typesAcrossPages shows.
    for (qsizetype i = 0; i < columns.size(); ++i)
        other.columns[i].type = DataType::Integer;
    other.rows << row;
    QSignalSpy inserted(&data, &QAbstractItemModel::rowsInserted);
    const Status s = data.AppendFromBytes(encodePacket(other));
    QVERIFY(!s);
    QVERIFY2(s.errorString().contains(QStringLiteral("other columns")), qPrintable(s.errorString()));
    // The message lists the columns already held, so the user can see what the page was measured
    // against.
    QVERIFY2(s.errorString().contains(QStringLiteral("(id, name)")), qPrintable(s.errorString()));
    QCOMPARE(data.rowCount(), 10);
    QVERIFY(inserted.isEmpty());
}

void tst_ClientDataSet::windowStopsAppending()
{
    TClientDataSet data;
    const DataTable one = page(0, 1000);
    // One page's estimate is the unit for the window below. Later pages can weigh a little more
    // (their names have more digits), which the spare half page absorbs.
    const qint64 pageBytes = TClientDataSet::estimatedBytes(one);
    // A lower bound: with two values in each of 1000 rows, the estimate must exceed the 2000
    // QVariants alone, because the texts count too.
    QVERIFY(pageBytes > 1000 * qint64(2 * sizeof(QVariant)));
    // Room for three pages and a half.
    data.setMaxBytes(pageBytes * 7 / 2);
    for (int i = 0; i < 3; ++i)
        QVERIFY(data.AppendTable(page(i * 1000, 1000)).ok());
    QSignalSpy inserted(&data, &QAbstractItemModel::rowsInserted);
    // Four pages do not go into a window of three and a half. The page is refused as a whole
    // rather than cut to fit.
    const Status s = data.AppendFromBytes(encodePacket(page(3000, 1000)));
    QVERIFY(!s);
    QVERIFY2(s.errorString().startsWith(QStringLiteral("The result is larger than the window of ")), qPrintable(s.errorString()));
    QVERIFY2(s.errorString().contains(QStringLiteral("3000 rows taken")), qPrintable(s.errorString()));
    QVERIFY2(s.errorString().contains(QStringLiteral("--max-result-mb")), qPrintable(s.errorString()));
    // Read in the user's language as the channel's texts are.
    installTranslation(QLocale(QStringLiteral("zh_TW")));
    QVERIFY2(readableText(s.errorString()).startsWith(QStringLiteral("查詢結果超過 ")), qPrintable(readableText(s.errorString())));
    QVERIFY(readableText(s.errorString()).contains(QStringLiteral("已取得 3000 筆資料")));
    // Back to English, since the installed translation outlives this check. The Status kept its
    // English text throughout; readableText() translates at the moment of reading.
    installTranslation(QLocale(QStringLiteral("en_US")));
    QCOMPARE(readableText(s.errorString()), s.errorString());
    // The rows before it stay; nothing of the page was taken; an empty page still is.
    QCOMPARE(data.rowCount(), 3000);
    QVERIFY(inserted.isEmpty());
    QVERIFY(data.AppendFromBytes(encodePacket(page(3000, 0))).ok());
    // A smaller page still fits.
    QVERIFY(data.AppendTable(page(3000, 400)).ok());
    // 3 pages and 0.4 of one stay within 3.5, so an earlier refusal does not close the data set to
    // later pages.
    QCOMPARE(data.rowCount(), 3400);
    QVERIFY(data.heldBytes() <= data.maxBytes());

    // The default is the channel's documented window.
    QCOMPARE(TClientDataSet().maxBytes(), DefaultResultWindowBytes);
}

void tst_ClientDataSet::badPacketIsRefused()
{
    TClientDataSet data;
    QVERIFY(data.AppendTable(page(0, 5)).ok());
    // Uncompressed, so the three bytes cut off are missing from the table's own data and noticing
    // it is not left to a decompressor.
    QByteArray bytes = encodePacket(page(5, 5), Compression::None);
    bytes.chop(3);
    QVERIFY(!data.AppendFromBytes(bytes));
    // Still the first five: rows that lie whole before the cut must not be taken either.
    QCOMPARE(data.rowCount(), 5);
}

QTEST_GUILESS_MAIN(tst_ClientDataSet)
#include "tst_clientdataset.moc"
