/*
 * Table-driven Qt tests for the text functions of remotesql: turning bytes into lines and back,
 * recognising a query, rewriting colon markers, cutting a script into statements, completing a
 * typed word and splitting a dotted name. Qt Test runs a slot once per row built by the slot of
 * the same name plus "_data", and the row's values come back through QFETCH under the column
 * names. The tests share no state, so rows and slots can be added or run alone. Counting and
 * cutting are tied together: each script that is cut is also counted by prepareSql, and the two
 * numbers must agree.
 */
#include "SqlCompletion.h"
#include "SqlText.h"

#include <QTest>

using namespace remotesql;

// The slots carry the names of the functions they test, so inside a slot a bare isQuery(...) would
// find the member first. That is why those calls are written with remotesql:: despite the using
// directive.
class tst_SqlText : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test finds the table by name alone: renaming a slot without its "_data" partner leaves
    // QFETCH with no data to fetch.
    void loadLines_data();
    void loadLines();
    void isQuery_data();
    void isQuery();
    void prepareSql_data();
    void prepareSql();
    void splitStatements_data();
    void splitStatements();
    void completeWord_data();
    void completeWord();
    void splitQualifiedName_data();
    void splitQualifiedName();
};

void tst_SqlText::loadLines_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("joined");

    // No bytes give no lines, and joining no lines gives empty text, not a lone CR LF.
    QTest::newRow("empty") << QByteArray() << QStringList{} << QString();
    // Joining ends each line with CR LF, the last included, so the text gains a break that the
    // input did not have.
    QTest::newRow("one line") << QByteArray("select 1") << QStringList{"select 1"}
                              << QString("select 1\r\n");
    QTest::newRow("CRLF") << QByteArray("a\r\nb") << QStringList{"a", "b"} << QString("a\r\nb\r\n");
    QTest::newRow("LF and CR alone") << QByteArray("a\nb\rc") << QStringList{"a", "b", "c"}
                                     << QString("a\r\nb\r\nc\r\n");
    // Only CR followed by LF pairs up. Here LF ends "a", CR then ends an empty line, and "b" is
    // the third.
    QTest::newRow("LF CR is two breaks") << QByteArray("a\n\rb") << QStringList{"a", "", "b"}
                                         << QString("a\r\n\r\nb\r\n");
    QTest::newRow("final break adds no line") << QByteArray("a\r\n") << QStringList{"a"}
                                              << QString("a\r\n");
    // The length 5 is needed because a QByteArray built from a plain C string would stop at the
    // NUL itself, and the row would no longer test anything. Of a, b, NUL, c, d only the first two
    // survive.
    QTest::newRow("ends at NUL") << QByteArray("ab\0cd", 5) << QStringList{"ab"} << QString("ab\r\n");
    QTest::newRow("non-ASCII") << QString("select '臺北'").toUtf8() << QStringList{"select '臺北'"}
                               << QString("select '臺北'\r\n");
}

void tst_SqlText::loadLines()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, lines);
    QFETCH(QString, joined);
    QCOMPARE(remotesql::loadLines(bytes), lines);
    // Joining starts from the expected lines, not from what loadLines returned, so it is checked
    // against the table alone.
    QCOMPARE(joinLines(lines), joined);
}

void tst_SqlText::isQuery_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("query");
    QTest::newRow("default") << "select * from orders\r\n" << true;
    QTest::newRow("blanks and case") << " \t\r\n  SeLeCt 1" << true;
    // U+0001 and U+001F are skipped like blanks before the keyword is looked for.
    QTest::newRow("control characters") << QString("\x01\x1f select 1") << true;
    // Only the first six letters count; the keyword need not end at a word boundary.
    QTest::newRow("SELECTX") << "SELECTX * from orders" << true;
    QTest::newRow("update") << "update orders set x = 1" << false;
    // Comments are not skipped here, unlike in splitStatements, so a query behind one is not
    // recognised.
    QTest::newRow("comment first") << "-- hi\r\nselect 1" << false;
    QTest::newRow("with") << "with a as (select 1) select * from a" << false;
    // Five letters where six are compared: text shorter than the keyword must give false.
    QTest::newRow("too short") << "selec" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("non-ASCII letters are not folded") << QString("ＳＥＬＥＣＴ 1") << false;
}

