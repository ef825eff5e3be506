// exec's writer of a result that comes in pages, fed pages from memory: the rows of several
// pages give the bytes one packet of the same rows gives (csv, tsv, ndjson, json, a table
// within its buffer), types that differ between pages, a zero-row last page, --max-rows, and a
// table past its buffer (its later values cut to the widths of the rows held).
#include "ResultFormat.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace remotesql;
using namespace remotesql::cli;

// QTest stores data columns in QVariant, so addColumn<Format> and QFETCH need the enum known as a
// metatype. The macro has to stand at global scope, outside the anonymous namespace.
Q_DECLARE_METATYPE(remotesql::cli::Format)

namespace {
// Rows with what a writer must get right: csv quoting (commas, quotes, line breaks), the empty
// string beside NULL, a tab and a backslash for tsv, wide characters, a negative number.
DataTable sample(qsizetype rows)
{
    // The note repeats with a period of five rows, and jsonStreamParsesBack relies on it: it
    // expects NULL where i % 5 is 0 and the text with the line break where it is 2. Reordering the
    // cases means changing that test too.
    DataTable t;
    // The second column's name holds a comma and quotes itself, so the header line has to be
    // quoted as well as the values.
    t.columns = {{QStringLiteral("id"), DataType::Integer},
                 {QStringLiteral("name, \"quoted\""), DataType::Text},
                 {QStringLiteral("price"), DataType::Float},
                 {QStringLiteral("note"), DataType::Text}};
    for (qsizetype i = 0; i < rows; ++i) {
        QVariant note;
        switch (i % 5) {
        case 0: note = QVariant(); break; // NULL
        case 1: note = QStringLiteral(""); break;
        case 2: note = QStringLiteral("a,b \"c\"\r\nd"); break;
        case 3: note = QStringLiteral("tab\there \\ 中文"); break;
        default: note = QStringLiteral("plain"); break;
        }
        // Row 2, for example, is -1, "row 2", 0.5 and the note with the line break. Quarters are
        // exact in binary, so the prices bring no rounding into the text.
        t.rows << QVariantList{qint64(i - 3), QStringLiteral("row %1").arg(i), double(i) / 4, note};
    }
    return t;
}

// The table cut into pages of the given sizes (a size of 0 makes a page with no rows).
QList<DataTable> pages(const DataTable &whole, const QList<int> &sizes)
{
    // The sizes should add up to the table's rows: rows beyond their sum would be left out without
    // a word, since mid() just takes what is asked for.
    QList<DataTable> out;
    qsizetype at = 0;
    for (int n : sizes) {
        out << DataTable{whole.columns, whole.rows.mid(at, n)};
        at += n;
    }
    return out;
}

// The terminal columns at which a table line's column rules ('|') stand.
QList<int> ruleColumns(const QString &line)
{
    // Positions are display widths, not character counts. In "10001 | 中文 | t" the second rule is
    // character 11 but column 13, the same column as in "n     | word | tail". A '|' inside a
    // value would be counted too, so the values compared must hold none.
    QList<int> at;
    for (qsizetype i = line.indexOf(QLatin1Char('|')); i >= 0; i = line.indexOf(QLatin1Char('|'), i + 1))
        at << displayWidth(QStringView(line).left(i));
    return at;
}

QString writeAll(PagedResultWriter &writer, const QList<DataTable> &pages)
{
    // A refused page turns into text, so a comparison in the calling test fails with the writer's
    // own error in its output. finish() is then not called. Otherwise its text is part of the
    // result, since a format may write its ending, or a whole held table, there.
    QString out;
    for (const DataTable &page : pages) {
        const Result<QString> text = writer.page(page);
        if (!text)
            return QStringLiteral("FAILED: ") + text.errorString();
        out += text.value();
    }
    return out + writer.finish();
}
} // namespace

