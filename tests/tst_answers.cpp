// The serving side's answers through a real `remotesql serve` (machine A), asked by a machine B
// that this test plays on the wire (a socket on B's port for the answers, one for the statements)
// or by real `remotesql exec` processes:
//  - two results in pages that B's reader never finishes taking hold up only themselves: a third
//    answer to B goes at once;
//  - a requester that numbers its statements but takes no pages gets the size text, whether its
//    machine answers the probe with version 1 or not at all;
//  - a spray of cancels for every request number, without the statement's token, stops nothing;
//  - every statement writes one log line that says how it ended;
//  - a serve that ends mid-statement tells its requester so at once.
#include "FakeMachine.h"
#include "ProcessStats.h"
#include "ServeProcess.h"
#include "TestDatabases.h"
#include "TestNet.h"

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <csignal>
#include <functional>
#include <map>
#include <set>

using namespace remotesql;

namespace {
// A result of about 4 MB: some 20 pages.
const QByteArray Large = "with recursive c(x) as (select 1 union all select x + 1 from c where x < 100000) "
                         "select x, 'a line of text to make the rows wider than they are' as t from c";
// A statement that runs for a second or more, answering one row.
QString slow(int millions)
{
    return QStringLiteral("with recursive c(x) as (select 1 union all select x + 1 from c where x < %1) "
                          "select count(*) as n from c").arg(millions * 1000000);
}

} // namespace

class tst_Answers : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void slowReaderHoldsUpOnlyItsOwnResult();
    void requesterThatTakesNoPagesGetsTheSizeText_data();
    void requesterThatTakesNoPagesGetsTheSizeText();
    void errorPlaceGoesOnlyWhereItIsTaken_data();
    void errorPlaceGoesOnlyWhereItIsTaken();
    void cancelSprayStopsNothing();
    void oneLogLinePerStatement_data();
    void oneLogLinePerStatement();
    void serveEndingMidStatementTellsItsRequester();
    void forgedSourceGetsLittleBack_data();
    void forgedSourceGetsLittleBack();

private:
    std::unique_ptr<QProcess> startExec(const QStringList &args, const QString &runtime);
    // The log lines of A that name requester `handle`.
    QStringList logOf(qint64 handle);

    std::unique_ptr<test::TestAliases> m_aliases;
    QTemporaryDir m_tmp;
    quint16 m_port = 0;
    QHostAddress m_a;
    std::unique_ptr<test::ServeProcess> m_server;
    static constexpr int TimeoutMs = 6000;
};

void tst_Answers::initTestCase()
{
    m_aliases = std::make_unique<test::TestAliases>();
    m_port = test::randomPort();
    m_a = test::randomLoopback();
    m_server = std::make_unique<test::ServeProcess>(
            m_a, m_port,
            QStringList{QStringLiteral("--timeout"), QString::number(TimeoutMs), QStringLiteral("--statement-timeout"),
                        QStringLiteral("120000"), QStringLiteral("--alias"), QStringLiteral("sqlitetest")},
            test::machineEnvironment(m_tmp.filePath(QStringLiteral("runA"))));
    QVERIFY2(m_server->started(), qPrintable(m_server->output()));
}

std::unique_ptr<QProcess> tst_Answers::startExec(const QStringList &args, const QString &runtime)
{
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(test::machineEnvironment(m_tmp.filePath(runtime)));
    p->start(test::programPath(QStringLiteral("cli/remotesql")), args);
    return p;
}

QStringList tst_Answers::logOf(qint64 handle)
{
    QStringList lines;
    const QString tag = QStringLiteral(" %1#").arg(handle);
    for (const QString &l : m_server->output().split(QLatin1Char('\n'))) {
        if (l.contains(tag))
            lines << l;
    }
    return lines;
}

