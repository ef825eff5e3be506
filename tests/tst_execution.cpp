// Statements sent to a real serving process: the answer comes back as a data packet or a
// message text, whatever happens at the far end.
#include "BDERemoteSQLS.h"
#include "Batch.h"
#include "CallRegistry.h"
#include "DataPacket.h"
#include "Database.h"
#include "ServeProcess.h"
#include "TestDatabases.h"
#include "TestNet.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>
#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QTimer>
#include <QUdpSocket>

using namespace remotesql;

class tst_Execution : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void statement_data();
    void statement();
    void batchIsAllOrNothing_data();
    void batchIsAllOrNothing();
    void batchAnswersOverATransferRollBack_data();
    void batchAnswersOverATransferRollBack();
    void batchStoppedByItsRequesterIsRolledBack_data();
    void batchStoppedByItsRequesterIsRolledBack();
    void batchToAPeerThatRunsNoneFailsAtOnce();
    void batchesWaitingForAVersionAreBounded();

private:
    // Runs a call of m_channel to its end.
    static void waitFor(RemoteCall &call);
    // The number of rows in the batch test's table on `server`; -1 when it cannot be read.
    qint64 batchRows(const QHostAddress &server);
    // Sends a statement (or, for an empty one, a bare header) to `server` and waits for the
    // answer transfer.
    bool ask(const QHostAddress &server, const QByteArray &sql, TRemoteSQLHeader *header,
             QByteArray *payload);

    std::unique_ptr<test::TestAliases> m_aliases;
    quint16 m_port = 0;
    QHostAddress m_self, m_sqlite, m_postgres;
    std::unique_ptr<TMyBDERemoteSQL> m_channel;
    std::unique_ptr<test::ServeProcess> m_sqliteServer, m_postgresServer;
};

void tst_Execution::initTestCase()
{
    m_aliases = std::make_unique<test::TestAliases>();
    m_port = test::randomPort();
    m_self = test::randomLoopback();
    m_sqlite = test::randomLoopback();
    m_postgres = test::randomLoopback();

    m_channel = std::make_unique<TMyBDERemoteSQL>(nullptr, test::machineSettings(m_self, m_port, 5000));
    QVERIFY(m_channel->IsServer());

    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    m_sqliteServer = std::make_unique<test::ServeProcess>(
            m_sqlite, m_port, QStringList{QStringLiteral("--timeout"), QStringLiteral("5000")}, env);
    QVERIFY2(m_sqliteServer->started(), qPrintable(m_sqliteServer->output()));

    if (test::postgresUnavailable().isEmpty()) {
        {
            TDatabase db;
            db.setAliasName(QStringLiteral("pgtest"));
            db.setDatabaseName(QStringLiteral("setup"));
            QVERIFY(db.Open().ok());
            QSqlQuery q(db.connection());
            QVERIFY(q.exec(QStringLiteral("DROP TABLE IF EXISTS orders")));
            // The cluster outlives one run of the suite (the sanitized run follows the plain one),
            // and the batch rows count on fixed keys being free.
            QVERIFY(q.exec(QStringLiteral("DROP TABLE IF EXISTS batched")));
            QVERIFY(q.exec(QStringLiteral("CREATE TABLE orders (OrderNo INTEGER PRIMARY KEY, Freight NUMERIC(10,2))")));
            QVERIFY(q.exec(QStringLiteral("INSERT INTO orders SELECT 1002 + g, g * 1.25 FROM generate_series(1, 1200) g")));
        }
        m_postgresServer = std::make_unique<test::ServeProcess>(
                m_postgres, m_port,
                QStringList{QStringLiteral("--timeout"), QStringLiteral("5000"), QStringLiteral("--statement-timeout"),
                            QStringLiteral("30000"), QStringLiteral("--alias"), QStringLiteral("pgtest")},
                env);
        QVERIFY2(m_postgresServer->started(), qPrintable(m_postgresServer->output()));
    }
}

