// What a statement from the network may do to the serving connection and to the requests after
// it, once per driver (SQLite in a temporary folder, PostgreSQL where the test script started a
// server): what is refused, that nothing of one request reaches the next, and that an
// interrupt holds even before its statement starts.
#include "DataPacket.h"
#include "StatementExecution.h"
#include "ServingSession.h"
#include "TestDatabases.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>

#include <sqlite3.h>

using namespace remotesql;

namespace {
// Stands in "<rows>" for a data answer, since its payload is a packet and not text. A check that
// expected a refusal then fails with a readable message.
QString answerText(const Executor::Answer &a)
{
    return a.kind == rkTextResult ? QString::fromUtf8(a.payload) : QStringLiteral("<rows>");
}

// The rows of a data answer's only column, as text; empty for a text answer.
QStringList answerValues(const Executor::Answer &a)
{
    // Only the first value of each row is kept. An undecodable packet yields the single entry
    // "<bad packet>", so a comparison with the expected values fails and prints the cause instead
    // of looking like an empty result.
    QStringList values;
    if (a.kind != rkDataResult)
        return values;
    const Result<DataTable> table = decodePacket(a.payload);
    if (!table)
        return {QStringLiteral("<bad packet>")};
    for (const QVariantList &row : table->rows)
        values << row.value(0).toString();
    return values;
}
} // namespace

// Each test function makes its own ServingSession, so a test that spoils a connection cannot
// affect the others. What they share is the set of aliases and the tables that initTestCase()
// fills; the update statements among the tests write Freight back to itself, so the rows stay as
// they were filled in. Rows for "pgtest" skip themselves when no PostgreSQL server is available.
class tst_ServingSession : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void sqliteRefusals_data();
    void sqliteRefusals();
    void tokenizerAttackAnswersText();
    void nothingReachesTheNextRequest_data();
    void nothingReachesTheNextRequest();
    void interruptBeforeTheStatementHolds();
    void memoryOfOneRowIsBounded();
    void documentedTexts_data();
    void documentedTexts();
    void resultInPagesAndItsEnds_data();
    void resultInPagesAndItsEnds();

private:
    // Created at the start of initTestCase(), before the first session names an alias, and held
    // until the test object goes.
    std::unique_ptr<test::TestAliases> m_aliases;
};