// QTest runs the private slots in the order they are declared, and calls a slot ending in _data
// first to give the rows for the test of the same name. The tests feed a fresh PagedResultWriter
// and compare what comes out with formatTable() on the whole table or with text written out here.
class tst_PagedResult : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void sameBytesAsOnePacket_data();
    void sameBytesAsOnePacket();
    void typesDifferBetweenPages_data();
    void typesDifferBetweenPages();
    void jsonStreamParsesBack();
    void otherColumnsFail();
    void maxRows_data();
    void maxRows();
    void tablePastItsBuffer();
    void tableValuePastItsBuffer_data();
    void tableValuePastItsBuffer();
    void tableExpandedWhenWiderThanTerminal();
};

void tst_PagedResult::sameBytesAsOnePacket_data()
{
    QTest::addColumn<Format>("format");
    QTest::addColumn<bool>("header");
    QTest::addColumn<QList<int>>("sizes");
    const QList<std::pair<const char *, Format>> formats{{"csv", Format::Csv}, {"tsv", Format::Tsv},
                                                         {"ndjson", Format::Ndjson}, {"json", Format::Json},
                                                         {"table", Format::Table}};
    for (const auto &[name, format] : formats) {
        // The sizes of the cases with rows add up to 23, which is four full rounds of sample()'s
        // notes and three rows more.
        QTest::addRow("%s, one page", name) << format << true << QList<int>{23};
        QTest::addRow("%s, three pages and an empty last", name) << format << true << QList<int>{10, 10, 3, 0};
        QTest::addRow("%s, empty first page", name) << format << true << QList<int>{0, 23};
        // The parentheses matter: QList<int>(23, 1) is 23 pages of one row, while braces would
        // make two pages, of 23 rows and of 1.
        QTest::addRow("%s, a row a page, no header", name) << format << false << QList<int>(23, 1);
        QTest::addRow("%s, no rows", name) << format << true << QList<int>{0};
    }
}

void tst_PagedResult::sameBytesAsOnePacket()
{
    QFETCH(Format, format);
    QFETCH(bool, header);
    QFETCH(QList<int>, sizes);
    // The table is made as long as the pages together, so pages() leaves no row out: 23 rows, or
    // none for the "no rows" case.
    qsizetype total = 0;
    for (int n : sizes)
        total += n;
    const DataTable whole = sample(total);
    FormatOptions options;
    options.format = format;
    options.header = header;
    PagedResultWriter writer(options);
    const QString paged = writeAll(writer, pages(whole, sizes));
    // formatTable() is the reference, so this test checks that paging changes nothing, not that
    // the format itself is right.
    QCOMPARE(paged, formatTable(whole, options));
    QCOMPARE(writer.rows(), total);
    // The writer was given no row limit, so it can neither be full nor have cut anything.
    QVERIFY(!writer.full());
    QVERIFY(!writer.cut());
}

void tst_PagedResult::typesDifferBetweenPages_data()
{
    QTest::addColumn<Format>("format");
    QTest::addColumn<QString>("expected");
    // Page 1 has only NULLs in "n" (so it is text there), page 2 integers; "v" is a float in
    // page 1 and text in page 2.
    QTest::newRow("csv") << Format::Csv << QStringLiteral("k,n,v\r\n1,,0.5\r\n2,42,\"x,y\"\r\n3,-7,\r\n");
    QTest::newRow("tsv") << Format::Tsv << QStringLiteral("k\tn\tv\n1\t\\N\t0.5\n2\t42\tx,y\n3\t-7\t\\N\n");
    QTest::newRow("ndjson") << Format::Ndjson << QStringLiteral("[1,null,0.5]\n[2,42,\"x,y\"]\n[3,-7,null]\n");
    // The columns stand ahead of the rows in the JSON text, so their types are those of page 1:
    // "n" stays "text" though page 2 sends integers for it.
    QTest::newRow("json") << Format::Json
                          << QStringLiteral("{\"columns\":[{\"name\":\"k\",\"type\":\"integer\"},{\"name\":\"n\",\"type\":"
                                            "\"text\"},{\"name\":\"v\",\"type\":\"float\"}],\"rows\":[[1,null,0.5],"
                                            "[2,42,\"x,y\"],[3,-7,null]]}\n");
    // For the table the test compares just the number of lines with this text, six here, and
    // checks alignment and the closing count separately.
    QTest::newRow("table") << Format::Table
                           << QStringLiteral(" k | n      | v\n"
                                             "---+--------+----\n"
                                             " 1 | (null) | 0.5\n"
                                             " 2 |     42 | x,y\n"
                                             " 3 |     -7 | (null)\n"
                                             "(3 rows)\n");
}

