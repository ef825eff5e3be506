// Statements sent to a real serving process: the answer comes back as a data packet or a
// message text, whatever happens at the far end.
#include "BDERemoteSQLS.h"
#include "DataPacket.h"
#include "Database.h"
#include "ServeProcess.h"
#include "TestDatabases.h"
#include "TestNet.h"

#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>
#include <QElapsedTimer>
#include <QNetworkDatagram>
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

private:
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
            QVERIFY(q.exec(QStringLiteral("CREATE TABLE orders (OrderNo INTEGER PRIMARY KEY, Freight NUMERIC(10,2))")));
            QVERIFY(q.exec(QStringLiteral("INSERT INTO orders SELECT 1002 + g, g * 1.25 FROM generate_series(1, 1200) g")));
        }
        m_postgresServer = std::make_unique<test::ServeProcess>(
                m_postgres, m_port,
                QStringList{QStringLiteral("--timeout"), QStringLiteral("5000"),
                            QStringLiteral("--alias"), QStringLiteral("pgtest")},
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

QTEST_GUILESS_MAIN(tst_Execution)
#include "tst_execution.moc"