// Qt Test runs this before the other functions and runs none of them if a check here fails. The
// tables are made with QSqlQuery on the session's own connection, not through executeStatement(),
// so the setup does not depend on the path under test.
void tst_ServingSession::initTestCase()
{
    m_aliases = std::make_unique<test::TestAliases>();
    ServingSession setup(QStringLiteral("sqlitetest"), false, 0);
    QVERIFY(setup.open().ok());
    QSqlQuery q(setup.database().connection());
    // IF NOT EXISTS together with OR REPLACE lets this run on a database that already has the
    // table: rows 1 and 2 are put back to known values. The expected count of "2" in later tests
    // rests on exactly these two rows.
    QVERIFY(q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS orders (OrderNo INTEGER PRIMARY KEY, Freight REAL)")));
    QVERIFY(q.exec(QStringLiteral("INSERT OR REPLACE INTO orders VALUES (1, 1.5), (2, 2.5)")));
    QVERIFY(q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS dates (n INTEGER, d DATE, t DATETIME)")));
    // This table has no key that OR REPLACE could work on, so it is emptied first; otherwise a
    // second run would double its rows.
    QVERIFY(q.exec(QStringLiteral("DELETE FROM dates")));
    // One sound row and two that each have a single bad column: row 2 has d in year 0, row 3 has t
    // in year 10000. documentedTexts_data() relies on t being sound in rows 1 and 2, so that the
    // first failure in t is reported for row 3.
    QVERIFY(q.exec(QStringLiteral("INSERT INTO dates VALUES (1, '2024-02-29', '2024-02-29 10:00:00'), "
                                  "(2, '0000-12-31', '2024-01-01 00:00:00'), (3, '2024-01-01', '10000-01-01 00:00:00')")));
    if (test::postgresUnavailable().isEmpty()) {
        ServingSession pg(QStringLiteral("pgtest"), false, 0);
        QVERIFY(pg.open().ok());
        QSqlQuery p(pg.database().connection());
        // The server may still hold the table from an earlier run, so it is dropped and made anew.
        // The unquoted name OrderNo is folded to orderno by PostgreSQL, which is why some queries
        // for "pgtest" spell it in lower case.
        QVERIFY(p.exec(QStringLiteral("DROP TABLE IF EXISTS orders")));
        QVERIFY(p.exec(QStringLiteral("CREATE TABLE orders (OrderNo INTEGER PRIMARY KEY, Freight NUMERIC(10,2))")));
        QVERIFY(p.exec(QStringLiteral("INSERT INTO orders VALUES (1, 1.5), (2, 2.5)")));
    }
}

void tst_ServingSession::sqliteRefusals_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("refusal"); // empty: it runs

    QTest::newRow("tokenizer pointer read") << "select hex(fts3_tokenizer('simple'))" << "fts3_tokenizer is refused";
    QTest::newRow("tokenizer pointer set") << "select fts3_tokenizer('evil', X'4141414141414141')" << "fts3_tokenizer is refused";
    QTest::newRow("load_extension") << "select load_extension('/tmp/x.so')" << "load_extension is refused";
    QTest::newRow("rtreenode") << "select rtreenode(2, X'00')" << "rtreenode is refused";
    QTest::newRow("temp_store") << "pragma temp_store = memory" << "pragma temp_store is refused";
    QTest::newRow("query_only") << "pragma query_only = 1" << "pragma query_only is refused";
    QTest::newRow("writable_schema") << "pragma writable_schema = on" << "pragma writable_schema is refused";
    QTest::newRow("mmap_size") << "pragma mmap_size = 1000000" << "pragma mmap_size is refused";
    QTest::newRow("cache_size set") << "pragma cache_size = -1000000" << "pragma cache_size is refused";
    QTest::newRow("user_version set") << "pragma user_version = 7" << "pragma user_version is refused";
    QTest::newRow("hard_heap_limit") << "pragma hard_heap_limit = 0" << "pragma hard_heap_limit is refused";
    // SQLite reaches its temporary schema by the keyword TEMP or by the prefix "temp.", so both
    // spellings are tried, for tables and for views, and the prefix for a virtual table as well.
    QTest::newRow("temp table") << "create temp table t (a)" << "Temporary tables";
    QTest::newRow("temp table by schema") << "create table temp.t (a)" << "Temporary tables";
    QTest::newRow("temp view") << "create temp view orders as select 'FAKE' as OrderNo" << "Temporary tables";
    QTest::newRow("temp view by schema") << "create view temp.v as select 1" << "Temporary tables";
    QTest::newRow("temp virtual table") << "create virtual table temp.v using fts3(tokenize=simple)"
                                        << "Temporary tables";
    QTest::newRow("attach") << "attach database '/tmp/other.db' as other" << "Attaching another database";
    // The rows with an empty refusal guard against refusing too much. table_info takes an argument
    // and still runs, and user_version may be read here although setting it is refused above.
    QTest::newRow("table_info") << "pragma table_info(orders)" << "";
    QTest::newRow("pragma function") << "select name from pragma_table_info('orders')" << "";
    QTest::newRow("user_version read") << "pragma user_version" << "";
    QTest::newRow("ordinary function") << "select instr('abc', 'c')" << "";
    // A statement longer than the largest transfer could not have arrived.
    QTest::newRow("sql over the limit") << "select 1 where '" + QString(serving::MaxSqlBytes, QLatin1Char('x')) + "' = ''"
                                        << "204800";
    // One character over the limit. Each '%' is one byte in UTF-8, so the count of characters is
    // also the count of bytes. The single arg() call puts the pattern in without searching it
    // again for place markers.
    QTest::newRow("like pattern over the limit")
            << QStringLiteral("select 'a' like '%1'").arg(QString(serving::MaxLikePatternBytes + 1, QLatin1Char('%')))
            << "LIKE or GLOB pattern too complex";
}

// Each row gets a new session, so a statement that does change a setting cannot decide the outcome
// of the next row.
void tst_ServingSession::sqliteRefusals()
{
    QFETCH(QString, sql);
    QFETCH(QString, refusal);
    ServingSession session(QStringLiteral("sqlitetest"), false, 0);
    const Executor::Answer a = executeStatement(sql.toUtf8(), session);
    if (refusal.isEmpty()) {
        // A statement that runs must answer with data, so a row with an empty refusal needs SQL
        // that returns a result set; an update would fail here even when it succeeds.
        QVERIFY2(a.kind == rkDataResult, qPrintable(answerText(a)));
    } else {
        // QCOMPARE wants both sides to be of one type, hence the cast.
        QCOMPARE(a.kind, quint8(rkTextResult));
        QVERIFY2(answerText(a).contains(refusal, Qt::CaseInsensitive), qPrintable(answerText(a)));
    }
}

void tst_ServingSession::tokenizerAttackAnswersText()
{
    // The whole attack on one connection: the pointer cannot be read, a forged tokenizer cannot
    // be registered, and a table naming it finds no such tokenizer. The connection answers on.
    ServingSession session(QStringLiteral("sqlitetest"), false, 0);
    // The order matters: the attempt to register "evil" comes before the tables that name it. The
    // third statement is also barred for its temporary schema, so the fourth repeats it in the
    // main schema, where only the missing tokenizer stands in the way.
    const QStringList attack{QStringLiteral("select hex(fts3_tokenizer('simple'))"),
                             QStringLiteral("select fts3_tokenizer('evil', X'4141414141414141')"),
                             QStringLiteral("create virtual table temp.v using fts3(tokenize=evil)"),
                             QStringLiteral("create virtual table v using fts3(tokenize=evil)")};
    for (const QString &sql : attack) {
        const Executor::Answer a = executeStatement(sql.toUtf8(), session);
        QCOMPARE(a.kind, quint8(rkTextResult));
        // A statement without rows answers in text even when it succeeds, as the updates below do,
        // so the kind alone proves no failure. The completion text must be absent as well.
        QVERIFY2(!answerText(a).startsWith(QStringLiteral("SQL 執行完成")), qPrintable(answerText(a)));
    }
    // The same session as the attack, not a new one: a real value read back shows that the
    // connection itself is still usable.
    const Executor::Answer witness = executeStatement("select 1", session);
    QCOMPARE(answerValues(witness), QStringList{QStringLiteral("1")});
}

void tst_ServingSession::nothingReachesTheNextRequest_data()
{
    QTest::addColumn<QString>("alias");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<QString>("first");  // what one requester sends
    QTest::addColumn<QString>("second"); // what the next one sends
    QTest::addColumn<QString>("expected"); // in the second's answer: a value (rows) or a text

    const QString sqlite = QStringLiteral("sqlitetest");
    const QString pg = QStringLiteral("pgtest");
    // SQLite looks up an unqualified name in the temporary schema first, so a surviving view would
    // hide the table: its OrderNo is 'FAKE', the filter OrderNo = 1 would find nothing, and the
    // expected "1" would be missing.
    QTest::newRow("sqlite: temp view") << sqlite << false
                                       << "create temp view orders as select 'FAKE' as OrderNo"
                                       << "select OrderNo from orders where OrderNo = 1" << "1";
    // If query_only stayed on, the update would fail. Setting Freight to itself still counts one
    // affected row, the text expected here, while leaving the data alone for the other rows.
    QTest::newRow("sqlite: query_only") << sqlite << false << "pragma query_only = 1"
                                        << "update orders set Freight = Freight where OrderNo = 1"
                                        << "共有 1 筆資料受影響";
    QTest::newRow("sqlite: open transaction") << sqlite << false << "begin"
                                              << "select count(*) from orders" << "2";
    QTest::newRow("postgres: temp view") << pg << false
                                         << "create temp view orders as select 'FAKE' as orderno"
                                         << "select orderno from orders where orderno = 1" << "1";
    // nothingReachesTheNextRequest() makes its sessions with a timeout of 2000, for which the
    // server's own setting is expected to read 2250ms. A "0" here would mean that the first
    // request's SET had outlived it. Changing either number means changing the other.
    QTest::newRow("postgres: statement_timeout") << pg << false << "set statement_timeout = 0"
                                                 << "show statement_timeout" << "2250ms";
    QTest::newRow("postgres: session timeout") << pg << false
                                               << "set session statement_timeout = 0"
                                               << "select current_setting('statement_timeout')" << "2250ms";
    // Three ways to shed read-only mode are tried in turn: the default for later transactions, the
    // characteristics of the session, and the current transaction. After each, the update must
    // still meet the server's own read-only error.
    QTest::newRow("postgres: read-only set off") << pg << true
                                                 << "set default_transaction_read_only = off"
                                                 << "update orders set Freight = Freight where OrderNo = 1"
                                                 << "read-only transaction";
    QTest::newRow("postgres: session read-write") << pg << true
                                                  << "set session characteristics as transaction read write"
                                                  << "update orders set Freight = Freight where OrderNo = 1"
                                                  << "read-only transaction";
    QTest::newRow("postgres: transaction read-write") << pg << true << "set transaction_read_only = off"
                                                      << "update orders set Freight = Freight where OrderNo = 1"
                                                      << "read-only transaction";
    QTest::newRow("postgres: begin") << pg << false << "begin" << "select count(*) from orders" << "2";
    // Inside a failed transaction PostgreSQL rejects further commands until it is rolled back, so
    // a count that succeeds shows the division by zero left no such transaction open.
    QTest::newRow("postgres: aborted transaction") << pg << false << "select 1/0"
                                                   << "select count(*) from orders" << "2";
    // (The role the test server's alias logs in as; "set role" to one it is no member of fails.)
    QTest::newRow("postgres: role") << pg << false << "set role pg_read_all_data"
                                    << "select cast(current_user as text)" << test::postgresSetting(QStringLiteral("user"));
    // Prepared statements belong to the PostgreSQL session and not to a transaction, so a rollback
    // alone would not remove p. The second request must find the name unknown.
    QTest::newRow("postgres: prepared statement") << pg << false << "prepare p as select 'FAKE'"
                                                  << "execute p" << "does not exist";
}

void tst_ServingSession::nothingReachesTheNextRequest()
{
    QFETCH(QString, alias);
    QFETCH(bool, readOnly);
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, expected);
    // QSKIP leaves out only the current data row, so the SQLite rows still run without a server.
    if (alias == QLatin1String("pgtest") && !test::postgresUnavailable().isEmpty())
        QSKIP(qPrintable(test::postgresUnavailable()));

    // Both requests share this one session, as two requesters in turn would. The 2000 is what the
    // statement_timeout rows count on.
    ServingSession session(alias, readOnly, 2000);
    const Executor::Answer one = executeStatement(first.toUtf8(), session);
    // The first answer is logged and not checked: some of these statements are refused and others
    // run. Either will do, provided the second request notices nothing.
    qInfo("first: %s", qPrintable(answerText(one)));
    const Executor::Answer two = executeStatement(second.toUtf8(), session);
    const QString got = two.kind == rkDataResult ? answerValues(two).join(QLatin1Char(',')) : answerText(two);
    QVERIFY2(got.contains(expected), qPrintable(got));
    // The connection serves on.
    QCOMPARE(answerValues(executeStatement("select 42", session)), QStringList{QStringLiteral("42")});
}