void tst_PagedResult::typesDifferBetweenPages()
{
    QFETCH(Format, format);
    QFETCH(QString, expected);
    DataTable first{{{QStringLiteral("k"), DataType::Integer}, {QStringLiteral("n"), DataType::Text},
                     {QStringLiteral("v"), DataType::Float}},
                    {{qint64(1), QVariant(), 0.5}}};
    DataTable second{{{QStringLiteral("k"), DataType::Integer}, {QStringLiteral("n"), DataType::Integer},
                      {QStringLiteral("v"), DataType::Text}},
                     {{qint64(2), qint64(42), QStringLiteral("x,y")}, {qint64(3), qint64(-7), QVariant()}}};
    FormatOptions options;
    options.format = format;
    PagedResultWriter writer(options);
    // The third page has no rows but carries page 2's column types, as an empty last page would.
    const QString out = writeAll(writer, {first, second, DataTable{second.columns, {}}});
    if (format == Format::Table) {
        // Widths as the rows held need them; a column right-aligned where its page types it as
        // a number.
        QCOMPARE(out.count(QLatin1Char('\n')), expected.count(QLatin1Char('\n')));
        // "(null)" makes the column six wide, so 42 gets four spaces of padding after the one that
        // follows the rule: five in all. Aligned left it would follow the rule directly.
        QVERIFY2(out.contains(QStringLiteral("     42 |")), qPrintable(out));
        QVERIFY2(out.endsWith(QStringLiteral("(3 rows)\n")), qPrintable(out));
        return;
    }
    QCOMPARE(out, expected);
}

void tst_PagedResult::jsonStreamParsesBack()
{
    const DataTable whole = sample(1000);
    FormatOptions options;
    options.format = Format::Json;
    PagedResultWriter writer(options);
    QList<int> sizes;
    // Seven pages of 140 rows make 980; the 20 added below complete the 1000, and an empty page
    // ends the result.
    for (int i = 0; i < 7; ++i)
        sizes << 140;
    sizes << 20 << 0;
    const QString out = writeAll(writer, pages(whole, sizes));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(out.toUtf8(), &error);
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
    const QJsonArray rows = document.object().value(QStringLiteral("rows")).toArray();
    QCOMPARE(rows.size(), 1000);
    QCOMPARE(document.object().value(QStringLiteral("columns")).toArray().size(), 4);
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const QJsonArray row = rows.at(i).toArray();
        QCOMPARE(row.at(0).toInteger(), i - 3);
        QCOMPARE(row.at(1).toString(), QStringLiteral("row %1").arg(i));
        // Rows with i % 5 == 1 hold an empty string, so this also fails if the writer turns empty
        // strings into null.
        QCOMPARE(row.at(3).isNull(), i % 5 == 0);
        if (i % 5 == 2)
            QCOMPARE(row.at(3).toString(), QStringLiteral("a,b \"c\"\r\nd"));
    }

    // The ndjson lines of the same pages: one array a line, each parsing alone.
    options.format = Format::Ndjson;
    PagedResultWriter lines(options);
    // Splitting at line feeds is sound because JSON escapes a line break inside a string; a raw
    // one in a note would give more than 1000 lines.
    const QStringList ndjson = writeAll(lines, pages(whole, sizes)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(ndjson.size(), 1000);
    // 97 shares no factor with 5, so the eleven rows sampled (0, 97, 194 and so on to 970) meet
    // all five kinds of note.
    for (qsizetype i = 0; i < ndjson.size(); i += 97) {
        const QJsonDocument row = QJsonDocument::fromJson(ndjson.at(i).toUtf8(), &error);
        QVERIFY2(row.isArray(), qPrintable(ndjson.at(i)));
        QCOMPARE(row.array(), rows.at(i).toArray());
    }
}