void tst_Execution::cleanupTestCase()
{
    m_sqliteServer.reset();
    m_postgresServer.reset();
    m_channel.reset();
}

bool tst_Execution::ask(const QHostAddress &server, const QByteArray &sql,
                        TRemoteSQLHeader *header, QByteArray *payload)
{
    // The test plays the requesting machine's serving process itself, on an address of its
    // own: it sends the bare request and collects the answer that comes to that machine's port,
    // acknowledging each datagram as the base protocol does. (Our own sender sends nothing for
    // an empty payload; another sender might.)
    const QHostAddress requester = test::randomLoopback();
    QUdpSocket raw;
    if (!raw.bind(requester, m_port))
        return false;
    const TRemoteSQLHeader request{4242, rkSQLRequest, quint32(sql.size())};
    if (raw.writeDatagram(encodeHeader(request) + sql, server, m_port) != 12 + sql.size())
        return false;
    QByteArray joined;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 20000) {
        if (!raw.hasPendingDatagrams() && !raw.waitForReadyRead(200))
            continue;
        const QNetworkDatagram d = raw.receiveDatagram();
        if (d.senderAddress() != server)
            return false;
        if (d.data() == "Received.")
            continue; // the request's acknowledgement
        const std::optional<TRemoteSQLHeader> h = decodeHeader(d.data());
        if (!h)
            return false;
        raw.writeDatagram(d.makeReply("Received."));
        joined += d.data().mid(HeaderLength);
        if (joined.size() >= qsizetype(h->Size)) {
            *header = *h;
            *payload = joined;
            return true;
        }
    }
    return false;
}

