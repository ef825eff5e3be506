// Worker processes that misbehave, as seen by the serving thread that drives them all from its
// event loop: each request is answered exactly once (never, once cancelled), the thread keeps
// answering the others, and every worker process and its private folder goes, however its
// statement ended it and whenever the executor itself ends (even inside an answer's taker).
// The workers are tests/probe_worker (the real runtime, with probes that stop at the worst
// moment) or small shell programs that speak the frame format badly.
#include "DataPacket.h"
#include "Executor.h"
#include "ProcessStats.h"
#include "ServeProcess.h"
#include "TestDatabases.h"
#include "WorkerFrame.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTest>

#include <map>
#include <memory>
#include <optional>

#include <unistd.h>

using namespace remotesql;

namespace {
// 200000 rows: many pages.
const QByteArray ManyRows = "with recursive c(x) as (select 1 union all select x + 1 from c where x < 200000) "
                            "select x, 'row ' || x as t from c";

// A printf command of the shell that writes `bytes` to the worker's socket.
QByteArray printfToSocket(const QByteArray &bytes)
{
    QByteArray escaped;
    for (const char c : bytes)
        escaped += '\\' + QByteArray::number(quint8(c), 8).rightJustified(3, '0');
    return "printf '" + escaped + "' >&3";
}

QByteArray frameOf(const WorkerAnswer &answer)
{
    return encodeFrame(encodeWorkerAnswer(answer));
}

QByteArray onePage()
{
    DataTable table;
    table.columns = {DataColumn{QStringLiteral("n"), DataType::Integer}};
    table.rows = {{QVariant(qint64(1))}};
    return encodePacket(table);
}

const QByteArray Ready = printfToSocket(encodeFrame({}));

QStringList *logged = nullptr;
void keep(QtMsgType, const QMessageLogContext &, const QString &message)
{
    if (logged)
        logged->append(message);
}
} // namespace

class tst_WorkerAttacks : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void aWorkerThatMisbehavesIsAnsweredOnceAndGoes_data();
    void aWorkerThatMisbehavesIsAnsweredOnceAndGoes();
    void aWorkerThatNeverStartsMayBeCancelledOrEnded_data();
    void aWorkerThatNeverStartsMayBeCancelledOrEnded();
    void aStopThatMeetsAPageLeavesTheWorkerReadyForTheNext_data();
    void aStopThatMeetsAPageLeavesTheWorkerReadyForTheNext();
    void theExecutorMayEndInsideAnAnswer_data();
    void theExecutorMayEndInsideAnAnswer();
    void aWorkerFloodingItsStandardErrorDoesNotHoldTheOthers();
    void manySourcesWithCrashingWorkersAreEachAnsweredOnce();

private:
    // A worker program: a shell script with `body` after its shebang.
    QString fakeWorker(const QByteArray &body);
    QStringList workerFolders() const;
    // Every worker process is gone (reaped: no zombie) and its folder removed.
    bool nothingLeft() const;
    // Runs a request whose answers are all kept under `key`.
    void submit(Executor &executor, const QString &key, const QByteArray &sql, const QHostAddress &source,
                quint16 request, Executor::Page onPage = {});
    int answersOf(const QString &key) const
    {
        const auto it = m_answers.find(key);
        return it == m_answers.end() ? 0 : int(it->second.size());
    }
    QString firstOf(const QString &key) const
    {
        const auto it = m_answers.find(key);
        return it == m_answers.end() || it->second.isEmpty() ? QString() : it->second.first();
    }

    std::unique_ptr<test::TestAliases> m_aliases;
    std::unique_ptr<QTemporaryDir> m_tempParent; // where this test's workers get their folders
    QTemporaryDir m_programs;
    int m_programCount = 0;
    std::map<QString, QStringList> m_answers;
    const QHostAddress m_a{QStringLiteral("10.0.0.1")};
    const QHostAddress m_b{QStringLiteral("10.0.0.2")};
};

