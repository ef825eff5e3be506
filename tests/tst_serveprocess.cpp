// `remotesql serve` as real processes: one holds the port, the next stands by, and takes over
// when the first ends.
#include "ServeProcess.h"
#include "TestDatabases.h"
#include "TestNet.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include <csignal>

using namespace remotesql;

// Starts the built program and judges it by its output lines, exit codes and standard error. Tests
// that serve take a random loopback address and port, so that they do not get in the way of
// another run.
class tst_ServeProcess : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void portIsClaimedByOneProcessOnly();
    void killedHolderIsReplaced();
    void badUsageExitsWithTwo_data();
    void badUsageExitsWithTwo();
    void refusesToServeUnconfined();
    void refusesARoleThatReachesTheServersFiles_data();
    void refusesARoleThatReachesTheServersFiles();

private:
    static QString program()
    {
        return test::programPath(QStringLiteral("cli/remotesql"));
    }
};

namespace {
// Takes the next line of output, whatever it says. Each call uses up a line, so the order of the
// calls must match the order in which the program prints.
QString nextLine(QProcess &process, int timeoutMs = 10000)
{
    return test::waitForLine(process, {}, timeoutMs);
}
} // namespace

// Follows two processes with the same arguments through a handover. A serving process prints three
// lines: the database, the confinement, and whether it serves or stands by.
void tst_ServeProcess::portIsClaimedByOneProcessOnly()
{
    const QString address = test::randomLoopback().toString();
    const QString port = QString::number(test::randomPort());
    const QStringList args{QStringLiteral("serve"), QStringLiteral("--bind"), address,
                           QStringLiteral("--port"), port, QStringLiteral("--timeout"),
                           QStringLiteral("2000")};

    QProcess first, second;
    first.start(program(), args);
    QVERIFY(nextLine(first).startsWith(QStringLiteral("remotesql: database DBDEMOS (QSQLITE ")));
    // What confines the statements, said at start.
    const QString confinement = nextLine(first);
    QVERIFY2(confinement.startsWith(QStringLiteral("remotesql: confinement: worker processes (")), qPrintable(confinement));
    QVERIFY2(confinement.contains(QStringLiteral("seccomp allow-list")), qPrintable(confinement));
    QCOMPARE(nextLine(first), QStringLiteral("remotesql: serving on %1:%2").arg(address, port));
    // Started after the first has said that it is serving, so there is no race for the port. The
    // two lines skipped next are its database and confinement lines.
    second.start(program(), args);
    nextLine(second);
    nextLine(second);
    QVERIFY(nextLine(second).contains(QStringLiteral("standing by as a client")));

    ::kill(pid_t(first.processId()), SIGTERM);
    QVERIFY(first.waitForFinished(10000));
    // A process that SIGTERM had simply ended would be reported as CrashExit; NormalExit with code
    // 0 shows that it handled the signal and shut down itself.
    QCOMPARE(first.exitStatus(), QProcess::NormalExit);
    QCOMPARE(first.exitCode(), 0);
    // The earlier lines have been read already, so this is the rest of the output and must be the
    // farewell alone.
    QCOMPARE(QString::fromUtf8(first.readAllStandardOutput()).trimmed(),
             QStringLiteral("remotesql: stopped"));

    // The very next line after "standing by": the database and confinement lines are not printed
    // again on taking over.
    QCOMPARE(nextLine(second), QStringLiteral("remotesql: took over %1:%2; serving").arg(address, port));
    ::kill(pid_t(second.processId()), SIGINT);
    // This one was stopped with SIGINT, which must end in the same exit code as SIGTERM did for
    // the first.
    QVERIFY(second.waitForFinished(10000));
    QCOMPARE(second.exitCode(), 0);
}

void tst_ServeProcess::killedHolderIsReplaced()
{
    // Killed outright, a holder cannot announce its end: the one standing by claims the port
    // on its own, within a fifth of a second.
    const QString address = test::randomLoopback().toString();
    const QString port = QString::number(test::randomPort());
    const QStringList args{QStringLiteral("serve"), QStringLiteral("--bind"), address, QStringLiteral("--port"), port};
    QProcess first, second;
    first.start(program(), args);
    QVERIFY(test::waitForLine(first, QStringLiteral("serving on")).contains(QStringLiteral("serving on")));
    second.start(program(), args);
    QVERIFY(test::waitForLine(second, QStringLiteral("standing by")).contains(QStringLiteral("standing by")));
    // On Unix this is SIGKILL, which a process cannot catch, so the holder gets no chance to say
    // anything.
    first.kill();
    QVERIFY(first.waitForFinished(5000));
    // Started once the holder is known to be gone, so it measures the takeover alone. The limit of
    // 3000 ms is far above the expected fifth of a second, to allow for a busy machine.
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(nextLine(second, 5000), QStringLiteral("remotesql: took over %1:%2; serving").arg(address, port));
    QVERIFY(clock.elapsed() < 3000);
    ::kill(pid_t(second.processId()), SIGTERM);
    QVERIFY(second.waitForFinished(10000));
}

