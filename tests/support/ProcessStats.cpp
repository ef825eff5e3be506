/*
 * Parses the text files under /proc for single processes, then adds up a process and its direct
 * children. Processes and threads can end between being listed and being read, so a child that has
 * become unreadable counts as 0 in the sums.
 */
#include "ProcessStats.h"

#include <QDir>
#include <QFile>

#include <algorithm>

namespace remotesql::test {

qint64 memoryKb(qint64 pid, const char *field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // The field name includes its colon. For "VmRSS:" the value starts after 6 + 1 characters,
        // and "1234 kB" then gives 1234.
        if (line.startsWith(field))
            return line.mid(qstrlen(field) + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

qint64 cpuTicks(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // Fields after the command name, which may hold blanks: utime and stime are 14th and 15th.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // The text now starts at the 3rd field, so index 11 is the 14th and index 12 the 15th.
    return fields.size() > 12 ? fields.at(11).toLongLong() + fields.at(12).toLongLong() : -1;
}

// The kernel lists a child under the thread that started it, so the file of each thread is read.
// Grandchildren are not included.
QList<qint64> workersOf(qint64 pid)
{
    QList<qint64> children;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile list(tasks + QLatin1Char('/') + task + QStringLiteral("/children"));
        if (!list.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &c : list.readAll().split(' ')) {
            // The blank at the end of the list gives an empty piece, which reads as 0 and is
            // dropped.
            if (const qint64 child = c.trimmed().toLongLong(); child > 0)
                children << child;
        }
    }
    return children;
}

// Resident pages that processes share are counted once in each of them.
qint64 servingKb(qint64 pid, const char *field)
{
    qint64 kb = memoryKb(pid, field);
    for (qint64 child : workersOf(pid))
        kb += std::max<qint64>(0, memoryKb(child, field));
    return kb;
}

qint64 servingTicks(qint64 pid)
{
    qint64 ticks = cpuTicks(pid);
    for (qint64 child : workersOf(pid))
        ticks += std::max<qint64>(0, cpuTicks(child));
    return ticks;
}

} // namespace remotesql::test