void tst_Execution::statement_data()
{
    QTest::addColumn<bool>("postgres");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<int>("rows");     // for a data packet: the rows it must hold
    QTest::addColumn<QString>("text"); // for a message: text it must contain

    constexpr int Message = -1; // rows: none, a message text is expected
    for (const bool pg : {false, true}) {
        const char *db = pg ? "postgres" : "sqlite";
        QTest::addRow("%s: default query", db) << pg << "select * from orders" << 1200 << "";
        QTest::addRow("%s: blanks and mixed case", db) << pg << "  \r\n\tSeLeCt * FROM orders" << 1200 << "";
        QTest::addRow("%s: several lines", db) << pg << "select *\r\nfrom orders\r\nwhere OrderNo = 1003" << 1 << "";
        QTest::addRow("%s: update", db) << pg << "update orders set Freight = Freight where OrderNo < 1013"
                                        << Message << "SQL 執行完成. 共有 10 筆資料受影響.";
        QTest::addRow("%s: syntax error", db) << pg << "selec * from orders" << Message << "syntax error";
        QTest::addRow("%s: SELECTX", db) << pg << "SELECTX * from orders" << Message << "syntax error";
        QTest::addRow("%s: empty statement", db) << pg << "" << Message << "No SQL statement available";
        // Markers are SQLite's by default; PostgreSQL gets the text as written.
        QTest::addRow("%s: parameter marker", db) << pg << "select * from orders where OrderNo = :num"
                                                  << Message << (pg ? "syntax error" : "No value for parameter 'num'");
        QTest::addRow("%s: doubled colon inside quotes", db) << pg << "select '::' as v" << 1 << "";
        QTest::addRow("%s: result over the largest transfer", db) << pg
                << (pg ? "select md5(random() || '') || md5(random() || '') from generate_series(1, 20000)"
                       : "select hex(randomblob(32)) from orders a, orders b limit 20000")
                << Message << "傳送之資料大小超過 204800 bytes";
    }
    // A doubled colon outside quotes reaches the database as one colon: SQLite then sees a
    // parameter of its own that nobody binds, PostgreSQL no longer sees a cast.
    QTest::addRow("sqlite: doubled colon outside quotes") << false << "select ::abc as v" << Message
                                                           << "Parameter count mismatch";
    QTest::addRow("postgres: cast") << true << "select 1::int as v" << 1 << "";
    QTest::addRow("postgres: slice") << true << "select (array[1, 2, 3])[2:3] as v" << 1 << "";
    QTest::addRow("postgres: escape string") << true << "select E'it\\'s; done' as v" << 1 << "";

    // A statement that yields rows is answered with them, whatever its first word; the count of
    // changed rows belongs to the statement that changed them.
    for (const bool pg : {false, true}) {
        const char *db = pg ? "postgres" : "sqlite";
        QTest::addRow("%s: with", db) << pg << "with t as (select 1 as a) select a from t" << 1 << "";
        QTest::addRow("%s: block comment first", db) << pg << "/* c */ select 2" << 1 << "";
        QTest::addRow("%s: comment line first", db) << pg << "-- note :x\nselect 3" << 1 << "";
        QTest::addRow("%s: values", db) << pg << "values (1), (2)" << 2 << "";
        QTest::addRow("%s: insert returning", db)
                << pg << (pg ? "insert into orders (OrderNo) values (99999) returning OrderNo"
                             : "insert into orders (OrderNo, CustNo) values (99999, 1221) returning OrderNo")
                << 1 << "";
        QTest::addRow("%s: delete one", db) << pg << "delete from orders where OrderNo = 99999" << Message
                                            << "SQL 執行完成. 共有 1 筆資料受影響.";
        QTest::addRow("%s: update seven", db) << pg << "update orders set Freight = Freight where OrderNo < 1010"
                                              << Message << "共有 7 筆資料受影響.";
        QTest::addRow("%s: create after an update", db) << pg << "create table scratch (a int)" << Message
                                                        << "共有 0 筆資料受影響.";
        QTest::addRow("%s: drop", db) << pg << "drop table scratch" << Message << "共有 0 筆資料受影響.";
        QTest::addRow("%s: begin is rolled back", db) << pg << "begin" << Message << "rolled back";
        QTest::addRow("%s: no transaction left", db) << pg << "update orders set Freight = Freight where OrderNo = 1003"
                                                     << Message << "共有 1 筆資料受影響.";
        QTest::addRow("%s: two statements refused", db) << pg << "delete from orders; select 1" << Message
                                                        << "One statement at a time";
        QTest::addRow("%s: NUL refused", db) << pg << QStringLiteral("delete from orders") + QChar(0) + " where OrderNo = 1003"
                                             << Message << "NUL byte";
        QTest::addRow("%s: nothing was deleted", db) << pg << "select * from orders" << 1200 << "";
        QTest::addRow("%s: line feed in a literal kept", db)
                << pg << QStringLiteral("select 1 as v where 'a\nb' = 'a' || %1(10) || 'b'").arg(pg ? "chr" : "char")
                << 1 << "";
    }
    // A body of statements is one statement.
    QTest::addRow("sqlite: trigger") << false
            << "create trigger keep_freight before update of Freight on orders when new.Freight < 0\n"
               "begin\n  select raise(abort, 'no negative freight');\n  select case when 1 then 1 end;\nend"
            << Message << "共有 0 筆資料受影響.";
    QTest::addRow("sqlite: trigger at work") << false << "update orders set Freight = -1 where OrderNo = 1003" << Message
                                             << "no negative freight";
    QTest::addRow("sqlite: trigger dropped") << false << "drop trigger keep_freight" << Message << "共有 0 筆資料受影響.";
    QTest::addRow("postgres: begin atomic") << true
            << "create function remotesql_two() returns int language sql\nbegin atomic\n  select 1;\n  select 2;\nend"
            << Message << "共有 0 筆資料受影響.";
    QTest::addRow("postgres: the function runs") << true << "select remotesql_two() as v" << 1 << "";
    QTest::addRow("postgres: function dropped") << true << "drop function remotesql_two()" << Message << "共有 0 筆資料受影響.";
    QTest::addRow("sqlite: pragma") << false << "pragma table_info(orders)" << 11 << "";
    QTest::addRow("postgres: show") << true << "show server_version" << 1 << "";
    QTest::addRow("postgres: table") << true << "table orders" << 1200 << "";
}