void tst_Answers::slowReaderHoldsUpOnlyItsOwnResult()
{
    // B and C take pages, but their readers never finish taking any: the last datagram of every
    // page goes unacknowledged, and its sender repeats it until the time-out.
    const auto slowReader = [](const TRemoteSQLHeader &h) {
        return h.Kind != rkPage || quint64(h.Chunk) * 8172 < h.Size;
    };
    test::FakeMachine b(test::randomLoopback(), m_port, m_a);
    test::FakeMachine c(test::randomLoopback(), m_port, m_a);
    QVERIFY(b.ok() && c.ok());
    b.acknowledges = slowReader;
    c.acknowledges = slowReader;
    QVERIFY(b.send(700, 1, Large));
    QVERIFY(c.send(800, 1, Large));
    const auto pagesOf = [](const test::FakeMachine &m) { return m.pages(); };
    // (The first statement of a serve starts its workers: give them a while.)
    QElapsedTimer started;
    started.start();
    while (started.elapsed() < 30000 && (pagesOf(b) == 0 || pagesOf(c) == 0)) {
        b.pump(10);
        c.pump(10);
    }
    QVERIFY2(pagesOf(b) > 0 && pagesOf(c) > 0, "no pages came");
    b.pump(200);
    c.pump(200);

    // Another answer to B, for another of its processes, goes at once.
    QElapsedTimer clock;
    clock.start();
    QVERIFY(b.send(701, 3, "select 1 as witness"));
    while (clock.elapsed() < TimeoutMs && !b.answered(3)) {
        b.pump(10);
        c.pump(10);
    }
    QVERIFY2(b.answered(3), "the witness was never answered");
    qInfo("the witness was answered after %lld ms while two results waited for their readers", clock.elapsed());
    QVERIFY2(clock.elapsed() < TimeoutMs / 3, qPrintable(QStringLiteral("%1 ms").arg(clock.elapsed())));
}

void tst_Answers::requesterThatTakesNoPagesGetsTheSizeText_data()
{
    QTest::addColumn<int>("version"); // what B answers a probe with; 0: nothing
    QTest::newRow("version 1") << 1;
    QTest::newRow("no answer to the probe") << 0;
}

void tst_Answers::requesterThatTakesNoPagesGetsTheSizeText()
{
    QFETCH(int, version);
    test::FakeMachine b(test::randomLoopback(), m_port, m_a);
    QVERIFY(b.ok());
    b.version = quint8(version);
    const quint32 handle = 710 + quint32(version);
    QVERIFY(b.send(handle, 9, Large));
    b.pump(TimeoutMs * 2, [&] { return b.answered(9); });
    QVERIFY2(b.answered(9), "no answer");
    const TRemoteSQLHeader &h = b.received.back();
    QCOMPARE(h.Kind, quint8(rkTextResult));
    QVERIFY(h.numbered());
    QCOMPARE(QString::fromUtf8(b.payloads[{9, 0}]), tooLargeText());
    QVERIFY(std::none_of(b.received.begin(), b.received.end(), [](const TRemoteSQLHeader &x) { return x.Kind == rkPage; }));
    QTRY_COMPARE_WITH_TIMEOUT(logOf(handle).size(), 1, 5000);
    QVERIFY2(logOf(handle).first().contains(QStringLiteral("takes no pages")), qPrintable(logOf(handle).first()));
}

void tst_Answers::errorPlaceGoesOnlyWhereItIsTaken_data()
{
    QTest::addColumn<int>("version"); // what B answers a probe with; 0: nothing
    QTest::addColumn<QByteArray>("statement");
    QTest::addColumn<int>("place"); // in the statement's bytes as sent; -1: the text alone (kind 2)
    // The name stands twice: SQLite names the first.
    const QByteArray twice("select 1 as a,\r\n  nosuch, nosuch");
    QTest::newRow("version 4: the text and its place") << 4 << twice << 18;
    QTest::newRow("version 3: the text alone") << 3 << twice << -1;
    QTest::newRow("no answer to the probe: the text alone") << 0 << twice << -1;
    // SQLite counts in the text as decoded, where a stray byte is the three of U+FFFD: a place
    // past it would point two bytes too far into what was sent.
    QTest::newRow("not UTF-8 before the error: the text alone") << 4 << QByteArray("select '\xff' as a, nosuch") << -1;
    QTest::newRow("not UTF-8 after the error: its place") << 4 << QByteArray("select nosuch, '\xff' as a") << 7;
    QTest::newRow("UTF-8 before the error: its place") << 4 << QByteArray("select '\xe4\xb8\xad' as a, nosuch") << 19;
}