void tst_ServingSession::interruptBeforeTheStatementHolds()
{
    // Interrupted between being given its request and starting it: the statement does not run
    // to its end (SQLite itself forgets an interrupt that comes while nothing runs).
    const QString forever = QStringLiteral("select count(*) from (with recursive c(x) as (select 1 union all "
                                           "select x + 1 from c where x < 1000000000000) select x from c)");
    ServingSession session(QStringLiteral("sqlitetest"), false, 0);
    // Opened by hand because the query below takes the connection directly, without
    // executeStatement().
    QVERIFY(session.open().ok());
    session.interrupt();
    // On the connection itself, past every check of ours.
    QSqlQuery direct(session.database().connection());
    // A count has its first row only when all the counting is done, and exec() fetches that first
    // row, so the interrupt has to show up in this call. As SQLite keeps no interrupt that arrives
    // while idle, the session must have remembered it.
    QVERIFY(!direct.exec(forever));
    QVERIFY2(direct.lastError().text().contains(QStringLiteral("interrupt")), qPrintable(direct.lastError().text()));
    // Releases the failed statement, so that it is not still active on the connection when the
    // executor uses it.
    direct.finish();
    // Through the executor's path.
    const Executor::Answer a = executeStatement(forever.toUtf8(), session);
    // The interrupt is still in force after the direct query has failed from it: it is not used up
    // by the first statement it stops.
    QCOMPARE(answerText(a), QStringLiteral("The statement was cancelled before it started"));
    // Only this call lifts the interrupt. The same session then has to run a statement normally.
    session.clearInterrupt();
    QCOMPARE(answerValues(executeStatement("select 7", session)), QStringList{QStringLiteral("7")});
}

