// What /proc says of a serving process and its worker processes, for tests and benchmarks that
// bound their memory and CPU time.
#pragma once

#include <QList>
#include <QtGlobal>

namespace remotesql::test {

// Kilobytes of a process's memory field ("VmRSS:", "VmHWM:"); -1 when unreadable.
qint64 memoryKb(qint64 pid, const char *field);
// CPU time a process has used, in clock ticks; -1 when unreadable.
qint64 cpuTicks(qint64 pid);
// The children of a process, started by any of its threads (a serving process's workers).
QList<qint64> workersOf(qint64 pid);
// A memory field of a serving process and its workers together.
qint64 servingKb(qint64 pid, const char *field);
// CPU ticks of a serving process and its workers together.
qint64 servingTicks(qint64 pid);

} // namespace remotesql::test
