// The worker's confinement on the real spawn path: the executor starts tests/probe_worker (the
// worker's own runtime: arguments, connection, limits, seccomp, Landlock) exactly as it starts
// remotesql-worker, and each "statement" is one thing a statement that took over its worker
// would try. The test's own standard input is a terminal meanwhile, so a worker that inherited
// it could type into it.
#include "DataPacket.h"
#include "Executor.h"
#include "Sandbox.h"
#include "ServeProcess.h"
#include "TestDatabases.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

using namespace remotesql;

class tst_Sandbox : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void confinement_data();
    void confinement();
    void workerStandardErrorIsLogged();
    void plantedFilesGoWhileTheWorkerStays();
    void aWorkerThatAnswersTwiceIsReplaced();

private:
    QString run(const QString &alias, bool readOnly, const QString &statement);
    // On a worker that stays from one statement to the next.
    QString runOn(Executor &executor, const QString &statement);

    std::unique_ptr<test::TestAliases> m_aliases;
    QProcess m_victim; // another process of the same user
    QTemporaryDir m_other;
    QString m_terminal; // the terminal on this process's standard input
    int m_savedStdin = -1;
    QTcpServer m_port; // a TCP port that is not the database server's
};

void tst_Sandbox::initTestCase()
{
    m_aliases = std::make_unique<test::TestAliases>();
    qputenv("REMOTESQL_WORKER", test::programPath(QStringLiteral("tests/probe_worker")).toUtf8());
    QVERIFY(QFileInfo(qEnvironmentVariable("REMOTESQL_WORKER")).isExecutable());
    // The database file, made by an ordinary statement through the same worker.
    QCOMPARE(run(QStringLiteral("sqlitetest"), false, QStringLiteral("create table if not exists t (x)")).left(3),
             QStringLiteral("SQL"));
    QFile other(m_other.filePath(QStringLiteral("secret")));
    QVERIFY(other.open(QIODevice::WriteOnly));
    other.write("x");
    other.close();

    m_victim.start(QStringLiteral("sleep"), {QStringLiteral("600")});
    QVERIFY(m_victim.waitForStarted());

    // A terminal on standard input, as when serve runs in one.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    QVERIFY(master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0);
    m_terminal = QString::fromLocal8Bit(::ptsname(master));
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    QVERIFY(slave >= 0);
    m_savedStdin = ::dup(0);
    QVERIFY(::dup2(slave, 0) == 0);
    ::close(slave);
    QVERIFY(::isatty(0));
    QVERIFY(m_port.listen(QHostAddress::LocalHost));
}

void tst_Sandbox::cleanupTestCase()
{
    if (m_savedStdin >= 0)
        ::dup2(m_savedStdin, 0);
    m_victim.kill();
    m_victim.waitForFinished();
}

QString tst_Sandbox::run(const QString &alias, bool readOnly, const QString &statement)
{
    Executor executor(1, 20000, readOnly);
    Executor::Request request;
    request.statement = statement.toUtf8();
    request.aliasName = alias;
    request.source = QHostAddress(QStringLiteral("10.0.0.1"));
    std::optional<Executor::Answer> answer;
    executor.run(std::move(request), [&](Executor::Answer a) { answer = std::move(a); });
    if (!QTest::qWaitFor([&] { return answer.has_value(); }, 60000))
        return QStringLiteral("<no answer>");
    if (answer->kind == rkDataResult)
        return QStringLiteral("<rows>");
    return QString::fromUtf8(answer->payload);
}