void tst_Answers::errorPlaceGoesOnlyWhereItIsTaken()
{
    QFETCH(int, version);
    QFETCH(QByteArray, statement);
    QFETCH(int, place);
    test::FakeMachine b(test::randomLoopback(), m_port, m_a);
    QVERIFY(b.ok());
    b.version = quint8(version);
    static quint32 nextHandle = 730; // a log line of its own per row
    const quint32 handle = nextHandle++;
    QVERIFY(b.send(handle, 5, statement));
    b.pump(TimeoutMs * 2, [&] { return b.answered(5); });
    QVERIFY2(b.answered(5), "no answer");
    const TRemoteSQLHeader &h = b.received.back();
    QVERIFY(h.numbered());
    const QByteArray payload = b.payloads[{5, 0}];
    const QByteArray text = QByteArrayLiteral("no such column: nosuch");
    if (place >= 0) {
        QCOMPARE(h.Kind, quint8(rkPositionedText));
        const std::optional<PositionedText> p = decodePositionedText(payload);
        QVERIFY(p);
        QCOMPARE(p->offset, quint32(place));
        QCOMPARE(p->text, text);
    } else {
        // Exactly what a requester that takes no places always got.
        QCOMPARE(h.Kind, quint8(rkTextResult));
        QCOMPARE(payload, text);
    }
    QTRY_COMPARE_WITH_TIMEOUT(logOf(handle).size(), 1, 5000);
    QVERIFY2(logOf(handle).first().contains(QStringLiteral("no such column")), qPrintable(logOf(handle).first()));
}

void tst_Answers::cancelSprayStopsNothing()
{
    // A real requester runs a statement for a while; meanwhile cancels for its id and every
    // request number, from its address, without the statement's token. The statement takes
    // about 6 s on an idle machine and three times that beside other tests: the requester's
    // time-out leaves room for that, since the time-out is not what this test is about.
    constexpr int SprayedTimeoutMs = 90000;
    const QHostAddress b = test::randomLoopback();
    auto exec = startExec({QStringLiteral("exec"), QStringLiteral("--bind"), b.toString(), QStringLiteral("--port"),
                           QString::number(m_port), QStringLiteral("--timeout"), QString::number(SprayedTimeoutMs),
                           QStringLiteral("-t"), m_a.toString(), slow(12)},
                          QStringLiteral("runSpray"));
    QVERIFY(exec->waitForStarted());
    QElapsedTimer running;
    running.start();
    const quint32 handle = quint32(exec->processId());
    QUdpSocket forger;
    QVERIFY(forger.bind(b, 0));
    QTest::qWait(200);
    int sent = 0;
    for (quint32 request = 1; request <= 65535; ++request) {
        // Old-form cancels (no token) and ones with a token guessed.
        const QByteArray payload = request % 2 ? QByteArray(1, '\0') : encodeCancel(CancelByUser, request * 2654435761u);
        const TRemoteSQLHeader h{handle, rkCancel, quint32(payload.size()), quint16(request), 1};
        if (forger.writeDatagram(encodeHeader(h) + payload, m_a, m_port) > 0)
            ++sent;
        // Paced, so that the serving side's socket takes every one of them.
        if (request % 128 == 0)
            QTest::qWait(2);
    }
    qInfo("%d cancels sprayed in %lld ms, %s", sent, running.elapsed(),
          logOf(handle).isEmpty() ? "the statement still running" : "the statement already ended");
    // It may have ended during the spray already (the spray ran the event loop): waiting then
    // says false.
    const bool ended = exec->state() == QProcess::NotRunning || exec->waitForFinished(SprayedTimeoutMs + 10000);
    // (QVERIFY2 builds its message whether or not the check holds: read the error output once.)
    const QString err = QString::fromUtf8(exec->readAllStandardError());
    const QString story = QStringLiteral("exit %1 after %2 ms: %3\nits log: %4")
                                  .arg(exec->exitCode())
                                  .arg(running.elapsed())
                                  .arg(err, logOf(handle).join(QLatin1Char('\n')));
    QVERIFY2(ended, qPrintable(story));
    QVERIFY2(exec->exitStatus() == QProcess::NormalExit && exec->exitCode() == 0, qPrintable(story));
    QCOMPARE(QString::fromUtf8(exec->readAllStandardOutput()), QStringLiteral("12000000\n"));
    QTRY_COMPARE_WITH_TIMEOUT(logOf(handle).size(), 1, 5000);
    QVERIFY2(logOf(handle).first().contains(QStringLiteral("-> 1 rows")), qPrintable(logOf(handle).first()));
}

