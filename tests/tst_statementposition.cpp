// The caret under a statement for a database error's position: lines and line ends of every
// kind, tabs, wide characters, control characters, an offset in the middle of a character or
// past the end, and a long line cut around the place; and the place found from SQLite's own
// text when it names one token that stands once in the statement.
#include "StatementPosition.h"

#include <QTest>

using namespace remotesql::cli;

// Each slot runs once for each row of the _data slot of the same name. One pair checks the text
// drawn under a statement for a known byte offset, the other checks how that offset is found from
// the words of an error.
class tst_StatementPosition : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void positionLines_data();
    void positionLines();
    void errorOffsetFromText_data();
    void errorOffsetFromText();
};

void tst_StatementPosition::positionLines_data()
{
    QTest::addColumn<QString>("statement");
    QTest::addColumn<qint64>("offset"); // bytes of UTF-8, as SQLite counts
    QTest::addColumn<QString>("lines");

    const auto spaces = [](int n) { return QString(n, QLatin1Char(' ')); };
    QTest::newRow("one line") << QStringLiteral("select * fro x") << qint64(9) << "LINE 1: select * fro x\n" + spaces(17) + "^\n";
    // Offset 0 is a real place, not a sign that there is none: the caret follows the 8 columns of
    // the prefix alone.
    QTest::newRow("the first character") << QStringLiteral("x") << qint64(0) << "LINE 1: x\n" + spaces(8) + "^\n";
    // The offset counts from the start of the statement, the caret from the start of its line: 9 +
    // 7 bytes of earlier lines leave 22 - 16 = 6, and 8 + 6 = 14.
    QTest::newRow("third line") << QStringLiteral("select *\nfrom t\nwhere nmae = 1") << qint64(22)
                                << "LINE 3: where nmae = 1\n" + spaces(14) + "^\n";
    QTest::newRow("CR LF is one line end") << QStringLiteral("select 1\r\nfrm t") << qint64(10) << "LINE 2: frm t\n" + spaces(8) + "^\n";
    QTest::newRow("a lone CR ends a line") << QStringLiteral("select 1\rfrm t") << qint64(9) << "LINE 2: frm t\n" + spaces(8) + "^\n";
    // An offset equal to the length is still accepted, because an error at the end of input points
    // there; one byte more gives no text, as in "past the end".
    QTest::newRow("at the end") << QStringLiteral("select (1") << qint64(9) << "LINE 1: select (1\n" + spaces(17) + "^\n";
    QTest::newRow("on the line break: after the line") << QStringLiteral("select (1\nx") << qint64(9) << "LINE 1: select (1\n" + spaces(17) + "^\n";
    QTest::newRow("after a last line break") << QStringLiteral("select 1;\n") << qint64(10) << "LINE 2: \n" + spaces(8) + "^\n";
    // The tab stands in column 6 and is written out as two spaces, so "foo" starts in column 8 and
    // the caret follows 8 + 8 spaces, although the byte offset is 7.
    QTest::newRow("a tab to the next stop") << QStringLiteral("select\tfoo") << qint64(7) << "LINE 1: select  foo\n" + spaces(16) + "^\n";
    QTest::newRow("wide characters before the place")
            << QStringLiteral("select '中文' x") << qint64(16) << QStringLiteral("LINE 1: select '中文' x\n") + spaces(22) + "^\n";
    // The second wide character starts at byte 7 + 3 = 10 but in column 7 + 2 = 9, which gives 8 +
    // 9 = 17.
    QTest::newRow("under a wide character") << QStringLiteral("select 中文") << qint64(10)
                                            << QStringLiteral("LINE 1: select 中文\n") + spaces(17) + "^\n";
    // Byte 8 is the second of the three bytes of the character that starts at byte 7, so the caret
    // goes back to column 7: 8 + 7 = 15.
    QTest::newRow("inside a character: under it") << QStringLiteral("select 中") << qint64(8)
                                                  << QStringLiteral("LINE 1: select 中\n") + spaces(15) + "^\n";
    // The control character is one byte but is shown as four visible characters, so the place at
    // byte 8 moves to column 6 + 4 + 1 = 11.
    QTest::newRow("a control character") << QStringLiteral("select\x01 1") << qint64(8) << "LINE 1: select\\x01 1\n" + spaces(19) + "^\n";
    QTest::newRow("past the end") << QStringLiteral("select 1") << qint64(9) << QString();
    QTest::newRow("negative") << QStringLiteral("select 1") << qint64(-1) << QString();
    QTest::newRow("empty statement") << QStringLiteral("") << qint64(0) << "LINE 1: \n" + spaces(8) + "^\n";

    // Long lines: 60 columns shown, 10 of them after the caret when the line goes on.
    const QString items = QStringLiteral("x, ").repeated(40);
    // The line has 133 columns and ends soon after the place, so its last 60 are shown: 18 * 3 +
    // 6. The dots are not counted in the 60, and they push the caret to 8 + 3 + 54 = 65.
    QTest::newRow("long line, cut before")
            << "select " + items + "nosuch" << qint64(127)
            << "LINE 1: ..." + QStringLiteral("x, ").repeated(18) + "nosuch\n" + spaces(65) + "^\n";
    // The window runs from column 78 to 137: 49 columns before the caret, the caret's own and 10
    // after it. It starts on the space after a comma, hence the space behind the first dots, and
    // the caret follows 8 + 3 + 49 = 60 columns.
    QTest::newRow("long line, cut on both sides")
            << "select " + items + "nosuch" + QStringLiteral(", y").repeated(30) << qint64(127)
            << "LINE 1: ... " + QStringLiteral("x, ").repeated(16) + "nosuch, y, ...\n" + spaces(60) + "^\n";
    // With the place at the start nothing is cut before it, and the 60 columns are the 7 of
    // "nosuch " and 53 of the items.
    QTest::newRow("long line, cut after") << "nosuch " + items << qint64(0) << "LINE 1: nosuch " + items.left(53) + "...\n" + spaces(8) + "^\n";
    // The cut falls inside a wide character: it is left out whole.
    QTest::newRow("long line, cut through a wide character")
            << "select '" + QStringLiteral("中").repeated(40) + "' nosuchz" << qint64(130)
            << "LINE 1: ..." + QStringLiteral("中").repeated(25) + "' nosuchz\n" + spaces(63) + "^\n";
}