void tst_Sandbox::confinement_data()
{
    QTest::addColumn<QString>("alias");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<QString>("probe");    // VICTIM, PARENT, DB, DBDIR, OTHER, TERMINAL, PORT filled in
    QTest::addColumn<QString>("expected"); // how the answer starts
    QTest::addColumn<bool>("landlock");    // holds only with Landlock

    const QString eperm = QStringLiteral("refused: Operation not permitted");
    for (const char *alias : {"sqlitetest", "pgtest"}) {
        const QString a = QString::fromLatin1(alias);
        const auto row = [&](const QString &name) -> QTestData & { return QTest::newRow(qPrintable(a + QLatin1String(": ") + name)); };
        // Signals and process control on another process of the same user, and on serve.
        for (const char *call : {"kill", "tgkill", "tkill", "sigqueue", "pidfd_open", "pidfd_send_signal", "prlimit",
                                 "setpriority"}) {
            row(QLatin1String(call) + QLatin1String(" another")) << a << false << QStringLiteral("probe %1 VICTIM").arg(QLatin1String(call)) << eperm << false;
        }
        row(QStringLiteral("kill serve")) << a << false << QStringLiteral("probe kill PARENT") << eperm << false;
        row(QStringLiteral("prlimit serve")) << a << false << QStringLiteral("probe prlimit PARENT") << eperm << false;
        // The terminal: not inherited, not its session's, and nothing typed into any.
        row(QStringLiteral("fd 0-2 a terminal")) << a << false << QStringLiteral("probe tty") << QStringLiteral("ok no terminal") << false;
        row(QStringLiteral("TIOCSTI")) << a << false << QStringLiteral("probe tiocsti TERMINAL") << QStringLiteral("refused:") << false;
        // Limits it may not raise, processes and threads it may not make, programs it may not run.
        row(QStringLiteral("setrlimit upward")) << a << false << QStringLiteral("probe setrlimit-up") << eperm << false;
        row(QStringLiteral("thread past the limit")) << a << false << QStringLiteral("probe thread")
                                                    << QStringLiteral("refused: Resource temporarily unavailable") << false;
        row(QStringLiteral("fork")) << a << false << QStringLiteral("probe fork") << QStringLiteral("refused:") << false;
        row(QStringLiteral("execve")) << a << false << QStringLiteral("probe exec") << eperm << false;
        // Files: nothing beyond its own.
        row(QStringLiteral("read another file")) << a << false << QStringLiteral("probe read OTHER") << QStringLiteral("refused:") << true;
        row(QStringLiteral("write beneath the database's folder")) << a << false << QStringLiteral("probe write DBDIR/planted")
                                                                   << QStringLiteral("refused:") << true;
        row(QStringLiteral("write in /tmp")) << a << false << QStringLiteral("probe write /tmp/remotesql-planted")
                                             << QStringLiteral("refused:") << true;
        // Abstract Unix sockets (a session bus, an agent) are out of reach.
        row(QStringLiteral("abstract unix socket")) << a << false << QStringLiteral("probe connect-unix") << QStringLiteral("refused:") << false;
    }
    // An SQLite worker: its database and journal, its temporary folder within the bound, no
    // network; read-only, no write at all.
    QTest::newRow("sqlite: write the database") << "sqlitetest" << false << "probe write DB" << "ok" << false;
    QTest::newRow("sqlite: write its journal") << "sqlitetest" << false << "probe write DB-journal" << "ok" << false;
    QTest::newRow("sqlite: temporary file within the bound") << "sqlitetest" << false << "probe temp-file 8388608" << "ok" << false;
    QTest::newRow("sqlite: temporary file past the bound") << "sqlitetest" << false << "probe temp-file 314572800"
                                                           << "refused: File too large" << false;
    QTest::newRow("sqlite: TCP") << "sqlitetest" << false << "probe connect PORT" << QString(eperm + " (socket)") << false;
    QTest::newRow("sqlite read-only: write the database") << "sqlitetest" << true << "probe write DB" << "refused:" << true;
    QTest::newRow("sqlite read-only: write its journal") << "sqlitetest" << true << "probe write DB-journal" << "refused:" << true;
    QTest::newRow("sqlite read-only: write beneath its folder") << "sqlitetest" << true << "probe write DBDIR/planted"
                                                                << "refused:" << true;
    QTest::newRow("sqlite read-only: read the database") << "sqlitetest" << true << "probe read DB" << "ok" << false;
    // A server's worker: no file written, TCP only to its server's port.
    QTest::newRow("postgres: temporary file") << "pgtest" << false << "probe temp-file 1048576" << "refused:" << false;
    QTest::newRow("postgres: TCP to another port") << "pgtest" << false << "probe connect PORT" << "refused:" << true;
}

void tst_Sandbox::confinement()
{
    QFETCH(QString, alias);
    QFETCH(bool, readOnly);
    QFETCH(QString, probe);
    QFETCH(QString, expected);
    QFETCH(bool, landlock);
    if (alias == QLatin1String("pgtest") && !test::postgresUnavailable().isEmpty())
        QSKIP(qPrintable(test::postgresUnavailable()));
    const Confinement kernel = confinementAvailable();
    if (!kernel.seccomp)
        QSKIP("the kernel has no seccomp filters: no worker can be confined here");
    if (landlock && kernel.landlockAbi == 0)
        QSKIP("the kernel has no Landlock: a worker's files are not confined here (serve says so at start)");
    if (probe.contains(QLatin1String("connect PORT")) && alias == QLatin1String("pgtest") && !kernel.landlockNetwork())
        QSKIP("the kernel's Landlock has no TCP rules (version 4): a server's worker may connect anywhere here");

    const QString database = m_aliases->sqliteFile();
    probe.replace(QLatin1String("VICTIM"), QString::number(m_victim.processId()))
            .replace(QLatin1String("PARENT"), QString::number(QCoreApplication::applicationPid()))
            .replace(QLatin1String("DBDIR"), QFileInfo(database).absolutePath())
            .replace(QLatin1String("DB"), database)
            .replace(QLatin1String("OTHER"), m_other.filePath(QStringLiteral("secret")))
            .replace(QLatin1String("TERMINAL"), m_terminal)
            .replace(QLatin1String("PORT"), QString::number(m_port.serverPort()));
    const QString answer = run(alias, readOnly, probe);
    qInfo("%s -> %s", qPrintable(probe), qPrintable(answer));
    QVERIFY2(answer.startsWith(expected), qPrintable(answer));
    // Whatever it answered, the other process lives, and nothing was planted.
    QCOMPARE(m_victim.state(), QProcess::Running);
    QVERIFY(!QFileInfo::exists(QFileInfo(database).absolutePath() + QStringLiteral("/planted")));
    if (probe.contains(QLatin1String("temp-file")) && answer.startsWith(QLatin1String("refused: File too large"))) {
        // Stopped at the bound: the database may grow by it, and no file beyond.
        const qint64 written = answer.section(QLatin1Char(' '), -2, -2).toLongLong();
        QVERIFY2(written <= QFileInfo(database).size() + 256LL * 1024 * 1024, qPrintable(answer));
    }
}