void tst_Execution::statement()
{
    QFETCH(bool, postgres);
    QFETCH(QString, sql);
    QFETCH(int, rows);
    QFETCH(QString, text);
    if (postgres && !m_postgresServer)
        QSKIP(qPrintable(test::postgresUnavailable()));

    TRemoteSQLHeader header;
    QByteArray payload;
    QVERIFY(ask(postgres ? m_postgres : m_sqlite, sql.toUtf8(), &header, &payload));
    QCOMPARE(header.Handle, 4242u);
    QCOMPARE(header.Size, quint32(payload.size()));
    if (rows >= 0) {
        QVERIFY2(header.Kind == rkDataResult, payload.constData());
        const Result<DataTable> table = decodePacket(payload);
        QVERIFY2(table.ok(), qPrintable(table.errorString()));
        QCOMPARE(table->rows.size(), rows);
    } else {
        QCOMPARE(header.Kind, quint8(rkTextResult));
        const QString message = QString::fromUtf8(payload);
        QVERIFY2(message.contains(text), qPrintable(message));
    }
}


void tst_Execution::waitFor(RemoteCall &call)
{
    if (!call.isFinished()) {
        QSignalSpy finished(&call, &RemoteCall::finished);
        QVERIFY(finished.wait(30000));
    }
}

qint64 tst_Execution::batchRows(const QHostAddress &server)
{
    std::unique_ptr<RemoteCall> call(m_channel->StartRemoteSQL(server.toString(), QStringLiteral("select count(*) as n from batched")));
    waitFor(*call);
    if (call->outcome() != RemoteCall::Outcome::Rows) {
        qWarning("the rows could not be counted: %s%s", qPrintable(call->errorString()), qPrintable(call->text()));
        return -1;
    }
    const Result<DataTable> table = decodePacket(call->answer());
    return table && table->rows.size() == 1 ? table->rows.first().first().toLongLong() : -1;
}

void tst_Execution::batchIsAllOrNothing_data()
{
    QTest::addColumn<bool>("postgres");
    QTest::addColumn<QStringList>("statements");
    QTest::addColumn<bool>("committed");
    QTest::addColumn<int>("failed");       // rolled back: the statement that failed
    QTest::addColumn<QString>("text");     // answered with a text: what it says (nothing applied)
    QTest::addColumn<qint64>("rowsAdded"); // to the table, once the batch is over

    for (const bool pg : {false, true}) {
        const char *db = pg ? "postgres" : "sqlite";
        QTest::addRow("%s: every statement applied", db)
                << pg
                << QStringList{QStringLiteral("insert into batched (k, v) values (1, 'a')"),
                               QStringLiteral("insert into batched (k, v) values (2, 'b')"),
                               QStringLiteral("update batched set v = v || '!' where k = 2"),
                               QStringLiteral("select k, v from batched order by k")}
                << true << 0 << QString() << qint64(2);
        QTest::addRow("%s: one fails, none applied", db)
                << pg
                << QStringList{QStringLiteral("insert into batched (k, v) values (3, 'c')"),
                               QStringLiteral("insert into batched (k, v) values (1, 'taken')"),
                               QStringLiteral("insert into batched (k, v) values (4, 'd')")}
                << false << 2 << QString() << qint64(0);
        QTest::addRow("%s: a statement that ends the transaction, refused before anything runs", db)
                << pg
                << QStringList{QStringLiteral("insert into batched (k, v) values (5, 'e')"), QStringLiteral("commit"),
                               QStringLiteral("insert into batched (k, v) values (1, 'taken')")}
                << false << 0 << QStringLiteral("begins or ends a transaction") << qint64(0);
        QTest::addRow("%s: a rollback to a savepoint stays inside", db)
                << pg
                << QStringList{QStringLiteral("savepoint s1"), QStringLiteral("insert into batched (k, v) values (6, 'f')"),
                               QStringLiteral("rollback to savepoint s1"), QStringLiteral("insert into batched (k, v) values (7, 'g')")}
                << true << 0 << QString() << qint64(1);
        // However a raw peer dresses a transaction statement up, it is refused before anything runs.
        for (const char *hidden : {"/* x */ commit", "-- x\ncommit", ";commit", "/**/END", "commit and chain",
                                   "/* x */ rollback and chain", "ROLLBACK TRANSACTION"}) {
            QTest::addRow("%s: hidden transaction statement %s", db, hidden)
                    << pg
                    << QStringList{QStringLiteral("insert into batched (k, v) values (9, 'i')"), QString::fromUtf8(hidden),
                                   QStringLiteral("insert into batched (k, v) values (10, 'j')")}
                    << false << 0 << QStringLiteral("begins or ends a transaction") << qint64(0);
        }
        QTest::addRow("%s: rollback to a savepoint, spelt long", db)
                << pg
                << QStringList{QStringLiteral("savepoint s2"), QStringLiteral("insert into batched (k, v) values (11, 'k')"),
                               QStringLiteral("rollback transaction to savepoint s2")}
                << true << 0 << QString() << qint64(0);
        QTest::addRow("%s: two statements in one item refused", db)
                << pg << QStringList{QStringLiteral("insert into batched (k, v) values (8, 'h'); select 1")}
                << false << 1 << QString() << qint64(0);
    }
}

