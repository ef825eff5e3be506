#include "ServeProcess.h"

#include <sys/prctl.h>

#include <QDeadlineTimer>

#include <csignal>

namespace remotesql::test {

QString programPath(const QString &relative)
{
    return qEnvironmentVariable("REMOTESQL_BIN_DIR") + QLatin1Char('/') + relative;
}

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
        if (deadline.hasExpired() || process.state() == QProcess::NotRunning)
            return {};
        process.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
    }
}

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

QProcessEnvironment machineEnvironment(const QString &runtimeDir)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("REMOTESQL_RUNTIME_DIR"), runtimeDir);
    return env;
}

ServeProcess::ServeProcess(const QHostAddress &address, quint16 port, const QStringList &extraArgs,
                           const QProcessEnvironment &env)
{
    m_process.setProcessEnvironment(env);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    // A test that crashes or is killed takes its serving machines with it.
    m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    m_process.start(programPath(QStringLiteral("cli/remotesql")),
                    QStringList{QStringLiteral("serve"), QStringLiteral("--bind"), address.toString(),
                                QStringLiteral("--port"), QString::number(port)}
                            + extraArgs);
    // Its role comes after the line naming its database.
    for (QString line; !(line = waitForLine(m_process, {}, 10000, &m_output)).isEmpty();) {
        if (line.contains(QStringLiteral("serving on")) || line.contains(QStringLiteral("standing by"))) {
            m_started = true;
            break;
        }
    }
}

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
    m_output += QString::fromUtf8(m_process.readAll());
    return status;
}

} // namespace remotesql::test