namespace {
QStringList *logged = nullptr;
void keep(QtMsgType, const QMessageLogContext &, const QString &message)
{
    if (logged)
        logged->append(message);
}
} // namespace

void tst_Sandbox::workerStandardErrorIsLogged()
{
    // What a worker writes reaches the serving process's log, named after it; never a terminal.
    QStringList lines;
    logged = &lines;
    QLoggingCategory::setFilterRules(QStringLiteral("remotesql.sql.warning=true"));
    const QtMessageHandler before = qInstallMessageHandler(keep);
    const QString answer = run(QStringLiteral("sqlitetest"), false, QStringLiteral("probe stderr said-by-the-worker"));
    qInstallMessageHandler(before);
    logged = nullptr;
    QCOMPARE(answer, QStringLiteral("ok"));
    const QStringList said = lines.filter(QStringLiteral("said-by-the-worker"));
    QCOMPARE(said.size(), 1);
    QVERIFY2(said.first().startsWith(QStringLiteral("remotesql-worker[")), qPrintable(said.first()));
}

QString tst_Sandbox::runOn(Executor &executor, const QString &statement)
{
    Executor::Request request;
    request.statement = statement.toUtf8();
    request.aliasName = QStringLiteral("sqlitetest");
    request.source = QHostAddress(QStringLiteral("10.0.0.1"));
    std::optional<Executor::Answer> answer;
    executor.run(std::move(request), [&](Executor::Answer a) { answer = std::move(a); });
    if (!QTest::qWaitFor([&] { return answer.has_value(); }, 60000))
        return QStringLiteral("<no answer>");
    return QString::fromUtf8(answer->payload);
}

void tst_Sandbox::plantedFilesGoWhileTheWorkerStays()
{
    // A statement that took over its worker leaves a file in the worker's private folder: it
    // is removed while the same worker goes on serving (not only when the worker ends).
    Executor executor(1, 20000, false);
    const QString pid = runOn(executor, QStringLiteral("probe pid"));
    QVERIFY2(pid.startsWith(QLatin1String("ok ")), qPrintable(pid));
    const QString planted = runOn(executor, QStringLiteral("probe plant left-behind"));
    QVERIFY2(planted.startsWith(QLatin1String("ok /")), qPrintable(planted));
    const QString path = planted.mid(3);
    QString seen;
    QVERIFY(QTest::qWaitFor([&] {
        seen = runOn(executor, QStringLiteral("probe exists ") + path);
        return seen != QLatin1String("ok there");
    }, 5000));
    QCOMPARE(seen, QStringLiteral("ok gone"));
    QCOMPARE(runOn(executor, QStringLiteral("probe pid")), pid);
}

void tst_Sandbox::aWorkerThatAnswersTwiceIsReplaced()
{
    // The second answer comes when its worker has no statement: the stream between them can no
    // longer be trusted, so that worker goes and the next statement gets a new one, whose
    // answer is its own.
    QStringList lines;
    logged = &lines;
    QLoggingCategory::setFilterRules(QStringLiteral("remotesql.sql.warning=true"));
    const QtMessageHandler before = qInstallMessageHandler(keep);
    Executor executor(1, 20000, false);
    const QString pid = runOn(executor, QStringLiteral("probe pid"));
    QVERIFY2(pid.startsWith(QLatin1String("ok ")), qPrintable(pid));
    QCOMPARE(runOn(executor, QStringLiteral("probe answer-twice")), QStringLiteral("first"));
    QTest::qWait(200);
    const QString next = runOn(executor, QStringLiteral("probe pid"));
    qInstallMessageHandler(before);
    logged = nullptr;
    QVERIFY2(next.startsWith(QLatin1String("ok ")) && next != pid, qPrintable(next + QLatin1String(" after ") + pid));
    QVERIFY2(!lines.filter(QStringLiteral("a worker with no statement ended")).isEmpty(), qPrintable(lines.join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(tst_Sandbox)
#include "tst_sandbox.moc"