void tst_PagedResult::otherColumnsFail()
{
    const DataTable whole = sample(4);
    FormatOptions options;
    options.format = Format::Csv;
    PagedResultWriter writer(options);
    // The first page accepted sets the column names that later pages must have. Types may differ,
    // as typesDifferBetweenPages shows.
    QVERIFY(writer.page(whole));
    DataTable renamed = whole;
    renamed.columns[2].name = QStringLiteral("cost");
    const Result<QString> r = writer.page(renamed);
    QVERIFY(!r);
    QVERIFY2(r.errorString().contains(QStringLiteral("other columns")), qPrintable(r.errorString()));
    DataTable narrower{whole.columns.mid(0, 3), {}};
    // Leaving out the last column is refused too, even though the names that remain agree and the
    // page has no rows.
    QVERIFY(!writer.page(narrower));
    // The renamed page held four rows, so a count of 8 would mean that a refused page had been
    // taken in.
    QCOMPARE(writer.rows(), 4);
}

void tst_PagedResult::maxRows_data()
{
    QTest::addColumn<Format>("format");
    QTest::addColumn<qint64>("maxRows");
    QTest::addColumn<bool>("full");
    for (const Format format : {Format::Csv, Format::Json, Format::Table}) {
        const char *name = format == Format::Csv ? "csv" : format == Format::Json ? "json" : "table";
        QTest::addRow("%s, 0", name) << format << qint64(0) << true;
        QTest::addRow("%s, 1", name) << format << qint64(1) << true;
        QTest::addRow("%s, a page's worth", name) << format << qint64(10) << true;
        QTest::addRow("%s, within a page", name) << format << qint64(15) << true;
        // A limit equal to the 25 rows still makes the writer full, although nothing is lost; with
        // 100 it is not reached.
        QTest::addRow("%s, all", name) << format << qint64(25) << true;
        QTest::addRow("%s, more than all", name) << format << qint64(100) << false;
    }
}

void tst_PagedResult::maxRows()
{
    QFETCH(Format, format);
    QFETCH(qint64, maxRows);
    QFETCH(bool, full);
    const DataTable whole = sample(25);
    const QList<DataTable> all = pages(whole, {10, 10, 5});
    FormatOptions options;
    options.format = format;
    PagedResultWriter writer(options, maxRows);
    QString out;
    qsizetype fed = 0;
    // Pages go in until the writer wants no more, as exec cancels the call then.
    for (const DataTable &page : all) {
        const Result<QString> text = writer.page(page);
        QVERIFY(text);
        out += text.value();
        ++fed;
        if (writer.full())
            break;
    }
    out += writer.finish();
    const qint64 written = std::min<qint64>(maxRows, 25);
    QCOMPARE(writer.rows(), written);
    QCOMPARE(writer.full(), full);
    // cut() tells that rows of a page fed in were left out, so it depends on where the limit
    // falls. With 15, half of page 2 is dropped; with 10, page 1 fits whole and the writer sees
    // nothing more; with 0, all of page 1 is dropped.
    QCOMPARE(writer.cut(), maxRows < 25 && (maxRows == 0 || maxRows % 10 != 0));
    // The limit in pages of ten, rounded up: 1 and 10 take one page, 15 takes two. A limit of 0
    // still takes one, because the loop feeds a page before it asks full().
    QCOMPARE(fed, maxRows >= 25 ? 3 : std::max<qsizetype>(1, qsizetype((maxRows + 9) / 10)));
    // Exactly the first rows, as one packet of them would be written.
    DataTable first = whole;
    first.rows = whole.rows.mid(0, qsizetype(written));
    QCOMPARE(out, formatTable(first, options));
}

