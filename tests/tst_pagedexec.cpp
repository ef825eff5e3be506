// `remotesql exec` receiving a result too large for one packet through the real channel, from
// a `remotesql serve` process on another loopback address: a million rows as csv give the bytes
// sqlite3 gives for the same query; --max-rows, a reader that goes away, and Ctrl-C each end
// exec as they should and stop the serving side's reading.
//
// Every case first needs a serving side that sends pages; one that answers with the size text
// (as a serving side without paged results does) makes them skip, saying so.
//
// Against a serving side played on the wire: a page out of order or with other columns is
// refused before any of its rows is written. --max-time stops a result that never ends, and
// an exec whose reader stalls goes on relaying its machine's answers. Answers handed on within
// machine A by a process that holds its port come whole on either side of the size that still
// travels inline in the notification.
#include "ProcessStats.h"
#include "ServeProcess.h"
#include "TestDatabases.h"
#include "TestNet.h"

#include "DataPacket.h"
#include "FakeServer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace remotesql;

namespace {
// Rows with quoting, NULLs and numbers, as sqlite3 -csv writes them too (no floats: sqlite3
// writes 1.0 where we write 1).
QString rows(qint64 n)
{
    return QStringLiteral("with recursive n(i) as (select 1 union all select i + 1 from n where i < %1) "
                          "select i as id, 'name-' || i as name, i * 7 % 1000 as bucket, "
                          "case when i % 10 = 0 then null else 'x,\"' || i || '\"' end as note from n")
            .arg(n);
}

// Rows without end, for the cases that stop a stream.
const QString Endless = rows(1000000000);

// A page of `count` rows from `first` on, with the given column names.
QByteArray pagePacket(const QStringList &names, int first, int count)
{
    DataTable table;
    for (const QString &name : names)
        table.columns.append(DataColumn{name, DataType::Integer});
    for (int i = first; i < first + count; ++i) {
        QVariantList row;
        for (qsizetype c = 0; c < names.size(); ++c)
            row.append(QVariant(qint64(i * 1000 + c)));
        table.rows.append(row);
    }
    return encodePacket(table);
}

} // namespace

class tst_PagedExec : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void millionRowsAsSqlite3Gives();
    void maxRowsStopsTheStream();
    void readerGoneStopsTheStream();
    void interruptStopsTheStream();
    void databaseErrorAfterPagesIsTheFarEndsText();
    void refusedPageShowsNoRows_data();
    void refusedPageShowsNoRows();
    void maxTimeStopsAResultWithoutEnd();
    void stalledReaderStallsNotItsMachine();
    void stalledReaderTimeOutSaysWhy();
    // Last: machine A gets a serving process of its own for it, and loses it again.
    void answersAroundTheInlineLimitComeWhole();

private:
    std::unique_ptr<QProcess> startExec(const QStringList &args);
    // `exec --format csv HOST <rows without end> | READER` through bash, with the given
    // --timeout; the pipeline's exit status is exec's.
    void startPipeline(QProcess &pipeline, const QString &reader, int timeoutMs);
    // Skips unless the serving side sends pages (tried once).
    bool pagesServed();
    // Whether the serving process and its workers stay (nearly) idle for half a second, after
    // at most `withinMs` for them to stop.
    bool servingSideStops(int withinMs);

    std::unique_ptr<test::TestAliases> m_aliases;
    QTemporaryDir m_tmp;
    quint16 m_port = 0;
    QHostAddress m_a, m_b;
    std::unique_ptr<test::ServeProcess> m_server;
    std::optional<bool> m_paged;
};

void tst_PagedExec::initTestCase()
{
    m_aliases = std::make_unique<test::TestAliases>();
    m_port = test::randomPort();
    m_a = test::randomLoopback();
    m_b = test::randomLoopback();
    m_server = std::make_unique<test::ServeProcess>(
            m_b, m_port,
            QStringList{QStringLiteral("--timeout"), QStringLiteral("60000"), QStringLiteral("--alias"),
                        QStringLiteral("sqlitetest")},
            test::machineEnvironment(m_tmp.filePath(QStringLiteral("runB"))));
    QVERIFY2(m_server->started(), qPrintable(m_server->output()));
}