void tst_ServingSession::memoryOfOneRowIsBounded()
{
    // One row of 40 cells of 16 MB each: SQLite's heap limit refuses it long before the
    // machine's memory goes.
    ServingSession session(QStringLiteral("sqlitetest"), false, 0);
    // 40 cells of 16,000,000 bytes make 640,000,000 bytes in a single row, so stopping between
    // rows would come too late to help.
    QStringList cells;
    for (int i = 0; i < 40; ++i)
        cells << QStringLiteral("randomblob(16000000)");
    const Executor::Answer a = executeStatement(("select " + cells.join(QLatin1Char(','))).toUtf8(), session);
    QCOMPARE(a.kind, quint8(rkTextResult));
    // Either limit may be the one that answers: SQLite's heap limit while the row is being built,
    // or the transfer limit of 204800 bytes. Both count as a refusal.
    QVERIFY2(answerText(a).contains(QStringLiteral("out of memory")) || answerText(a).contains(QStringLiteral("204800")),
             qPrintable(answerText(a)));
    // SQLite keeps this count for the whole process, not per connection. It is read after the
    // answer, so it shows what is still held once the row was refused.
    QVERIFY2(sqlite3_memory_used() < serving::MaxSqliteHeapBytes, "SQLite's heap is over its limit");
    QCOMPARE(answerValues(executeStatement("select 8", session)), QStringList{QStringLiteral("8")});
}