void tst_PagedResult::tablePastItsBuffer()
{
    const qsizetype total = PagedResultWriter::TableBufferRows + 2500;
    DataTable whole;
    whole.columns = {{QStringLiteral("n"), DataType::Integer}, {QStringLiteral("word"), DataType::Text}};
    for (qsizetype i = 0; i < total; ++i)
        whole.rows << QVariantList{qint64(i), QStringLiteral("w%1").arg(i % 10)};
    // A value wider than anything before it, after the rows held back were printed.
    const qsizetype wide = PagedResultWriter::TableBufferRows + 2200;
    // This row comes in the last, short page, after the column widths were settled by the rows
    // held back, so it can no longer widen its column.
    whole.rows[wide][1] = QStringLiteral("a much wider word");
    FormatOptions options;
    PagedResultWriter writer(options);
    QString out;
    qsizetype at = 0;
    qsizetype firstOut = -1;
    while (at < total) {
        const qsizetype n = std::min<qsizetype>(3000, total - at);
        const Result<QString> text = writer.page(DataTable{whole.columns, whole.rows.mid(at, n)});
        QVERIFY(text);
        at += n;
        if (firstOut < 0 && !text->isEmpty())
            firstOut = at;
        // An empty text is right just while the writer holds rows back; later it would mean lost
        // rows.
        QVERIFY2(!text->isEmpty() || writer.holding(), "a page was dropped");
        out += text.value();
    }
    // Held back until past the buffer, then written as the pages come.
    QCOMPARE(firstOut, 12000);
    QVERIFY(!writer.holding());
    out += writer.finish();
    const QStringList lines = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The three lines beyond the rows are the header, the rule under it and the row count.
    QCOMPARE(lines.size(), total + 3);
    QCOMPARE(lines.at(0), QStringLiteral("n     | word"));
    QCOMPARE(lines.at(1), QStringLiteral("------+-----"));
    QCOMPARE(lines.at(2), QStringLiteral("    0 | w0"));
    QCOMPARE(lines.last(), QStringLiteral("(%1 rows)").arg(total));
    // Every row in order and in the header's widths; the wide value is cut to its column.
    for (qsizetype i = 0; i < total; ++i)
        QVERIFY2(lines.at(i + 2).startsWith(QStringLiteral("%1 | ").arg(i, 5)), qPrintable(lines.at(i + 2)));
    QCOMPARE(lines.at(wide + 2), QStringLiteral("%1 | a m…").arg(wide, 5));
    QCOMPARE(lines.at(wide + 1), QStringLiteral("%1 | w%2").arg(wide - 1, 5).arg((wide - 1) % 10));
}