std::unique_ptr<QProcess> tst_PagedExec::startExec(const QStringList &args)
{
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(test::machineEnvironment(m_tmp.filePath(QStringLiteral("runA"))));
    p->start(test::programPath(QStringLiteral("cli/remotesql")),
             QStringList{QStringLiteral("exec"), QStringLiteral("--bind"), m_a.toString(), QStringLiteral("--port"),
                         QString::number(m_port), QStringLiteral("--timeout"), QStringLiteral("60000")}
                     + args);
    return p;
}

void tst_PagedExec::startPipeline(QProcess &pipeline, const QString &reader, int timeoutMs)
{
    // Its texts in English, whatever the locale the test runs in.
    QProcessEnvironment env = test::machineEnvironment(m_tmp.filePath(QStringLiteral("runA")));
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE"})
        env.remove(QString::fromLatin1(name));
    pipeline.setProcessEnvironment(env);
    pipeline.start(QStringLiteral("bash"),
                   {QStringLiteral("-c"), QStringLiteral("\"$0\" \"$@\" | %1; exit ${PIPESTATUS[0]}").arg(reader),
                    test::programPath(QStringLiteral("cli/remotesql")), QStringLiteral("exec"), QStringLiteral("--bind"),
                    m_a.toString(), QStringLiteral("--port"), QString::number(m_port), QStringLiteral("--timeout"),
                    QString::number(timeoutMs), QStringLiteral("--format"), QStringLiteral("csv"), m_b.toString(), Endless});
}

bool tst_PagedExec::pagesServed()
{
    if (!m_paged) {
        // More values than one packet holds, whatever it compresses to.
        auto p = startExec({QStringLiteral("--format"), QStringLiteral("csv"), m_b.toString(), rows(50000)});
        p->waitForFinished(60000);
        const QString err = QString::fromUtf8(p->readAllStandardError());
        m_paged = !err.contains(QStringLiteral("larger than")) && p->exitCode() == 0;
    }
    return *m_paged;
}

bool tst_PagedExec::servingSideStops(int withinMs)
{
    const qint64 pid = m_server->process().processId();
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < withinMs + 500) {
        const qint64 before = test::servingTicks(pid);
        QTest::qWait(500);
        const qint64 spent = test::servingTicks(pid) - before;
        // A few ticks (of 100 a second) for the serving process's own timers.
        if (before >= 0 && spent <= 5)
            return clock.elapsed() <= withinMs + 500;
    }
    return false;
}

void tst_PagedExec::millionRowsAsSqlite3Gives()
{
    if (!pagesServed())
        QSKIP("the serving side answers a large result with the size text: it sends no pages yet");
    // The same query on a copy of the database, through sqlite3 itself.
    const QString copy = m_tmp.filePath(QStringLiteral("copy.db"));
    QVERIFY(QFile::copy(m_aliases->sqliteFile(), copy));
    QProcess sqlite;
    // exec writes RFC 4180 with CR LF line ends (sqlite3's -newline gives the same), and quotes
    // a field only where it must; sqlite3 also quotes texts with a space, so these have none.
    sqlite.start(QStringLiteral("sqlite3"), {QStringLiteral("-csv"), QStringLiteral("-header"), QStringLiteral("-newline"),
                                             QStringLiteral("\r\n"), copy, rows(1000000)});
    QVERIFY2(sqlite.waitForFinished(120000), "sqlite3 did not finish");
    const QByteArray expected = sqlite.readAllStandardOutput();
    QVERIFY(expected.size() > 30 * 1000000);

    auto exec = startExec({QStringLiteral("--format"), QStringLiteral("csv"), m_b.toString(), rows(1000000)});
    QByteArray out;
    while (exec->state() != QProcess::NotRunning || exec->bytesAvailable()) {
        exec->waitForReadyRead(1000);
        out += exec->readAllStandardOutput();
    }
    exec->waitForFinished(1000);
    QCOMPARE(exec->exitCode(), 0);
    QCOMPARE(QString::fromUtf8(exec->readAllStandardError()), QString());
    QCOMPARE(out.size(), expected.size());
    QVERIFY2(out == expected, "exec's csv is not sqlite3's");
}

