/*
 * Runs the command-line program in child processes and watches what it prints. waitForLine() takes
 * lines out of the process for good, so the constructor passes m_output to keep them, and output()
 * and terminate() append what comes later; together they hold the log in order. stopProcess() ends
 * a process in one place for tests and for terminate(), which the destructor calls as well.
 */
#include "ServeProcess.h"

#include <sys/prctl.h>

#include <QDeadlineTimer>

#include <csignal>

namespace remotesql::test {

// REMOTESQL_BIN_DIR has to be set; without it the path starts at the root folder.
QString programPath(const QString &relative)
{
    return qEnvironmentVariable("REMOTESQL_BIN_DIR") + QLatin1Char('/') + relative;
}

// Returns the first line containing the text, trimmed, or an empty string when time runs out or
// the process ends. An empty text matches the next line, whatever it says.
QString waitForLine(QProcess &process, const QString &text, int timeoutMs, QString *seen)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        while (process.canReadLine()) {
            const QString line = QString::fromUtf8(process.readLine()).trimmed();
            if (seen)
                *seen += line + QLatin1Char('\n');
            if (line.contains(text))
                return line;
        }
        // Checked after the buffered lines, so a full line printed just before the process ended
        // is still found.
        if (deadline.hasExpired() || process.state() == QProcess::NotRunning)
            return {};
        // The remaining time may have dropped to 0 since the check; the wait is kept at 1 ms or
        // more.
        process.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
    }
}

// Returns an empty string on success, otherwise what went wrong. With count 3 the script selects
// 1, 2 and 3, and the output must be exactly those values in that order.
QString runNumberedStatements(const QString &runtimeDir, const QHostAddress &machine, quint16 port,
                              const QHostAddress &host, int count, int waitMs)
{
    QProcess other;
    other.setProcessEnvironment(machineEnvironment(runtimeDir));
    QStringList script;
    QStringList expected;
    for (int i = 1; i <= count; ++i) {
        script << QStringLiteral("select %1 as n;").arg(i);
        expected << QString::number(i);
    }
    other.start(programPath(QStringLiteral("cli/remotesql")),
                {QStringLiteral("exec"), QStringLiteral("--bind"), machine.toString(), QStringLiteral("--port"),
                 QString::number(port), QStringLiteral("--timeout"), QStringLiteral("3000"), QStringLiteral("--format"),
                 QStringLiteral("csv"), QStringLiteral("-t"), host.toString(), QStringLiteral("-")});
    other.write(script.join(QLatin1Char('\n')).toUtf8());
    // Marks the end of the script; a program reading its input to the end would otherwise go on
    // waiting.
    other.closeWriteChannel();
    if (!other.waitForFinished(waitMs)) {
        other.kill();
        // Collects the killed child before the QProcess is destroyed.
        other.waitForFinished();
        return QStringLiteral("exec did not end within %1 ms").arg(waitMs);
    }
    const QString err = QString::fromUtf8(other.readAllStandardError());
    if (other.exitCode() != 0)
        return QStringLiteral("exec ended with %1: %2").arg(other.exitCode()).arg(err);
    const QStringList got = QString::fromUtf8(other.readAllStandardOutput()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    // Comparing whole lists catches missing, repeated and reordered answers: 1,3,2 fails for count
    // 3.
    if (got != expected)
        return QStringLiteral("answers %1 instead of 1..%2").arg(got.join(QLatin1Char(','))).arg(count);
    return {};
}

// Asks with SIGTERM and kills only after 10 s. For a process that has already ended it just
// returns the exit code again.
int stopProcess(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return process.exitCode();
    ::kill(pid_t(process.processId()), SIGTERM);
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
    }
    return process.exitCode();
}

// Keeps the rest of the environment and replaces a runtime folder already set there.
QProcessEnvironment machineEnvironment(const QString &runtimeDir)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("REMOTESQL_RUNTIME_DIR"), runtimeDir);
    return env;
}

// Blocks until the role line appears; m_started stays false if the process ends or falls silent
// first. The death signal set below is tied to the thread that starts the process, so that thread
// has to live as long as the server is needed.
ServeProcess::ServeProcess(const QHostAddress &address, quint16 port, const QStringList &extraArgs,
                           const QProcessEnvironment &env)
{
    m_process.setProcessEnvironment(env);
    // waitForLine() reads standard output, so merging lets it find lines written to standard error
    // too.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    // A test that crashes or is killed takes its serving machines with it.
    m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    m_process.start(programPath(QStringLiteral("cli/remotesql")),
                    QStringList{QStringLiteral("serve"), QStringLiteral("--bind"), address.toString(),
                                QStringLiteral("--port"), QString::number(port)}
                            + extraArgs);
    // Its role comes after the line naming its database.
    for (QString line; !(line = waitForLine(m_process, {}, 10000, &m_output)).isEmpty();) {
        // Each line gets a fresh 10 s, so a start that keeps printing may take longer in total.
        if (line.contains(QStringLiteral("serving on")) || line.contains(QStringLiteral("standing by"))) {
            m_started = true;
            break;
        }
    }
}

// Adds what has arrived so far, without waiting for more.
QString ServeProcess::output()
{
    if (m_process.state() != QProcess::NotRunning || m_process.bytesAvailable() > 0)
        m_output += QString::fromUtf8(m_process.readAll());
    return m_output;
}

ServeProcess::~ServeProcess()
{
    terminate();
}

int ServeProcess::terminate()
{
    const int status = stopProcess(m_process);
    // Read only after the process has ended, so its last words on shutdown are in the log.
    m_output += QString::fromUtf8(m_process.readAll());
    return status;
}

} // namespace remotesql::test