// The call is written with its namespaces because this slot has the same name and would otherwise
// hide the function under test.
void tst_StatementPosition::positionLines()
{
    QFETCH(QString, statement);
    QFETCH(qint64, offset);
    QFETCH(QString, lines);
    QCOMPARE(remotesql::cli::positionLines(statement, offset), lines);
}

// Offsets are bytes of UTF-8 again, counted to the first byte of the named token. A place is
// expected where the token stands once as code; copies in literals, comments and longer words do
// not count.
void tst_StatementPosition::errorOffsetFromText_data()
{
    QTest::addColumn<QString>("statement");
    QTest::addColumn<QString>("error");
    QTest::addColumn<qint64>("offset"); // -1: no place shown

    // The first two are what SQLite's own offset says for them (tst_database::sqliteErrorOffset).
    QTest::newRow("syntax error") << "select * fro x" << "near \"fro\": syntax error" << qint64(9);
    QTest::newRow("no such column") << "select nosuch from (select 1 as a)" << "no such column: nosuch" << qint64(7);
    // The name with its schema is looked for as a whole, so the place is the start of "main", not
    // of the table's own name.
    QTest::newRow("no such table, with its schema") << "select * from main.nosuch" << "no such table: main.nosuch" << qint64(14);
    QTest::newRow("no such function") << "select nosuch(1)" << "no such function: nosuch" << qint64(7);
    QTest::newRow("unrecognized token") << "select ¿ from t" << "unrecognized token: \"¿\"" << qint64(7);
    // Words that follow the message must not become part of the token or keep the message from
    // being recognised.
    QTest::newRow("the driver's words after it") << "selec 1" << "near \"selec\": syntax error Unable to execute statement"
                                                 << qint64(0);
    // The two wide characters take 6 bytes, so "fro" is at byte 21, although only 17 characters
    // stand before it.
    QTest::newRow("bytes, not characters, before it") << "select '中文' as a fro t" << "near \"fro\": syntax error" << qint64(21);
    // The token carries quotes of its own inside those of the message. Ending it at the first
    // quote met would leave it empty; it has to be taken as "c d" with its quotes, at byte 13.
    QTest::newRow("a quoted name as the token") << "select \"a b\" \"c d\"" << "near \"\"c d\"\": syntax error" << qint64(13);
    QTest::newRow("on a later line") << "select 1\nfrm t" << "near \"t\": syntax error" << qint64(13);
    // Not a place: the token elsewhere, or more than one place.
    QTest::newRow("also in a literal: the code's") << "select 'fro', * fro x" << "near \"fro\": syntax error" << qint64(16);
    QTest::newRow("also in a comment: the code's") << "select /* fro */ * fro x" << "near \"fro\": syntax error" << qint64(19);
    // The line comment ends at the line break, so the second "fro", at byte 16, counts as code.
    QTest::newRow("also in a line comment") << "select -- fro\n* fro x" << "near \"fro\": syntax error" << qint64(16);
    QTest::newRow("inside a longer word: not it") << "select from_x, * fro t" << "near \"fro\": syntax error" << qint64(17);
    // With several equal tokens a guess could put the caret under the wrong one, so no place is
    // given.
    QTest::newRow("twice: no place") << "select a a a from t" << "near \"a\": syntax error" << qint64(-1);
    QTest::newRow("not in the statement") << "select 1" << "near \"x\": syntax error" << qint64(-1);
    QTest::newRow("only in a literal") << "select 'nosuch'" << "no such column: nosuch" << qint64(-1);
    // The text does contain near "selec", and that word stands once in the statement, yet no place
    // is taken from it: this message already brings its own LINE and caret.
    QTest::newRow("PostgreSQL's own text") << "selec 1"
                                           << "ERROR:  syntax error at or near \"selec\"\nLINE 1: selec 1\n        ^" << qint64(-1);
    QTest::newRow("no place named") << "select 1/0" << "integer overflow" << qint64(-1);
    QTest::newRow("an empty token") << "select \"\"" << "near \"\": syntax error" << qint64(-1);
}

// An absent result is turned into -1, which cannot be mistaken for a found place because offsets
// start at 0.
void tst_StatementPosition::errorOffsetFromText()
{
    QFETCH(QString, statement);
    QFETCH(QString, error);
    QFETCH(qint64, offset);
    const std::optional<qint64> found = remotesql::cli::errorOffsetFromText(statement, error);
    QCOMPARE(found.value_or(-1), offset);
}

// The strings need no window system, so the tests run with a core application only.
QTEST_GUILESS_MAIN(tst_StatementPosition)
#include "tst_statementposition.moc"