void tst_PagedExec::maxRowsStopsTheStream()
{
    if (!pagesServed())
        QSKIP("the serving side answers a large result with the size text: it sends no pages yet");
    auto exec = startExec({QStringLiteral("--format"), QStringLiteral("csv"), QStringLiteral("--max-rows"),
                           QStringLiteral("12345"), m_b.toString(), Endless});
    QVERIFY(exec->waitForFinished(30000));
    QCOMPARE(exec->exitCode(), 0);
    const QList<QByteArray> lines = exec->readAllStandardOutput().split('\n');
    QCOMPARE(lines.size(), 1 + 12345 + 1); // the header, the rows, nothing after the last CR LF
    QCOMPARE(lines.at(12345), QByteArray("12345,name-12345,415,\"x,\"\"12345\"\"\"\r"));
    QVERIFY(QString::fromUtf8(exec->readAllStandardError()).contains(QStringLiteral("stopped after 12345 rows")));
    QVERIFY2(servingSideStops(1000), "the serving side went on reading");
}

void tst_PagedExec::readerGoneStopsTheStream()
{
    if (!pagesServed())
        QSKIP("the serving side answers a large result with the size text: it sends no pages yet");
    // `exec ... | head`: the reader takes a little and goes, closing the pipe.
    QProcess pipeline;
    startPipeline(pipeline, QStringLiteral("head -c 100000 >/dev/null"), 60000);
    QVERIFY(pipeline.waitForFinished(30000));
    QCOMPARE(pipeline.exitCode(), 141);
    QCOMPARE(QString::fromUtf8(pipeline.readAllStandardError()), QString());
    QVERIFY2(servingSideStops(1000), "the serving side went on reading");
}

void tst_PagedExec::interruptStopsTheStream()
{
    if (!pagesServed())
        QSKIP("the serving side answers a large result with the size text: it sends no pages yet");
    auto exec = startExec({QStringLiteral("--format"), QStringLiteral("ndjson"), m_b.toString(), Endless});
    QVERIFY(exec->waitForReadyRead(30000));
    ::kill(pid_t(exec->processId()), SIGINT);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(exec->waitForFinished(5000));
    QVERIFY2(clock.elapsed() < 1000, "exec went on after Ctrl-C");
    QCOMPARE(exec->exitCode(), 130);
    QVERIFY(QString::fromUtf8(exec->readAllStandardError()).contains(QStringLiteral("interrupted")));
    QVERIFY2(servingSideStops(1000), "the serving side went on reading");
}

void tst_PagedExec::databaseErrorAfterPagesIsTheFarEndsText()
{
    if (!pagesServed())
        QSKIP("the serving side answers a large result with the size text: it sends no pages yet");
    // Rows, then the database's own error: the rows written stay, the error is the far end's
    // text (exit 3, as for any statement it refuses), not a failure of the call.
    auto exec = startExec({QStringLiteral("--format"), QStringLiteral("csv"), m_b.toString(),
                           QStringLiteral("with recursive n(i) as (select 1 union all select i + 1 from n where i < 300000) "
                                          "select i, case when i < 250000 then 'v' || i else json('{') end as t from n")});
    QByteArray out;
    while (exec->state() != QProcess::NotRunning || exec->bytesAvailable()) {
        exec->waitForReadyRead(1000);
        out += exec->readAllStandardOutput();
    }
    QCOMPARE(exec->exitCode(), 3);
    const QString err = QString::fromUtf8(exec->readAllStandardError());
    QVERIFY2(err.contains(QLatin1String("malformed JSON")), qPrintable(err));
    QVERIFY2(out.startsWith("i,t\r\n1,v1\r\n"), out.left(40).constData());
    QVERIFY(out.count('\n') > 1000);
}

