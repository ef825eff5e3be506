#include "ServeProcess.h"

#include <QDeadlineTimer>

#include <csignal>

namespace remotesql::test {

QString programPath(const QString &relative)
{
    return qEnvironmentVariable("REMOTESQL_BIN_DIR") + QLatin1Char('/') + relative;
}

ServeProcess::ServeProcess(const QHostAddress &address, quint16 port, const QStringList &extraArgs,
                           const QProcessEnvironment &env)
{
    m_process.setProcessEnvironment(env);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start(programPath(QStringLiteral("cli/remotesql")),
                    QStringList{QStringLiteral("serve"), QStringLiteral("--bind"), address.toString(),
                                QStringLiteral("--port"), QString::number(port)}
                            + extraArgs);
    m_started = waitForLine(QStringLiteral("serving on")) || m_output.contains(QStringLiteral("standing by"));
}

ServeProcess::~ServeProcess()
{
    if (m_process.state() != QProcess::NotRunning)
        terminate();
}

bool ServeProcess::waitForLine(const QString &text, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        while (m_process.canReadLine()) {
            const QString line = QString::fromUtf8(m_process.readLine());
            m_output += line;
            if (line.contains(text))
                return true;
        }
        if (m_output.contains(QStringLiteral("standing by")) && text == QLatin1String("serving on"))
            return false;
        if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
            return false;
        m_process.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
    }
}

int ServeProcess::terminate()
{
    ::kill(pid_t(m_process.processId()), SIGTERM);
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished();
    }
    m_output += QString::fromUtf8(m_process.readAll());
    return m_process.exitCode();
}

} // namespace remotesql::test