void tst_Execution::batchAnswersOverATransferRollBack_data()
{
    QTest::addColumn<QStringList>("statements");
    const QString big = QStringLiteral("select randomblob(150000) as b");
    QTest::newRow("every statement ran") << QStringList{QStringLiteral("insert into batched (k, v) values (12, 'l')"), big, big};
    // The error text of the one that failed does not fit beside the answers before it.
    QTest::newRow("the last failed") << QStringList{QStringLiteral("insert into batched (k, v) values (12, 'l')"), big,
                                                    QStringLiteral("select * from ") + QString(60000, QLatin1Char('y'))};
}

void tst_Execution::batchAnswersOverATransferRollBack()
{
    QFETCH(QStringList, statements);
    const qint64 before = batchRows(m_sqlite);
    QVERIFY(before >= 0);
    std::unique_ptr<RemoteCall> call(m_channel->StartRemoteBatch(m_sqlite.toString(), statements));
    waitFor(*call);
    QCOMPARE(call->outcome(), RemoteCall::Outcome::FarEndError);
    QVERIFY2(call->text().contains(QLatin1String("larger than one transfer"))
                     && call->text().contains(QLatin1String("nothing of the batch was applied")),
             qPrintable(call->text().left(300)));
    QCOMPARE(batchRows(m_sqlite), before);
    // The worker that ran it is still the one that runs the next (it was not killed).
    QVERIFY(m_sqliteServer->output().count(QLatin1String("worker ended")) == 0);
}