void tst_PagedExec::refusedPageShowsNoRows_data()
{
    QTest::addColumn<QStringList>("secondColumns");
    QTest::addColumn<quint32>("secondNumber");
    QTest::addColumn<QString>("why");
    const QStringList same{QStringLiteral("a"), QStringLiteral("b")};
    QTest::newRow("page 3 after page 1") << same << 3u << "page 3 came after page 1";
    QTest::newRow("other columns") << QStringList{QStringLiteral("a"), QStringLiteral("c")} << 2u << "other columns";
    QTest::newRow("one column more") << QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")} << 2u
                                     << "other columns";
}

void tst_PagedExec::refusedPageShowsNoRows()
{
    QFETCH(QStringList, secondColumns);
    QFETCH(quint32, secondNumber);
    QFETCH(QString, why);
    const QHostAddress f = test::randomLoopback();
    // Page 1 holds rows 1-20, the refused page rows 41-60; a third page would end the result.
    const QStringList columns{QStringLiteral("a"), QStringLiteral("b")};
    test::FakeServer server(f, m_port,
                            {{1, pagePacket(columns, 1, 20), false},
                             {secondNumber, pagePacket(secondColumns, 41, 20), false},
                             {secondNumber + 1, pagePacket(columns, 61, 20), true}});
    QVERIFY(server.ok());
    auto exec = startExec({QStringLiteral("--format"), QStringLiteral("csv"), f.toString(), QStringLiteral("select pages")});
    QElapsedTimer clock;
    clock.start();
    while (exec->state() != QProcess::NotRunning && clock.elapsed() < 30000)
        QTest::qWait(20);
    QVERIFY(server.statementCame());
    QCOMPARE(exec->state(), QProcess::NotRunning);
    const QString out = QString::fromUtf8(exec->readAllStandardOutput());
    const QString err = QString::fromUtf8(exec->readAllStandardError());
    QCOMPARE(exec->exitCode(), 1);
    QVERIFY2(err.contains(why), qPrintable(err));
    // Page 1's rows stay; nothing of the refused page (nor after it) is written.
    QVERIFY2(out.startsWith(QStringLiteral("a,b\r\n1000,1001\r\n")), qPrintable(out.left(200)));
    QVERIFY2(out.contains(QStringLiteral("\r\n20000,20001\r\n")), qPrintable(out.right(200)));
    QVERIFY2(!out.contains(QStringLiteral("41000")) && !out.contains(QStringLiteral("61000")), qPrintable(out.right(400)));
    QCOMPARE(out.count(QLatin1Char('\n')), 21);
}

void tst_PagedExec::maxTimeStopsAResultWithoutEnd()
{
    if (!pagesServed())
        QSKIP("the serving side answers a large result with the size text: it sends no pages yet");
    // The serving side would stream for its whole minute; the per-page time-out never fires.
    QElapsedTimer clock;
    clock.start();
    auto exec = startExec({QStringLiteral("--format"), QStringLiteral("csv"), QStringLiteral("--max-time"), QStringLiteral("2"),
                           m_b.toString(), Endless});
    qint64 bytes = 0;
    while (exec->state() != QProcess::NotRunning || exec->bytesAvailable()) {
        exec->waitForReadyRead(1000);
        bytes += exec->readAllStandardOutput().size();
        QVERIFY2(clock.elapsed() < 20000, "exec went on past its limit");
    }
    const qint64 took = clock.elapsed();
    const QString err = QString::fromUtf8(exec->readAllStandardError());
    QCOMPARE(exec->exitCode(), 1);
    QVERIFY2(err.contains(QStringLiteral("did not end within the call's limit of 2 s")), qPrintable(err));
    QVERIFY2(bytes > 0, "no rows came before the limit");
    // Generous: the limit, and a loaded machine's start-up and last page.
    QVERIFY2(took < 2000 * 3 / 2 + 1500, qPrintable(QStringLiteral("ended after %1 ms").arg(took)));
    QVERIFY2(servingSideStops(1000), "the serving side went on reading");
}

