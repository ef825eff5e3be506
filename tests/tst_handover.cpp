// The port of a machine changing hands while its processes wait for answers. Machine B runs no
// `serve`: eight `remotesql exec` processes of B each run a script against machine A, and the
// first of them (which holds B's port, and so takes every answer for all eight) ends first:
// normally, or killed outright. Every statement of the others must be answered, and none run
// twice (A's log names every statement it ran by requester and request number). A tenth of the
// statements answer with a result of several datagrams, so that the holder also ends in the
// middle of collecting one.
#include "ServeProcess.h"
#include "TestNet.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <map>
#include <memory>
#include <set>

using namespace remotesql;

class tst_Handover : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void holderEnds_data();
    void holderEnds();

private:
    std::unique_ptr<QProcess> startExec(const QString &script, const QString &outFile);

    QTemporaryDir m_tmp;
    quint16 m_port = 0;
    QHostAddress m_a, m_b;
    std::unique_ptr<test::ServeProcess> m_server;
};

namespace {
constexpr int Processes = 8;
constexpr int Statements = 2000;
// A result of 2,000 rows: a data packet of several datagrams.
constexpr char Large[] = "with recursive c(x) as (select 1 union all select x + 1 from c where x < 2000) select x from c;\n";
constexpr int LargeRows = 2000;

// The script of `statements` statements, every tenth a large result; the rows it prints.
QByteArray script(int statements, qint64 *rows)
{
    QByteArray text;
    *rows = 0;
    for (int i = 1; i <= statements; ++i) {
        if (i % 10 == 0) {
            text += Large;
            *rows += LargeRows;
        } else {
            text += "select 1 as v;\n";
            *rows += 1;
        }
    }
    return text;
}

qint64 linesIn(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    return f.readAll().count('\n');
}
} // namespace

void tst_Handover::initTestCase()
{
    m_port = test::randomPort();
    m_a = test::randomLoopback();
    m_b = test::randomLoopback();
    m_server = std::make_unique<test::ServeProcess>(
            m_a, m_port, QStringList{QStringLiteral("--timeout"), QStringLiteral("5000")},
            test::machineEnvironment(m_tmp.filePath(QStringLiteral("runA"))));
    QVERIFY2(m_server->started(), qPrintable(m_server->output()));
}

std::unique_ptr<QProcess> tst_Handover::startExec(const QString &script, const QString &outFile)
{
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(test::machineEnvironment(m_tmp.filePath(QStringLiteral("runB"))));
    p->setStandardOutputFile(outFile);
    p->start(test::programPath(QStringLiteral("cli/remotesql")),
             {QStringLiteral("exec"), QStringLiteral("--bind"), m_b.toString(), QStringLiteral("--port"),
              QString::number(m_port), QStringLiteral("--timeout"), QStringLiteral("5000"), QStringLiteral("--format"),
              QStringLiteral("csv"), QStringLiteral("-t"), m_a.toString(), QStringLiteral("-f"), script});
    return p;
}

void tst_Handover::holderEnds_data()
{
    QTest::addColumn<bool>("killed");
    QTest::newRow("the holder ends") << false;
    QTest::newRow("the holder is killed") << true;
}

void tst_Handover::holderEnds()
{
    QFETCH(bool, killed);
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_'));
    // The holder's script is short when it ends by itself, so that it ends while the others run.
    qint64 rows = 0, holderRows = 0;
    const QByteArray full = script(Statements, &rows);
    const QByteArray shortScript = script(Statements / 8, &holderRows);
    const QString fullPath = m_tmp.filePath(tag + QStringLiteral("-full.sql"));
    const QString shortPath = m_tmp.filePath(tag + QStringLiteral("-short.sql"));
    for (const auto &[path, text] : {std::pair{fullPath, full}, std::pair{shortPath, shortScript}}) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(text), qint64(text.size()));
    }

    // The first process holds B's port: the others start once it has answers.
    std::vector<std::unique_ptr<QProcess>> execs;
    std::vector<qint64> pids;
    QStringList outputs;
    for (int i = 0; i < Processes; ++i)
        outputs << m_tmp.filePath(QStringLiteral("%1-out%2.txt").arg(tag).arg(i));
    execs.push_back(startExec(killed ? fullPath : shortPath, outputs.at(0)));
    QVERIFY(execs.front()->waitForStarted());
    pids.push_back(execs.front()->processId());
    QTRY_VERIFY_WITH_TIMEOUT((m_server->output(), linesIn(outputs.at(0)) > 0), 20000);
    for (int i = 1; i < Processes; ++i) {
        execs.push_back(startExec(fullPath, outputs.at(i)));
        QVERIFY(execs.back()->waitForStarted());
        pids.push_back(execs.back()->processId());
    }
    const qint64 holderPid = pids.front();
    if (killed) {
        // Killed while the others are well under way.
        QTRY_VERIFY_WITH_TIMEOUT((m_server->output(), linesIn(outputs.at(1)) > rows / 8), 60000);
        ::kill(pid_t(holderPid), SIGKILL);
    }
    // Meanwhile A's log is read as it comes: a full pipe would stall A itself.
    const auto allEnded = [&] {
        m_server->output();
        return std::all_of(execs.begin(), execs.end(), [](const auto &p) { return p->state() == QProcess::NotRunning; });
    };
    QTRY_VERIFY_WITH_TIMEOUT(allEnded(), 240000);
    for (int i = 0; i < Processes; ++i) {
        if (i == 0 && killed)
            continue;
        const QString err = QString::fromUtf8(execs.at(i)->readAllStandardError());
        QVERIFY2(execs.at(i)->exitStatus() == QProcess::NormalExit && execs.at(i)->exitCode() == 0,
                 qPrintable(QStringLiteral("exec %1: exit %2, %3").arg(i).arg(execs.at(i)->exitCode()).arg(err)));
        QCOMPARE(linesIn(outputs.at(i)), i == 0 ? holderRows : rows);
    }

    // A ran each statement once: every requester's request numbers are logged once each.
    std::map<qint64, int> ranBy;
    std::set<std::pair<qint64, int>> seen;
    const QRegularExpression line(QStringLiteral(" (\\d+)#(\\d+) "));
    const QString log = m_server->output();
    for (const QString &l : log.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch m = line.match(l);
        if (!m.hasMatch())
            continue;
        const std::pair<qint64, int> key{m.captured(1).toLongLong(), m.captured(2).toInt()};
        if (std::find(pids.begin(), pids.end(), key.first) == pids.end())
            continue;
        QVERIFY2(seen.insert(key).second, qPrintable(QStringLiteral("run twice: %1").arg(l)));
        ++ranBy[key.first];
    }
    for (int i = 1; i < Processes; ++i)
        QCOMPARE(ranBy[pids.at(i)], Statements);
}

QTEST_GUILESS_MAIN(tst_Handover)
#include "tst_handover.moc"