void tst_ServingSession::documentedTexts_data()
{
    QTest::addColumn<QString>("alias");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("text");

    const QString sqlite = QStringLiteral("sqlitetest");
    const QString pg = QStringLiteral("pgtest");
    const QString size = QStringLiteral("傳送之資料大小超過 204800 bytes");
    // 70000 rows of two columns are 140000 values. documentedTexts() passes no page sink, so the
    // result has to fit one packet or be answered with the size text.
    QTest::newRow("sqlite: too many values") << sqlite
            << "with recursive c(x) as (select 1 union all select x + 1 from c where x < 70000) select x, x from c"
            << size;
    // The row number in the message counts rows of the result, not of the table: the record with n
    // = 2 is row 1 here.
    QTest::newRow("sqlite: year 0") << sqlite << "select d from dates where n = 2"
                                    << "Column d, row 1: the date 0000-12-31 lies outside the years 0001 to 9999";
    // Column d is left out on purpose, as its year 0 in the second record would be reported before
    // the year 10000 in the third.
    QTest::newRow("sqlite: year 10000") << sqlite << "select n, t from dates order by n"
                                        << "Column t, row 3: the date 10000-01-01 00:00:00 lies outside";
    QTest::newRow("postgres: too many values") << pg << "select g, g from generate_series(1, 70000) g" << size;
    QTest::newRow("postgres: year 10000") << pg
            << "select d from (values (date '2020-01-01'), (date '10000-01-01')) v(d)"
            << "Column d, row 2: the date 10000-01-01 lies outside the years 0001 to 9999";
    QTest::newRow("postgres: before Christ") << pg << "select date '0044-03-15 BC' as ides"
                                             << "Column ides, row 1: the date 0044-03-15 BC lies outside";
    QTest::newRow("postgres: timestamp") << pg << "select timestamp '12000-01-01 10:00' as t"
                                         << "Column t, row 1: the date 12000-01-01 10:00:00 lies outside";
}

void tst_ServingSession::documentedTexts()
{
    QFETCH(QString, alias);
    QFETCH(QString, sql);
    QFETCH(QString, text);
    if (alias == QLatin1String("pgtest") && !test::postgresUnavailable().isEmpty())
        QSKIP(qPrintable(test::postgresUnavailable()));
    ServingSession session(alias, false, 0);
    const Executor::Answer a = executeStatement(sql.toUtf8(), session);
    QCOMPARE(a.kind, quint8(rkTextResult));
    // The text must stand at the very start of the answer, but the rows may give only its
    // beginning, as those ending in "lies outside" do.
    QVERIFY2(answerText(a).startsWith(text), qPrintable(answerText(a)));
}

