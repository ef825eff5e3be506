// A `remotesql serve` process for tests: started on a machine (a loopback address and the
// test's port), stopped with SIGTERM when the object goes.
#pragma once

#include <QHostAddress>
#include <QProcess>
#include <QStringList>

namespace remotesql::test {

QString programPath(const QString &relative); // under the build folder
// This process's environment for a program on another machine of the host: its own runtime
// folder.
QProcessEnvironment machineEnvironment(const QString &runtimeDir);

// Waits for the next line of the process's output that contains `text` (any line when `text` is
// empty) and returns it trimmed; empty when none came in time or the process ended. Every line
// read on the way is added to *seen.
QString waitForLine(QProcess &process, const QString &text = {}, int timeoutMs = 10000,
                    QString *seen = nullptr);
// Runs `remotesql exec` as another process of a machine (its runtime folder and address) with a
// script of `count` statements "select N as n;" against `host`; empty when every one was
// answered, in order, within waitMs, else what went wrong.
QString runNumberedStatements(const QString &runtimeDir, const QHostAddress &machine, quint16 port,
                              const QHostAddress &host, int count, int waitMs);
// Ends the process with SIGTERM (killing it if it has not ended after 10 s) and returns its
// exit code.
int stopProcess(QProcess &process);

class ServeProcess
{
public:
    // Starts the server and waits until it says it serves (or stands by). extraArgs go last.
    ServeProcess(const QHostAddress &address, quint16 port, const QStringList &extraArgs = {},
                 const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());
    ~ServeProcess();

    bool started() const { return m_started; }
    // Every line it has written so far (what is waiting in the pipe included).
    QString output();
    QProcess &process() { return m_process; }
    // Ends it with SIGTERM and waits; returns its exit code.
    int terminate();

private:
    QProcess m_process;
    QString m_output;
    bool m_started = false;
};

} // namespace remotesql::test