void tst_PagedResult::tableValuePastItsBuffer_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("line"); // the row's line: its columns 5, 4 and 4 wide

    QTest::newRow("fits exactly") << 1 << QVariant(QStringLiteral("abcd")) << QStringLiteral("10001 | abcd | t");
    // The mark takes one of the four columns, so three letters of the five are left.
    QTest::newRow("one too wide") << 1 << QVariant(QStringLiteral("abcde")) << QStringLiteral("10001 | abc… | t");
    QTest::newRow("far too wide") << 1 << QVariant(QStringLiteral("a much wider word")) << QStringLiteral("10001 | a m… | t");
    QTest::newRow("wide characters that fit") << 1 << QVariant(QStringLiteral("中文")) << QStringLiteral("10001 | 中文 | t");
    // 中 and 文 take four columns: with the mark, 文 would straddle the edge.
    QTest::newRow("a wide character at the edge") << 1 << QVariant(QStringLiteral("中文字")) << QStringLiteral("10001 | 中…  | t");
    // Five letters of one column each, in ten characters: the cut counts columns and keeps three
    // letters with their accents. Counting characters would cut after the second letter.
    QTest::newRow("combining marks stay with their letter")
            << 1 << QVariant(QStringLiteral("e\u0301e\u0301e\u0301e\u0301e\u0301"))
            << QStringLiteral("10001 | e\u0301e\u0301e\u0301… | t");
    QTest::newRow("a line break shown as its mark") << 1 << QVariant(QStringLiteral("ab\ncd")) << QStringLiteral("10001 | ab↵… | t");
    // The test sets NULL's text to "(nothing)", nine wide, which is cut like any other value.
    QTest::newRow("NULL's text") << 1 << QVariant() << QStringLiteral("10001 | (no… | t");
    QTest::newRow("a number, still on the right") << 0 << QVariant(qint64(1234567)) << QStringLiteral("1234… | w    | t");
    QTest::newRow("the last column") << 2 << QVariant(QStringLiteral("tails")) << QStringLiteral("10001 | w    | tai…");
}

void tst_PagedResult::tableValuePastItsBuffer()
{
    QFETCH(int, column);
    QFETCH(QVariant, value);
    QFETCH(QString, line);
    DataTable first;
    first.columns = {{QStringLiteral("n"), DataType::Integer}, {QStringLiteral("word"), DataType::Text},
                     {QStringLiteral("tail"), DataType::Text}};
    // The <= gives one row more than the buffer holds, so this single page makes the writer settle
    // its widths and print.
    for (qsizetype i = 0; i <= PagedResultWriter::TableBufferRows; ++i)
        first.rows << QVariantList{qint64(i), QStringLiteral("w"), QStringLiteral("t")};
    DataTable later{first.columns, {{qint64(first.rows.size()), QStringLiteral("w"), QStringLiteral("t")}}};
    later.rows[0][column] = value;
    FormatOptions options;
    // No held row has a NULL, so this long text does not widen a column beforehand.
    options.null = QStringLiteral("(nothing)");
    PagedResultWriter writer(options);
    const Result<QString> held = writer.page(first);
    QVERIFY(held);
    QVERIFY(held->startsWith(QStringLiteral("n     | word | tail\n------+------+-----\n")));
    QVERIFY(!writer.holding());
    const Result<QString> text = writer.page(later);
    QVERIFY(text);
    // finish() is not called, so the text is the one row's line without the count after it.
    QCOMPARE(text.value(), line + QLatin1Char('\n'));
    // Its column rules stand where the header's do.
    QCOMPARE(ruleColumns(text.value()), ruleColumns(held->section(QLatin1Char('\n'), 0, 0)));
}

void tst_PagedResult::tableExpandedWhenWiderThanTerminal()
{
    DataTable whole{{{QStringLiteral("id"), DataType::Integer}, {QStringLiteral("text"), DataType::Text}},
                    {{qint64(1), QString(60, QLatin1Char('x'))}, {qint64(2), QStringLiteral("short")}}};
    FormatOptions options;
    // The empty second argument means no row limit; the third is the terminal's width. Side by
    // side the table needs 65 columns (2 for id, 3 for the rule and its spaces, 60 for the text),
    // too many for 40 but well within 200.
    PagedResultWriter narrow(options, {}, 40);
    const QString out = writeAll(narrow, pages(whole, {1, 1}));
    FormatOptions expanded = options;
    expanded.expanded = true;
    QCOMPARE(out, formatTable(whole, expanded));
    PagedResultWriter wide(options, {}, 200);
    QCOMPARE(writeAll(wide, pages(whole, {1, 1})), formatTable(whole, options));
}

// The writer needs no GUI, so the main made here starts a QCoreApplication. The class is declared
// in a .cpp file, which is why its moc output is included after it.
QTEST_GUILESS_MAIN(tst_PagedResult)
#include "tst_pagedresult.moc"