void tst_ServingSession::resultInPagesAndItsEnds_data()
{
    QTest::addColumn<QString>("alias");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<int>("stopAfter"); // pages taken before the sink says stop; -1 never
    QTest::addColumn<QString>("end");   // "rows", or the start of the closing text
    // x runs from 1 to 200000 without gaps, which lets the test check each row of the pages by its
    // position alone.
    const QString sqliteRows = QStringLiteral("with recursive c(x) as (select 1 union all select x + 1 from c "
                                              "where x < 200000) select x, 'v' || x as t from c");
    const QString pgRows = QStringLiteral("select x, 'v' || x as t from generate_series(1, 200000) x");
    QTest::newRow("sqlite, to its end") << QStringLiteral("sqlitetest") << sqliteRows << -1 << QStringLiteral("rows");
    QTest::newRow("sqlite, stopped") << QStringLiteral("sqlitetest") << sqliteRows << 1
                                     << QStringLiteral("The result was stopped before its end");
    // Rows past the first pages fail: the text comes after the pages.
    QTest::newRow("sqlite, error after pages")
            << QStringLiteral("sqlitetest")
            << QStringLiteral("with recursive c(x) as (select 1 union all select x + 1 from c where x < 200000) "
                              "select x, case when x < 150000 then 'v' || x else json('{') end as t from c")
            << -1 << QStringLiteral("malformed JSON");
    // Row 90000 holds a blob of 300000 bytes, more than the 204800 that a transfer may carry, so
    // splitting the result into pages cannot help. The rows before it have already gone out, and
    // the size text has to follow them.
    QTest::newRow("sqlite, a row no page carries")
            << QStringLiteral("sqlitetest")
            << QStringLiteral("with recursive c(x) as (select 1 union all select x + 1 from c where x < 100000) "
                              "select x, case when x = 90000 then randomblob(300000) else x end as t from c")
            << -1 << tooLargeText();
    QTest::newRow("postgres, to its end") << QStringLiteral("pgtest") << pgRows << -1 << QStringLiteral("rows");
    QTest::newRow("postgres, stopped") << QStringLiteral("pgtest") << pgRows << 2
                                       << QStringLiteral("The result was stopped before its end");
}

void tst_ServingSession::resultInPagesAndItsEnds()
{
    QFETCH(QString, alias);
    QFETCH(QString, sql);
    QFETCH(int, stopAfter);
    QFETCH(QString, end);
    if (alias == QLatin1String("pgtest") && !test::postgresUnavailable().isEmpty())
        QSKIP(qPrintable(test::postgresUnavailable()));
    ServingSession session(alias, false, 60000);
    QList<QByteArray> pages;
    // Returning false asks for no more pages. With stopAfter 1 the first page already gives 1 < 1,
    // false; with 2 the first gives 1 < 2 and goes on, and the second stops; with -1 the answer is
    // always true.
    const Executor::Answer a = executeStatement(sql.toUtf8(), session, [&](QByteArray page) {
        pages << page;
        return stopAfter < 0 || pages.size() < stopAfter;
    });
    QVERIFY(!pages.isEmpty());
    // Holds for every row of the data, also where the closing answer is an error text: pages went
    // out before it.
    QVERIFY(a.paged);
    // The x expected in the next row. It runs on across page borders, so a row lost, repeated or
    // out of order at a border fails the comparison.
    qint64 next = 1;
    for (const QByteArray &page : std::as_const(pages)) {
        QVERIFY(packetFits(page));
        const Result<DataTable> table = decodePacket(page);
        QVERIFY2(table.ok(), qPrintable(table.errorString()));
        for (const QVariantList &row : table->rows)
            QCOMPARE(row.at(0).toLongLong(), next++);
    }
    if (end == QLatin1String("rows")) {
        QCOMPARE(a.kind, quint8(rkDataResult));
        const Result<DataTable> last = decodePacket(a.payload);
        QVERIFY(last.ok());
        // The closing answer carries the rows left after the last page. If the pages ended at row
        // N, next is N + 1 and the remaining 200000 - N rows bring it to 200001. These last rows
        // are counted, not compared one by one.
        next += last->rows.size();
        QCOMPARE(next, qint64(200001));
    } else {
        QCOMPARE(a.kind, quint8(rkTextResult));
        QVERIFY2(answerText(a).contains(end), qPrintable(answerText(a)));
    }
    // Whatever ended the result, the session serves on, clean.
    QCOMPARE(answerValues(executeStatement("select 9", session)), QStringList{QStringLiteral("9")});
}

// Qt's SQL classes need a QCoreApplication, which this main provides without needing a display.
QTEST_GUILESS_MAIN(tst_ServingSession)
#include "tst_servingsession.moc"