void tst_SqlText::isQuery()
{
    QFETCH(QString, text);
    QFETCH(bool, query);
    QCOMPARE(remotesql::isQuery(text), query);
}

void tst_SqlText::prepareSql_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("prepared");
    QTest::addColumn<QStringList>("parameters");
    QTest::addColumn<int>("statements");

    QTest::newRow("no markers") << "select 1" << "select 1" << QStringList{} << 1;
    // The marker stays in the text as written; its name is listed without the colon.
    QTest::newRow("marker") << "select * from t where a = :num" << "select * from t where a = :num"
                            << QStringList{"num"} << 1;
    QTest::newRow("two markers") << "x = :a and y = :b_2" << "x = :a and y = :b_2"
                                 << QStringList{"a", "b_2"} << 1;
    // Outside quotes a doubled colon stands for one plain colon, so "::abc" becomes ":abc" and abc
    // is no parameter. Inside quotes, as in the next row, both colons stay.
    QTest::newRow("doubled colon outside quotes") << "select ::abc" << "select :abc" << QStringList{} << 1;
    QTest::newRow("doubled colon inside quotes") << "select '::a', \"b::c\"" << "select '::a', \"b::c\""
                                                 << QStringList{} << 1;
    QTest::newRow("marker inside quotes") << "select ':no'" << "select ':no'" << QStringList{} << 1;
    QTest::newRow("lone colon") << "select ': '" << "select ': '" << QStringList{} << 1;
    // A colon starts a marker only when a name follows it directly; before a blank or at the end
    // of the text it is ordinary text.
    QTest::newRow("colon before blank") << "a : b" << "a : b" << QStringList{} << 1;
    QTest::newRow("colon at end") << "a:" << "a:" << QStringList{} << 1;
    // An open quote runs to the end of the text, so :x is part of the literal, and the text still
    // counts as one statement.
    QTest::newRow("unterminated quote") << "select ':x" << "select ':x" << QStringList{} << 1;
    QTest::newRow("marker in a line comment") << "select 1 -- :note\nfrom t" << "select 1 -- :note\nfrom t"
                                              << QStringList{} << 1;
    QTest::newRow("marker in a block comment") << "select /* :x ; */ 1" << "select /* :x ; */ 1" << QStringList{} << 1;
    QTest::newRow("dollar quote") << "select $f$ :a ; $f$" << "select $f$ :a ; $f$" << QStringList{} << 1;
    QTest::newRow("doubled quote inside") << "select 'it''s :a'" << "select 'it''s :a'" << QStringList{} << 1;
    QTest::newRow("two statements") << "delete from t; select 1" << "delete from t; select 1" << QStringList{} << 2;
    // What follows the semicolon holds only a comment, so it is not counted as a second statement.
    QTest::newRow("trailing semicolon and comment") << "select 1; -- done\n" << "select 1; -- done\n"
                                                    << QStringList{} << 1;
    QTest::newRow("semicolon in a literal") << "select ';'" << "select ';'" << QStringList{} << 1;
    QTest::newRow("only a comment") << "-- nothing" << "-- nothing" << QStringList{} << 0;
    QTest::newRow("empty") << "" << "" << QStringList{} << 0;
    QTest::newRow("statement after a comment line") << "-- note\nselect 1" << "-- note\nselect 1"
                                                    << QStringList{} << 1;
    // Bodies of statements are one statement; a transaction's BEGIN is not a body.
    const QString trigger = "create temp trigger tr after insert on t begin insert into u values (:x); "
                            "update u set n = case when n > 1 then 0 else n end; end";
    // The semicolons in the body must not split it, and the "end" of the case must not be taken
    // for the end of the body: the semicolon after it would then cut off the last "end" and give
    // 2. Markers inside a body are still collected, hence x.
    QTest::newRow("SQLite trigger") << trigger << trigger << QStringList{"x"} << 1;
    QTest::newRow("trigger, then another statement") << "create trigger tr before delete on t begin select 1; end; select 2"
                                                     << "create trigger tr before delete on t begin select 1; end; select 2"
                                                     << QStringList{} << 2;
    QTest::newRow("BEGIN ATOMIC") << "create function f() returns int language sql begin atomic select 1; select 2; end"
                                  << "create function f() returns int language sql begin atomic select 1; select 2; end"
                                  << QStringList{} << 1;
    // The counterpart of the bodies above: each semicolon splits here, giving "begin", "select 1"
    // and "end".
    QTest::newRow("begin; is a transaction") << "begin; select 1; end" << "begin; select 1; end" << QStringList{} << 3;
    // The SQL text is E'it\'s; :a'. After the E prefix a backslash escapes the quote, so the
    // literal goes on and hides both the semicolon and :a.
    QTest::newRow("escape string") << "select E'it\\'s; :a'" << "select E'it\\'s; :a'" << QStringList{} << 1;
    // The SQL literal holds two backslashes. The first escapes the second, so the quote after them
    // closes the literal and the semicolon splits.
    QTest::newRow("escape string, lower case, then a statement") << "select e'\\\\'; select 2"
                                                                   << "select e'\\\\'; select 2" << QStringList{} << 2;
    // The e belongs to the word "type", so the backslash is an ordinary character and the next
    // quote closes the literal. Read as an escape, it would keep the literal open to the end and
    // give 1.
    QTest::newRow("a name ending in e is no escape") << "select type'\\'; select 2" << "select type'\\'; select 2"
                                                     << QStringList{} << 2;
}