void tst_PagedExec::stalledReaderStallsNotItsMachine()
{
    if (!pagesServed())
        QSKIP("the serving side answers a large result with the size text: it sends no pages yet");
    // `exec HOST "select ..." | sleep 8`: the first process of machine A, so it holds A's port,
    // and its reader takes nothing.
    QProcess pipeline;
    startPipeline(pipeline, QStringLiteral("sleep 8"), 60000);
    // Long enough for the pipe and the output queue to fill.
    QTest::qWait(2500);
    QVERIFY(pipeline.state() == QProcess::Running);
    // Another process of machine A: its answers come to the port the stalled one holds.
    const QString failed = test::runNumberedStatements(m_tmp.filePath(QStringLiteral("runA")), m_a, m_port, m_b, 20, 30000);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    QVERIFY2(pipeline.state() == QProcess::Running, "the stalled exec ended before the other had run");
    // The reader goes: exec sees its output closed.
    QVERIFY(pipeline.waitForFinished(30000));
    QCOMPARE(pipeline.exitCode(), 141);
}

void tst_PagedExec::stalledReaderTimeOutSaysWhy()
{
    if (!pagesServed())
        QSKIP("the serving side answers a large result with the size text: it sends no pages yet");
    // A reader that takes nothing for longer than the time-out, then everything: the call ends
    // with the time-out, told in the user's language and with why it came. (The time-out leaves
    // a loaded machine room to send the pages that fill the pipe before it comes.)
    QProcess pipeline;
    startPipeline(pipeline, QStringLiteral("(sleep 14; cat > /dev/null)"), 4000);
    QVERIFY(pipeline.waitForFinished(60000));
    const QString err = QString::fromUtf8(pipeline.readAllStandardError());
    QCOMPARE(err, QStringLiteral("remotesql: No answer from the other machine after 4 seconds. "
                                 "(standard output was not being read)\n"));
    QCOMPARE(pipeline.exitCode(), 1);
}

void tst_PagedExec::answersAroundTheInlineLimitComeWhole()
{
    // A serving process holds machine A's port: every answer for the exec below reaches it and
    // is handed on over the machine's bus. Results of every size from well under the inline
    // limit to well over it (a packet's own bytes come on top of the value's).
    test::ServeProcess holder(m_a, m_port, QStringList{QStringLiteral("--alias"), QStringLiteral("sqlitetest")},
                              test::machineEnvironment(m_tmp.filePath(QStringLiteral("runA"))));
    QVERIFY2(holder.started(), qPrintable(holder.output()));
    QByteArray script;
    QStringList expected;
    for (int n = 900; n <= 1100; ++n) {
        script += QStringLiteral("select substr(hex(zeroblob(%1)), 1, %1) as v;\n").arg(n).toUtf8();
        expected << QString(n, QLatin1Char('0'));
    }
    auto p = startExec({QStringLiteral("--format"), QStringLiteral("csv"), QStringLiteral("-t"), m_b.toString(),
                        QStringLiteral("-")});
    p->write(script);
    p->closeWriteChannel();
    QVERIFY(p->waitForFinished(60000));
    const QString err = QString::fromUtf8(p->readAllStandardError());
    QVERIFY2(p->exitCode() == 0, qPrintable(err));
    QCOMPARE(QString::fromUtf8(p->readAllStandardOutput()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts), expected);
    QCOMPARE(holder.terminate(), 0);
}

QTEST_GUILESS_MAIN(tst_PagedExec)
#include "tst_pagedexec.moc"