void tst_WorkerAttacks::initTestCase()
{
    m_aliases = std::make_unique<test::TestAliases>();
    QVERIFY(m_programs.isValid());
    QVERIFY(QFileInfo(test::programPath(QStringLiteral("tests/probe_worker"))).isExecutable());
}

void tst_WorkerAttacks::init()
{
    m_answers.clear();
    m_tempParent = std::make_unique<QTemporaryDir>();
    QVERIFY(m_tempParent->isValid());
    qputenv("SQLITE_TMPDIR", QFile::encodeName(m_tempParent->path()));
    qputenv("REMOTESQL_WORKER", QFile::encodeName(test::programPath(QStringLiteral("tests/probe_worker"))));
    QVERIFY(test::workersOf(::getpid()).isEmpty());
}

void tst_WorkerAttacks::cleanup()
{
    qInstallMessageHandler(nullptr);
    logged = nullptr;
}

QString tst_WorkerAttacks::fakeWorker(const QByteArray &body)
{
    const QString path = m_programs.filePath(QStringLiteral("worker%1.sh").arg(++m_programCount));
    QFile script(path);
    if (!script.open(QIODevice::WriteOnly) || script.write("#!/bin/sh\n" + body + '\n') < 0)
        return {};
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

QStringList tst_WorkerAttacks::workerFolders() const
{
    return QDir(m_tempParent->path()).entryList({QStringLiteral("remotesql-worker-*")}, QDir::Dirs | QDir::Hidden);
}

bool tst_WorkerAttacks::nothingLeft() const
{
    return test::workersOf(::getpid()).isEmpty() && workerFolders().isEmpty();
}

void tst_WorkerAttacks::submit(Executor &executor, const QString &key, const QByteArray &sql,
                               const QHostAddress &source, quint16 request, Executor::Page onPage)
{
    Executor::Request r;
    r.statement = sql;
    r.aliasName = QStringLiteral("sqlitetest");
    r.source = source;
    r.handle = 7;
    r.request = request;
    r.onPage = std::move(onPage);
    executor.run(std::move(r), [this, key](Executor::Answer a) {
        m_answers[key] << (a.kind == rkTextResult ? QString::fromUtf8(a.payload) : QStringLiteral("<rows>"));
    });
}

void tst_WorkerAttacks::aWorkerThatMisbehavesIsAnsweredOnceAndGoes_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("answer"); // how each of two statements in a row is answered
    QTest::addColumn<QString>("second"); // when the second is answered otherwise
    const QString endedIt = QStringLiteral("The statement ended the worker: ");
    const QByteArray hello = frameOf({rkTextResult, "hello", QStringLiteral("probe")});
    QByteArray slowly = "for b in";
    for (const char c : hello)
        slowly += ' ' + QByteArray::number(quint8(c), 8).rightJustified(3, '0');
    slowly += "; do printf \"\\\\$b\" >&3; sleep 0.02; done";
    QTest::newRow("ready, then deaf to its statement and its interrupt")
            << "trap '' USR1\n" + Ready + "\nexec sleep 60" << Executor::statementTimeoutText(1000) << QString();
    QTest::newRow("a frame header over the limit") << Ready + "\nsleep 0.2\nprintf '\\377\\377\\377\\177' >&3\nexec sleep 60"
                                                   << endedIt + QStringLiteral("killed") << QString();
    QTest::newRow("an answer a byte at a time") << Ready + '\n' + slowly + "\nexec sleep 60" << QStringLiteral("hello")
                                                << Executor::statementTimeoutText(1000); // the same, asleep
    QTest::newRow("an answer, then garbage") << Ready + '\n' + printfToSocket(hello + "\377\377\377\377") + "\nexec sleep 60"
                                             << QStringLiteral("hello") << QString();
    QTest::newRow("its socket closed, still running")
            << "trap '' USR1 TERM\n" + Ready + "\nexec 3>&-\nexec sleep 60" << endedIt + QStringLiteral("killed") << QString();
    QTest::newRow("gone right after its ready frame") << Ready + "\nexit 7" << endedIt << QString();
    QTest::newRow("a ready frame that is not empty") << printfToSocket(encodeFrame("x")) + "\nexec sleep 60" << endedIt << QString();
    QTest::newRow("a page nobody asked for")
            << Ready + '\n' + printfToSocket(frameOf({rkPage, onePage(), QString()})) + "\nexec sleep 60"
            << endedIt + QStringLiteral("it sent a page nobody asked for") << QString();
    QTest::newRow("a batch answer to a statement")
            << Ready + '\n' + printfToSocket(frameOf({rkBatchResult, "x", QString()})) + "\nexec sleep 60"
            << endedIt + QStringLiteral("it sent an answer of kind 7 to a statement") << QString();
    QTest::newRow("two answers to one statement")
            << Ready + '\n' + printfToSocket(hello + frameOf({rkTextResult, "second", QStringLiteral("probe")})) + "\nexec sleep 60"
            << QStringLiteral("hello") << QString();
}