void tst_SqlText::prepareSql()
{
    QFETCH(QString, text);
    QFETCH(QString, prepared);
    QFETCH(QStringList, parameters);
    QFETCH(int, statements);
    const PreparedSql p = remotesql::prepareSql(text);
    QCOMPARE(p.text, prepared);
    QCOMPARE(p.parameters, parameters);
    QCOMPARE(p.statements, statements);
    // Without marker handling the text stays as it is.
    const PreparedSql raw = remotesql::prepareSql(text, false);
    QCOMPARE(raw.text, text);
    QVERIFY(raw.parameters.isEmpty());
    // The count must not depend on marker handling; splitStatements() below compares against the
    // count taken with it off.
    QCOMPARE(raw.statements, statements);
}

void tst_SqlText::splitStatements_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QStringList>("statements");
    // Lines count from 1 and name the line where the statement's own text starts, after leading
    // blanks and comments.
    QTest::addColumn<QList<int>>("lines");
    QTest::addColumn<bool>("ended"); // the last statement ended with ';' (a shell waits for more otherwise)
    QTest::newRow("empty") << "" << QStringList{} << QList<int>{} << false;
    // Empty statements are dropped, so nothing is left, and the last column goes unchecked for
    // such a row.
    QTest::newRow("blanks, comments and semicolons only") << " ;\n-- a;\n/* ; */ ;;" << QStringList{} << QList<int>{} << false;
    QTest::newRow("one without a semicolon") << "select 1" << QStringList{"select 1"} << QList<int>{1} << false;
    QTest::newRow("three on their lines") << "select 1;\nselect 2;\n\nselect 3;\n"
                                          << QStringList{"select 1", "select 2", "select 3"} << QList<int>{1, 2, 4} << true;
    QTest::newRow("two on one line") << "select 1; select 2" << QStringList{"select 1", "select 2"} << QList<int>{1, 1} << false;
    // Blanks are trimmed at both ends, including the break before the semicolon, while the break
    // and indent inside stay.
    QTest::newRow("multi-line statement keeps its breaks")
            << "\n  select\n  1\n ;" << QStringList{"select\n  1"} << QList<int>{2} << true;
    QTest::newRow("leading comment dropped, its lines counted")
            << "-- head;\n/* a\nb; */ select ';' -- tail;\n;select 2"
            << QStringList{"select ';'", "select 2"} << QList<int>{3, 4} << false;
    QTest::newRow("semicolon in quotes and dollar quotes")
            << "insert into t values ('a;b', \"c;d\");\ndo $f$ begin; end $f$;"
            << QStringList{"insert into t values ('a;b', \"c;d\")", "do $f$ begin; end $f$"} << QList<int>{1, 2} << true;
    QTest::newRow("literal over lines") << "select 'a\nb';\nselect 2" << QStringList{"select 'a\nb'", "select 2"}
                                        << QList<int>{1, 3} << false;
    QTest::newRow("CR LF and lone CR count one line each") << "select 1;\r\nselect 2;\rselect 3"
                                                           << QStringList{"select 1", "select 2", "select 3"}
                                                           << QList<int>{1, 2, 3} << false;
    QTest::newRow("unterminated literal runs to the end") << "select 1; select 'x;\ny"
                                                          << QStringList{"select 1", "select 'x;\ny"} << QList<int>{1, 1} << false;
    QTest::newRow("non-ASCII") << "select '中文';\nselect '😀'" << QStringList{"select '中文'", "select '😀'"}
                               << QList<int>{1, 2} << false;
    QTest::newRow("SQLite trigger whole")
            << "create trigger tr after insert on t\nbegin\n  insert into u values (1);\n  update u set n = case n when 1 then 2 end;\nend;\nselect 2;"
            << QStringList{"create trigger tr after insert on t\nbegin\n  insert into u values (1);\n  update u set n = case n when 1 then 2 end;\nend",
                           "select 2"}
            << QList<int>{1, 6} << true;
    // The last semicolon belongs to the body, so it stays in the text and the statement is
    // reported as not terminated.
    QTest::newRow("trigger body not yet ended") << "create trigger tr after insert on t begin select 1;"
                                                << QStringList{"create trigger tr after insert on t begin select 1;"}
                                                << QList<int>{1} << false;
    QTest::newRow("BEGIN ATOMIC whole") << "create procedure p() begin atomic insert into t values (1); end;"
                                        << QStringList{"create procedure p() begin atomic insert into t values (1); end"}
                                        << QList<int>{1} << true;
    QTest::newRow("escape string with a quote and a semicolon") << "select E'it\\'s;';\nselect 2;"
                                                                << QStringList{"select E'it\\'s;'", "select 2"}
                                                                << QList<int>{1, 2} << true;
    QTest::newRow("transaction statements cut apart") << "begin;\nupdate t set a = 1;\ncommit;"
                                                      << QStringList{"begin", "update t set a = 1", "commit"}
                                                      << QList<int>{1, 2, 3} << true;
}