void tst_Execution::batchIsAllOrNothing()
{
    QFETCH(bool, postgres);
    QFETCH(QStringList, statements);
    QFETCH(bool, committed);
    QFETCH(int, failed);
    QFETCH(QString, text);
    QFETCH(qint64, rowsAdded);
    if (postgres && !m_postgresServer)
        QSKIP(qPrintable(test::postgresUnavailable()));
    const QHostAddress server = postgres ? m_postgres : m_sqlite;
    {
        std::unique_ptr<RemoteCall> create(m_channel->StartRemoteSQL(
                server.toString(), QStringLiteral("create table if not exists batched (k integer primary key, v text)")));
        waitFor(*create);
        QCOMPARE(create->outcome(), RemoteCall::Outcome::RowsAffected);
    }
    const qint64 before = batchRows(server);
    QVERIFY(before >= 0);

    std::unique_ptr<RemoteCall> call(m_channel->StartRemoteBatch(server.toString(), statements));
    waitFor(*call);
    QCOMPARE(call->state(), RemoteCall::State::Answered);
    if (!text.isEmpty()) {
        QCOMPARE(call->outcome(), RemoteCall::Outcome::FarEndError);
        QVERIFY2(call->text().contains(text), qPrintable(call->text()));
    } else {
        QCOMPARE(call->outcome(), RemoteCall::Outcome::Batch);
        const std::optional<BatchAnswer> answer = call->batchAnswer();
        QVERIFY(answer);
        QCOMPARE(answer->committed, committed);
        QCOMPARE(answer->failed, failed);
        QCOMPARE(answer->answers.size(), committed ? statements.size() : failed);
        if (committed && statements.last().startsWith(QLatin1String("select"))) {
            // The rows as the transaction saw them, its own update included.
            QCOMPARE(answer->answers.last().kind, quint8(rkDataResult));
            const Result<DataTable> rows = decodePacket(answer->answers.last().payload);
            QVERIFY(rows);
            QCOMPARE(rows->rows.size(), 2);
            QCOMPARE(rows->rows.at(1).at(1).toString(), QStringLiteral("b!"));
        }
        if (!committed)
            QCOMPARE(answer->answers.last().kind, quint8(rkTextResult));
    }
    QCOMPARE(batchRows(server) - before, rowsAdded);
}

void tst_Execution::batchStoppedByItsRequesterIsRolledBack_data()
{
    QTest::addColumn<bool>("postgres");
    QTest::addColumn<bool>("gone"); // the requester vanishes without a word; else it cancels
    QTest::newRow("sqlite: cancelled") << false << false;
    QTest::newRow("sqlite: requester gone") << false << true;
    QTest::newRow("postgres: cancelled") << true << false;
    QTest::newRow("postgres: requester gone") << true << true;
}

void tst_Execution::batchStoppedByItsRequesterIsRolledBack()
{
    QFETCH(bool, postgres);
    QFETCH(bool, gone);
    if (postgres && !m_postgresServer)
        QSKIP(qPrintable(test::postgresUnavailable()));
    const QHostAddress server = postgres ? m_postgres : m_sqlite;
    const qint64 before = batchRows(server);
    QVERIFY(before >= 0);
    // A row, then a statement that runs far longer than the serving side's time-out (5 s): the
    // requester stops waiting while it runs.
    const QString slow = postgres ? QStringLiteral("select pg_sleep(60)")
                                  : QStringLiteral("select count(*) from (with recursive c(x) as (select 1 union all "
                                                   "select x + 1 from c where x < 1000000000) select x from c)");
    // (Each case's serving log line is its own: the statement names its round.)
    static int round = 0;
    const QString insert = QStringLiteral("insert into batched (k, v) values (100, 'stopped %1')").arg(++round);
    QString expected;
    if (gone) {
        // A requester that sends its batch and is never heard of again: no cancel comes. Played
        // by hand, on an address of its own.
        QUdpSocket raw;
        QVERIFY(raw.bind(test::randomLoopback(), m_port));
        const QByteArray payload = encodeBatch({insert.toUtf8(), slow.toUtf8()});
        const TRemoteSQLHeader h{4343, rkBatch, quint32(payload.size()), quint16(round), 1};
        QVERIFY(raw.writeDatagram(encodeHeader(h) + payload, server, m_port) > 0);
        QVERIFY(raw.waitForReadyRead(5000)); // acknowledged: it runs
        // The SQLite server's statement time-out is its time-out: either ends the batch first.
        // The PostgreSQL server's is longer, and the requester's time-out ends it.
        expected = QStringLiteral("batch of 2: %1 -> %2")
                           .arg(QRegularExpression::escape(insert),
                                postgres ? QStringLiteral("rolled back: its requester stopped waiting")
                                         : QStringLiteral("(rolled back: its requester stopped waiting|cancelled after 5000 ms)"));
    } else {
        std::unique_ptr<RemoteCall> call(m_channel->StartRemoteBatch(server.toString(), {insert, slow}));
        QTimer::singleShot(700, call.get(), &RemoteCall::cancel);
        waitFor(*call);
        QCOMPARE(call->state(), RemoteCall::State::Cancelled);
        expected = QStringLiteral("batch of 2: %1 -> cancelled by the requester").arg(QRegularExpression::escape(insert));
    }
    // The far side stops the statement and rolls the batch back.
    test::ServeProcess &serve = postgres ? *m_postgresServer : *m_sqliteServer;
    const auto logged = [&] { return serve.output().split(QLatin1Char('\n')).filter(insert).join(QLatin1Char('\n')); };
    QTRY_VERIFY2_WITH_TIMEOUT(logged().contains(QRegularExpression(expected)), qPrintable(logged()), 20000);
    QCOMPARE(batchRows(server), before);
}