void tst_Answers::oneLogLinePerStatement_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("rows") << QStringList{} << "select 1 as a union all select 2" << "-> 2 rows (";
    QTest::newRow("rows changed") << QStringList{} << "create table if not exists answers_t(x)" << "-> 0 rows changed (";
    QTest::newRow("error") << QStringList{} << "selec 1" << "-> error: ";
    QTest::newRow("cancelled at the requester's time-out")
            << QStringList{QStringLiteral("--timeout"), QStringLiteral("700")} << slow(40)
            << "-> cancelled by the requester (its time-out) (";
    QTest::newRow("a result in pages") << QStringList{QStringLiteral("--format"), QStringLiteral("csv")}
                                       << QString::fromUtf8(Large) << "-> 100000 rows in ";
    QTest::newRow("stopped after enough rows") << QStringList{QStringLiteral("--max-rows"), QStringLiteral("10")}
                                               << QString::fromUtf8(Large) << "-> cancelled by the requester";
}

void tst_Answers::oneLogLinePerStatement()
{
    QFETCH(QStringList, options);
    QFETCH(QString, sql);
    QFETCH(QString, outcome);
    const QHostAddress b = test::randomLoopback();
    auto exec = startExec(QStringList{QStringLiteral("exec"), QStringLiteral("--bind"), b.toString(), QStringLiteral("--port"),
                                      QString::number(m_port), QStringLiteral("-t")}
                                  + options + QStringList{m_a.toString(), sql},
                          QStringLiteral("runLog") + QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_')));
    QVERIFY(exec->waitForStarted());
    const qint64 handle = exec->processId();
    QVERIFY(exec->waitForFinished(60000));
    QTRY_VERIFY_WITH_TIMEOUT(!logOf(handle).isEmpty(), 10000);
    // Whatever comes later, one line and no more: a later statement's line comes first.
    auto marker = startExec({QStringLiteral("exec"), QStringLiteral("--bind"), b.toString(), QStringLiteral("--port"),
                             QString::number(m_port), m_a.toString(), QStringLiteral("select 'marker'")},
                            QStringLiteral("runMarker"));
    QVERIFY(marker->waitForStarted());
    const qint64 markerHandle = marker->processId();
    QVERIFY(marker->waitForFinished(20000));
    QTRY_VERIFY_WITH_TIMEOUT(!logOf(markerHandle).isEmpty(), 10000);
    const QStringList lines = logOf(handle);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().contains(outcome), qPrintable(lines.first()));
}

void tst_Answers::serveEndingMidStatementTellsItsRequester()
{
    const quint16 port = test::randomPort();
    const QHostAddress a = test::randomLoopback(), b = test::randomLoopback();
    test::ServeProcess server(a, port, {QStringLiteral("--timeout"), QStringLiteral("30000")},
                              test::machineEnvironment(m_tmp.filePath(QStringLiteral("runEndA"))));
    QVERIFY2(server.started(), qPrintable(server.output()));
    auto exec = startExec({QStringLiteral("exec"), QStringLiteral("--bind"), b.toString(), QStringLiteral("--port"),
                           QString::number(port), QStringLiteral("--timeout"), QStringLiteral("30000"), a.toString(),
                           slow(200)},
                          QStringLiteral("runEndB"));
    QVERIFY(exec->waitForStarted());
    // Mid-statement: a worker of the server has been running it for a moment (a statement
    // that had not reached the server when it ended is not what this is about).
    const qint64 servePid = server.process().processId();
    const auto running = [servePid] {
        const QList<qint64> workers = test::workersOf(servePid);
        return std::any_of(workers.begin(), workers.end(), [](qint64 w) { return test::cpuTicks(w) >= 20; });
    };
    QTRY_VERIFY_WITH_TIMEOUT(running(), 20000);
    QElapsedTimer clock;
    clock.start();
    ::kill(pid_t(servePid), SIGTERM);
    QVERIFY(exec->waitForFinished(30000));
    const qint64 ms = clock.elapsed();
    const QString err = QString::fromUtf8(exec->readAllStandardError());
    qInfo("the requester heard of the end after %lld ms: %s", ms, qPrintable(err.trimmed()));
    QVERIFY2(err.contains(QStringLiteral("shutting down")), qPrintable(err));
    QCOMPARE(exec->exitCode(), 3);
    QVERIFY2(ms < 5000, qPrintable(QStringLiteral("%1 ms").arg(ms)));
    server.terminate();
    QVERIFY2(server.output().contains(QStringLiteral("-> stopped: the server is shutting down")), qPrintable(server.output()));
}