void tst_SqlText::splitStatements()
{
    QFETCH(QString, script);
    QFETCH(QStringList, statements);
    QFETCH(QList<int>, lines);
    QFETCH(bool, ended);
    const QList<ScriptStatement> split = remotesql::splitStatements(script);
    // A further statement can only begin after a semicolon, so all but the last must be
    // terminated.
    for (qsizetype i = 0; i + 1 < split.size(); ++i)
        QVERIFY(split[i].terminated);
    // last() must not be called on an empty list.
    if (!split.isEmpty())
        QCOMPARE(split.last().terminated, ended);
    QStringList texts;
    QList<int> at;
    for (const ScriptStatement &s : split) {
        texts << s.text;
        at << s.line;
    }
    QCOMPARE(texts, statements);
    QCOMPARE(at, lines);
    // Exactly the statements the far end would count in the whole text.
    QCOMPARE(qsizetype(remotesql::prepareSql(script, false).statements), split.size());
}

void tst_SqlText::completeWord_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("candidates");
    QTest::addColumn<QString>("common");
    // A keyword is offered in the case of the typed letters, as this row and the next show.
    QTest::newRow("a keyword, lower case") << "sel" << QStringList{"select"} << "select";
    QTest::newRow("a keyword, upper case") << "SEL" << QStringList{"SELECT"} << "SELECT";
    // Matching ignores case, but the sorting does not: "OrderNo" comes first because capitals sort
    // before small letters. The beginning shared by all three, case aside, is "order".
    QTest::newRow("names and a keyword share a beginning")
            << "select * from ord" << QStringList{"OrderNo", "order", "orders"} << "order";
    // The two names part right after "cust", so the common part adds nothing to what was typed.
    QTest::newRow("a table and a column") << "select * from cust" << QStringList{"CustNo", "customer"} << "cust";
    QTest::newRow("one name") << "select * from custo" << QStringList{"customer"} << "customer";
    // The candidate keeps the catalogue's spelling, while the common part keeps the letters as
    // typed.
    QTest::newRow("a name as the catalogue writes it, typed in another case")
            << "select orderno" << QStringList{"OrderNo"} << "orderno";
    QTest::newRow("after a statement on the same line") << "select 1; up" << QStringList{"update"} << "update";
    QTest::newRow("backslash commands alone on their line") << "\\d" << QStringList{"\\d", "\\dt"} << "\\d";
    QTest::newRow("a backslash command after blanks") << "  \\ti" << QStringList{"\\timing"} << "\\timing";
    // A backslash counts as the start of a command only when nothing but blanks precedes it on the
    // line. Here the word is just "ti", and without candidates the common part is the word as
    // typed.
    QTest::newRow("no command after a statement's text") << "select \\ti" << QStringList{} << "ti";
    // An empty word offers nothing, not the whole list.
    QTest::newRow("nothing typed") << "select " << QStringList{} << "";
    // "ord" would match three candidates outside the quotes, so the empty list shows that the
    // literal turns completion off.
    QTest::newRow("inside a literal") << "select 'ord" << QStringList{} << "ord";
    QTest::newRow("after a literal with a doubled quote") << "select 'it''s' as custo" << QStringList{"customer"} << "customer";
    QTest::newRow("inside a quoted identifier") << "select \"ord" << QStringList{} << "ord";
    QTest::newRow("inside a line comment") << "-- ord" << QStringList{} << "ord";
    QTest::newRow("after a line comment, next line") << "-- x\nsel" << QStringList{"select"} << "select";
    QTest::newRow("inside a block comment") << "/* ord" << QStringList{} << "ord";
    QTest::newRow("no match") << "select * from zz" << QStringList{} << "zz";
}