void tst_Execution::batchToAPeerThatRunsNoneFailsAtOnce()
{
    // A machine of the base protocol: it acknowledges what it gets and never answers a probe.
    const QHostAddress basic = test::randomLoopback();
    QUdpSocket peer;
    QVERIFY(peer.bind(basic, m_port));
    int received = 0;
    connect(&peer, &QUdpSocket::readyRead, &peer, [&] {
        while (peer.hasPendingDatagrams()) {
            const QNetworkDatagram d = peer.receiveDatagram();
            if (d.data().size() >= HeaderLength) {
                ++received;
                peer.writeDatagram(d.makeReply("Received."));
            }
        }
    });
    const auto requester = std::make_unique<TMyBDERemoteSQL>(nullptr, test::machineSettings(test::randomLoopback(), m_port, 1500));
    std::unique_ptr<RemoteCall> call(requester->StartRemoteBatch(basic.toString(), {QStringLiteral("select 1")}));
    waitFor(*call);
    QCOMPARE(call->state(), RemoteCall::State::Failed);
    QVERIFY2(call->errorString().contains(QStringLiteral("does not run batches")), qPrintable(call->errorString()));
    QCOMPARE(received, 0); // nothing of the batch reached it
}

void tst_Execution::batchesWaitingForAVersionAreBounded()
{
    // A destination that takes every datagram and answers nothing: each batch waits for its
    // probe's answer, as many as calls may wait, and the next is refused at once.
    const QHostAddress silent = test::randomLoopback();
    QUdpSocket sink;
    QVERIFY(sink.bind(silent, m_port));
    const auto requester = std::make_unique<TMyBDERemoteSQL>(nullptr, test::machineSettings(test::randomLoopback(), m_port, 1500));
    std::vector<std::unique_ptr<RemoteCall>> waiting;
    for (int i = 0; i < CallRegistry::MaxCalls; ++i)
        waiting.emplace_back(requester->StartRemoteBatch(silent.toString(), {QStringLiteral("select %1").arg(i)}));
    QVERIFY(std::none_of(waiting.begin(), waiting.end(), [](const auto &c) { return c->isFinished(); }));
    std::unique_ptr<RemoteCall> over(requester->StartRemoteBatch(silent.toString(), {QStringLiteral("select 0")}));
    QCOMPARE(over->state(), RemoteCall::State::Failed);
    QVERIFY2(over->errorString().contains(QStringLiteral("calls of this process wait already")), qPrintable(over->errorString()));
    // The others end at their time-out, saying why.
    waitFor(*waiting.back());
    QVERIFY2(waiting.back()->errorString().contains(QStringLiteral("does not run batches")),
             qPrintable(waiting.back()->errorString()));
}

QTEST_GUILESS_MAIN(tst_Execution)
#include "tst_execution.moc"