void tst_WorkerAttacks::aWorkerThatMisbehavesIsAnsweredOnceAndGoes()
{
    QFETCH(QByteArray, script);
    QFETCH(QString, answer);
    QFETCH(QString, second);
    qputenv("REMOTESQL_WORKER", QFile::encodeName(fakeWorker(script)));
    {
        Executor executor(1, 1000, false);
        // The second waits for the first's worker, and gets a new one of the same kind.
        submit(executor, QStringLiteral("first"), "select 1", m_a, 1);
        submit(executor, QStringLiteral("second"), "select 2", m_a, 2);
        QTRY_VERIFY_WITH_TIMEOUT(answersOf(QStringLiteral("second")) > 0, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(answersOf(QStringLiteral("first")) > 0, 20000);
        QVERIFY2(firstOf(QStringLiteral("first")).startsWith(answer), qPrintable(firstOf(QStringLiteral("first"))));
        QVERIFY2(firstOf(QStringLiteral("second")).startsWith(second.isEmpty() ? answer : second),
                 qPrintable(firstOf(QStringLiteral("second"))));
        // Killed ones are reaped by the executor's own watch, their folders with them; the
        // last worker may still be there, waiting for a statement.
        QTRY_VERIFY_WITH_TIMEOUT(test::workersOf(::getpid()).size() <= 1 && workerFolders().size() <= 1, 5000);
        QTest::qWait(300); // a second answer would be there by now
        QCOMPARE(answersOf(QStringLiteral("first")), 1);
        QCOMPARE(answersOf(QStringLiteral("second")), 1);
    }
    QVERIFY2(nothingLeft(), qPrintable(workerFolders().join(QLatin1Char(' '))));
}

void tst_WorkerAttacks::aWorkerThatNeverStartsMayBeCancelledOrEnded_data()
{
    QTest::addColumn<bool>("cancel"); // else the executor ends
    QTest::newRow("cancelled") << true;
    QTest::newRow("the executor ends") << false;
}

void tst_WorkerAttacks::aWorkerThatNeverStartsMayBeCancelledOrEnded()
{
    QFETCH(bool, cancel);
    qputenv("REMOTESQL_WORKER", QFile::encodeName(fakeWorker("exec sleep 60")));
    auto executor = std::make_unique<Executor>(1, 0, false);
    submit(*executor, QStringLiteral("never"), "select 1", m_a, 1);
    QTRY_COMPARE_WITH_TIMEOUT(test::workersOf(::getpid()).size(), 1, 5000);
    QCOMPARE(workerFolders().size(), 1);
    if (cancel) {
        executor->cancel(m_a, 7, 1);
        QTRY_VERIFY_WITH_TIMEOUT(nothingLeft(), 5000);
        QTest::qWait(300);
    } else {
        executor.reset();
        QVERIFY(nothingLeft());
    }
    QCOMPARE(answersOf(QStringLiteral("never")), 0);
}

void tst_WorkerAttacks::aStopThatMeetsAPageLeavesTheWorkerReadyForTheNext_data()
{
    QTest::addColumn<bool>("cancel"); // else the statement's time-out stops it
    QTest::newRow("cancelled") << true;
    QTest::newRow("timed out") << false;
}

void tst_WorkerAttacks::aStopThatMeetsAPageLeavesTheWorkerReadyForTheNext()
{
    // The first statement's worker answers its interrupt with a page, and cannot be told to stop
    // reading (its socket's reading side is shut): it is dropped there and then. The statement
    // queued behind it gets a new worker, and nothing of the first statement's stop is left for
    // it: its pages come as asked.
    QFETCH(bool, cancel);
    QStringList lines;
    logged = &lines;
    QLoggingCategory::setFilterRules(QStringLiteral("remotesql.sql.warning=true"));
    qInstallMessageHandler(keep);
    Executor executor(1, cancel ? 0 : 1500, false);
    const auto noPages = [](QByteArray) {};
    int pages = 0;
    submit(executor, QStringLiteral("first"), "probe page-when-interrupted", m_a, 1, noPages);
    submit(executor, QStringLiteral("second"), ManyRows, m_a, 2, [&pages](QByteArray) { ++pages; });
    if (cancel) {
        QTRY_VERIFY_WITH_TIMEOUT(!lines.filter(QStringLiteral("probe waits for its interrupt")).isEmpty(), 10000);
        executor.cancel(m_a, 7, 1);
    }
    QTRY_VERIFY_WITH_TIMEOUT(pages > 0 || answersOf(QStringLiteral("second")) > 0, 20000);
    QVERIFY2(pages == 1 && answersOf(QStringLiteral("second")) == 0, qPrintable(firstOf(QStringLiteral("second"))));
    if (cancel)
        QCOMPARE(answersOf(QStringLiteral("first")), 0);
    else
        QCOMPARE(m_answers[QStringLiteral("first")], QStringList{Executor::statementTimeoutText(1500)});
    executor.cancel(m_a, 7, 2);
}

void tst_WorkerAttacks::theExecutorMayEndInsideAnAnswer_data()
{
    QTest::addColumn<QByteArray>("statement");
    QTest::addColumn<bool>("paged");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<QString>("answer");
    QTest::newRow("its own answer") << QByteArray("select 1") << false << 0 << QStringLiteral("<rows>");
    QTest::newRow("its worker crashed") << QByteArray("probe crash") << false << 0
                                        << QStringLiteral("The statement ended the worker: killed by signal 11");
    QTest::newRow("a page meets its time-out") << QByteArray("probe page-when-interrupted") << true << 1000
                                               << Executor::statementTimeoutText(1000);
    QTest::newRow("its time-out comes while a page waits") << QByteArray("probe deaf-after-page") << true << 1000
                                                           << Executor::statementTimeoutText(1000);
}

void tst_WorkerAttacks::theExecutorMayEndInsideAnAnswer()
{
    QFETCH(QByteArray, statement);
    QFETCH(bool, paged);
    QFETCH(int, timeoutMs);
    QFETCH(QString, answer);
    auto executor = std::make_unique<Executor>(2, timeoutMs, false);
    std::optional<Executor::Answer> got;
    int calls = 0;
    Executor::Request r;
    r.statement = statement;
    r.aliasName = QStringLiteral("sqlitetest");
    r.source = m_a;
    if (paged)
        r.onPage = [](QByteArray) {}; // never taken
    executor->run(std::move(r), [&](Executor::Answer a) {
        ++calls;
        got = std::move(a);
        executor.reset();
    });
    // Another statement is running on the other worker meanwhile (stopped by the same time-out,
    // perhaps answered before the executor goes).
    submit(*executor, QStringLiteral("other"), "probe deaf-after-page", m_b, 1, [](QByteArray) {});
    QTRY_VERIFY_WITH_TIMEOUT(got.has_value(), 20000);
    QVERIFY(!executor);
    QCOMPARE(calls, 1);
    const QString text = got->kind == rkTextResult ? QString::fromUtf8(got->payload) : QStringLiteral("<rows>");
    QVERIFY2(text.startsWith(answer), qPrintable(text));
    // Processes killed on the way are reaped, and their folders removed, with no executor left
    // to watch them.
    QTRY_VERIFY_WITH_TIMEOUT(nothingLeft(), 5000);
    QTest::qWait(200);
    QCOMPARE(calls, 1);
    QVERIFY(answersOf(QStringLiteral("other")) <= 1);
}

void tst_WorkerAttacks::aWorkerFloodingItsStandardErrorDoesNotHoldTheOthers()
{
    // One worker writes to its standard error as fast as it can for seconds: the serving
    // thread reads it as it comes, and goes on serving the other worker meanwhile.
    constexpr int FloodMs = 8000;
    Executor executor(2, 0, false);
    submit(executor, QStringLiteral("flood"), QByteArray("probe stderr-flood ") + QByteArray::number(FloodMs), m_a, 1);
    QTest::qWait(500); // it floods by now
    submit(executor, QStringLiteral("other"), "probe pid", m_b, 1);
    QTRY_VERIFY_WITH_TIMEOUT(answersOf(QStringLiteral("other")) > 0, FloodMs / 2);
    QVERIFY2(answersOf(QStringLiteral("flood")) == 0, "the other was answered only once the flood was over");
    QTRY_COMPARE_WITH_TIMEOUT(m_answers[QStringLiteral("flood")], QStringList{QStringLiteral("ok flooded")}, 3 * FloodMs);
}

void tst_WorkerAttacks::manySourcesWithCrashingWorkersAreEachAnsweredOnce()
{
    // Six machines send statements that crash their workers, plant files in their folders,
    // run and are cancelled; more than the queue holds. Each one not cancelled is answered
    // once (run, refused or ended with its worker), the queue never holds more than its
    // bound, and in the end no worker, zombie or folder is left.
    const QByteArray kinds[] = {"probe crash", "probe pid", "select 1", "probe plant planted", "probe crash"};
    QStringList expected, cancelled;
    {
        Executor executor(4, 5000, false);
        int most = 0;
        quint16 request = 0;
        for (int round = 0; round < 15; ++round) {
            for (int s = 1; s <= 6; ++s) {
                const QHostAddress source(QStringLiteral("10.0.1.%1").arg(s));
                const QString key = QStringLiteral("%1/%2").arg(s).arg(++request);
                submit(executor, key, kinds[(round + s) % 5], source, request);
                most = std::max(most, executor.queued());
                if (request % 7 == 0) {
                    executor.cancel(source, 7, request);
                    cancelled << key;
                } else {
                    expected << key;
                }
            }
            QTest::qWait(20);
        }
        QVERIFY2(most <= Executor::MaxQueued, qPrintable(QString::number(most)));
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(expected.begin(), expected.end(), [&](const QString &k) { return answersOf(k) > 0; }),
                                 120000);
        QCOMPARE(executor.queued(), 0);
        QTest::qWait(300); // a second answer would be there by now
        for (const QString &key : std::as_const(expected))
            QVERIFY2(answersOf(key) == 1, qPrintable(key + QLatin1String(": ") + m_answers[key].join(QLatin1String(" | "))));
        for (const QString &key : std::as_const(cancelled))
            QVERIFY2(answersOf(key) == 0, qPrintable(key + QLatin1String(": ") + firstOf(key)));
        int crashed = 0;
        for (const auto &[key, answers] : m_answers)
            crashed += answers.first().startsWith(QLatin1String("The statement ended the worker: killed by signal 11"));
        QVERIFY(crashed > 0);
        // The workers still there keep their folders, but nothing planted in them.
        QTRY_VERIFY_WITH_TIMEOUT(test::workersOf(::getpid()).size() <= 4 && workerFolders().size() <= 4, 5000);
        const auto nothingPlanted = [this] {
            const QStringList folders = workerFolders();
            return std::all_of(folders.begin(), folders.end(), [&](const QString &f) {
                return QDir(m_tempParent->filePath(f)).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
            });
        };
        QTRY_VERIFY_WITH_TIMEOUT(nothingPlanted(), 5000);
    }
    QVERIFY2(nothingLeft(), qPrintable(workerFolders().join(QLatin1Char(' '))));
}

QTEST_GUILESS_MAIN(tst_WorkerAttacks)
#include "tst_workerattacks.moc"