// One mistake per row: 70000 is above the highest port, 65535, and a prefix of 99 is longer than
// the 32 bits of an IPv4 address.
void tst_ServeProcess::badUsageExitsWithTwo_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("no command") << QStringList{};
    QTest::newRow("unknown command") << QStringList{QStringLiteral("fly")};
    QTest::newRow("bad port") << QStringList{QStringLiteral("serve"), QStringLiteral("--port"), QStringLiteral("70000")};
    QTest::newRow("bad bind") << QStringList{QStringLiteral("serve"), QStringLiteral("--bind"), QStringLiteral("nowhere")};
    QTest::newRow("bad allow") << QStringList{QStringLiteral("serve"), QStringLiteral("--allow"), QStringLiteral("10.0.0.0/99")};
    QTest::newRow("bad timeout") << QStringList{QStringLiteral("serve"), QStringLiteral("--timeout"), QStringLiteral("-5")};
}

void tst_ServeProcess::badUsageExitsWithTwo()
{
    QFETCH(QStringList, args);
    QProcess p;
    p.start(program(), args);
    // The program has to end by itself; if it started serving in spite of the mistake, this wait
    // would run out and fail the test.
    QVERIFY(p.waitForFinished(10000));
    // 2 stands for wrong usage. A correct command line that serve refuses to carry out gives 1, as
    // the tests below expect.
    QCOMPARE(p.exitCode(), 2);
    QVERIFY(!p.readAllStandardError().isEmpty());
}

void tst_ServeProcess::refusesToServeUnconfined()
{
    // No worker program: serve would run statements inside itself, unconfined.
    const QStringList args{QStringLiteral("serve"), QStringLiteral("--bind"), test::randomLoopback().toString(),
                           QStringLiteral("--port"), QString::number(test::randomPort())};
    // setProcessEnvironment() replaces the whole environment, so the current one is copied and a
    // single variable changed.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("REMOTESQL_WORKER"), QStringLiteral("/nonexistent/remotesql-worker"));
    QProcess refused;
    refused.setProcessEnvironment(env);
    refused.start(program(), args);
    QVERIFY(refused.waitForFinished(10000));
    QCOMPARE(refused.exitCode(), 1);
    const QString why = QString::fromUtf8(refused.readAllStandardError());
    // The message must name both the cause and the option that overrides it.
    QVERIFY2(why.contains(QStringLiteral("no remotesql-worker program")) && why.contains(QStringLiteral("--unconfined")),
             qPrintable(why));

    // Told to, it serves, and says that nothing confines the statements.
    QProcess told;
    told.setProcessEnvironment(env);
    told.start(program(), args + QStringList{QStringLiteral("--unconfined")});
    // Skips the database line; the confinement line follows it.
    nextLine(told);
    const QString confinement = nextLine(told);
    QVERIFY2(confinement.startsWith(QStringLiteral("remotesql: confinement: none")), qPrintable(confinement));
    QVERIFY(nextLine(told).contains(QStringLiteral("serving on")));
    QCOMPARE(test::stopProcess(told), 0);
}

// The same superuser role is refused or served depending on its alias's allow_superuser=yes; an
// ordinary role needs no such permission.
void tst_ServeProcess::refusesARoleThatReachesTheServersFiles_data()
{
    QTest::addColumn<QString>("alias");
    QTest::addColumn<bool>("serves");
    QTest::newRow("superuser") << QStringLiteral("pgsuper") << false;
    QTest::newRow("superuser, allow_superuser=yes") << QStringLiteral("pgsuperallowed") << true;
    QTest::newRow("ordinary role") << QStringLiteral("pgtest") << true;
}

void tst_ServeProcess::refusesARoleThatReachesTheServersFiles()
{
    QFETCH(QString, alias);
    QFETCH(bool, serves);
    // Both conditions depend on the machine, so the test is skipped rather than failed without a
    // PostgreSQL server or its superuser's name.
    if (!test::postgresUnavailable().isEmpty())
        QSKIP(qPrintable(test::postgresUnavailable()));
    if (qEnvironmentVariableIsEmpty("REMOTESQL_TEST_PG_SUPERUSER"))
        QSKIP("the test server's superuser is not named (REMOTESQL_TEST_PG_SUPERUSER; scripts/test.sh sets it)");
    // Created before serve starts and, being declared first, destroyed after it, so it is there
    // for as long as the process may need it.
    const test::TestAliases aliases;
    QProcess serve;
    serve.start(program(), {QStringLiteral("serve"), QStringLiteral("--alias"), alias, QStringLiteral("--bind"),
                            test::randomLoopback().toString(), QStringLiteral("--port"),
                            QString::number(test::randomPort())});
    if (!serves) {
        QVERIFY(serve.waitForFinished(10000));
        QCOMPARE(serve.exitCode(), 1);
        const QString why = QString::fromUtf8(serve.readAllStandardError());
        QVERIFY2(why.contains(QStringLiteral("superuser")) && why.contains(QStringLiteral("allow_superuser=yes")),
                 qPrintable(why));
        return;
    }
    QVERIFY(test::waitForLine(serve, QStringLiteral("serving on")).contains(QStringLiteral("serving on")));
    // Read after the "serving on" line, so warnings printed during start-up are in. A permitted
    // superuser is served with a warning, and an ordinary role must not cause one.
    const QString warnings = QString::fromUtf8(serve.readAllStandardError());
    QCOMPARE(warnings.contains(QStringLiteral("superuser")), alias == QLatin1String("pgsuperallowed"));
    QCOMPARE(test::stopProcess(serve), 0);
}

// QProcess gets a QCoreApplication this way, without a display being needed.
QTEST_GUILESS_MAIN(tst_ServeProcess)
#include "tst_serveprocess.moc"