void tst_SqlText::completeWord()
{
    QFETCH(QString, typed);
    QFETCH(QStringList, candidates);
    QFETCH(QString, common);
    // Only names and commands are passed in; "select", "update" and "order" in the expected lists
    // are keywords completeWord adds by itself.
    const QStringList names{"orders", "OrderNo", "customer", "CustNo"};
    const QStringList commands{"\\d", "\\dt", "\\i", "\\timing", "\\q"};
    const Completion c = remotesql::completeWord(typed, names, commands);
    QCOMPARE(c.candidates, candidates);
    QCOMPARE(c.common, common);
}

void tst_SqlText::splitQualifiedName_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("parts"); // empty: not a name
    QTest::newRow("a name") << "orders" << QStringList{"orders"};
    QTest::newRow("blanks around") << "  orders " << QStringList{"orders"};
    QTest::newRow("schema and name") << "main.orders" << QStringList{"main", "orders"};
    // Inside quotes a blank and a dot are part of the name, and the quotes themselves are removed.
    QTest::newRow("quoted, with a blank and a dot") << "\"My Table.v2\"" << QStringList{"My Table.v2"};
    QTest::newRow("quoted schema, bare name") << "\"Sales Dept\".items" << QStringList{"Sales Dept", "items"};
    // The SQL text is "say ""hi""": each doubled quote inside becomes one.
    QTest::newRow("a doubled quote") << "\"say \"\"hi\"\"\"" << QStringList{"say \"hi\""};
    QTest::newRow("non-ASCII") << "訂單" << QStringList{"訂單"};
    QTest::newRow("empty") << "" << QStringList{};
    // At most two parts are accepted, a schema and a name.
    QTest::newRow("three parts") << "a.b.c" << QStringList{};
    QTest::newRow("ends with a dot") << "a." << QStringList{};
    QTest::newRow("starts with a dot") << ".a" << QStringList{};
    QTest::newRow("an open quote") << "\"abc" << QStringList{};
    QTest::newRow("a blank in a bare name") << "my table" << QStringList{};
    QTest::newRow("text after a quote") << "\"a\"b" << QStringList{};
    // An empty part is refused even when quoted, just like the missing part beside a stray dot.
    QTest::newRow("empty quotes") << "\"\"" << QStringList{};
}

void tst_SqlText::splitQualifiedName()
{
    QFETCH(QString, text);
    QFETCH(QStringList, parts);
    const std::optional<QStringList> got = remotesql::splitQualifiedName(text);
    // No value is expected exactly where the row lists no parts, so a returned but empty list
    // fails here.
    QCOMPARE(got.has_value(), !parts.isEmpty());
    if (got)
        QCOMPARE(*got, parts);
}

// No application object is created, so the functions under test must work without one. The moc
// output is included below because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_APPLESS_MAIN(tst_SqlText)
#include "tst_sqltext.moc"