void tst_Answers::forgedSourceGetsLittleBack_data()
{
    QTest::addColumn<bool>("keyed");   // the serving machine holds a key (a plain statement is refused)
    QTest::addColumn<bool>("numbered");
    QTest::newRow("plain statement") << false << false;
    QTest::newRow("numbered statement") << false << true;
    QTest::newRow("plain statement to a keyed machine") << true << false;
    QTest::newRow("numbered statement to a keyed machine") << true << true;
}

// A statement forged with the address of a machine whose port is open but silent (it answers
// nothing, as a victim does that never asked): what the serving side sends there weighs no more
// than three times the forged datagram, however large the result, until the time-out.
void tst_Answers::forgedSourceGetsLittleBack()
{
    QFETCH(bool, keyed);
    QFETCH(bool, numbered);
    const quint16 port = test::randomPort();
    const QHostAddress a = test::randomLoopback();
    QStringList args{QStringLiteral("--timeout"), QStringLiteral("2000")};
    if (keyed) {
        const QString keyFile = m_tmp.filePath(QStringLiteral("forged.key"));
        QFile f(keyFile);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray(32, 'k').toBase64() + "\n");
        f.close();
        QVERIFY(f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        args << QStringLiteral("--key-file") << keyFile;
    }
    test::ServeProcess server(a, port, args, test::machineEnvironment(m_tmp.filePath(QStringLiteral("runForgedA"))));
    QVERIFY2(server.started(), qPrintable(server.output()));
    const QHostAddress victim = test::randomLoopback();
    QUdpSocket silent, forger;
    QVERIFY(silent.bind(victim, port));
    QVERIFY(forger.bind(victim, 0));
    // About 70 bytes of statement, for a result of some 170 KB.
    const QByteArray sql = "select * from orders o, (select 1 union all select 2) -- padding.";
    const TRemoteSQLHeader h{4242, rkSQLRequest, quint32(sql.size()), quint16(numbered ? 77 : 0), quint8(numbered ? 1 : 0)};
    const QByteArray forged = encodeHeader(h) + sql;
    QVERIFY(forger.writeDatagram(forged, a, port) == forged.size());
    // Until the serving side gave up on the answer (its time-out), everything that reached B.
    qsizetype received = 0;
    int datagrams = 0;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 4000) {
        if (silent.waitForReadyRead(50)) {
            while (silent.hasPendingDatagrams()) {
                received += silent.receiveDatagram().data().size();
                ++datagrams;
            }
        }
    }
    qInfo("%lld bytes in %d datagrams for a forged datagram of %lld bytes (%.1fx)", qint64(received), datagrams,
          qint64(forged.size()), double(received) / double(forged.size()));
    QVERIFY(received > 0 || keyed); // it was answered, within the bound
    QVERIFY2(received <= 3 * forged.size(), qPrintable(QStringLiteral("%1 bytes").arg(received)));
    QTRY_VERIFY_WITH_TIMEOUT(server.output().contains(QStringLiteral(" 4242#")), 5000);
}

QTEST_GUILESS_MAIN(tst_Answers)
#include "tst_answers.moc"
