// remotesql-worker: runs the statements a serving process hands it, one at a time, on a
// connection of its own, confined (see Sandbox.h and ServingSession.h). Started by the
// serving process's executor only:
//
//   remotesql-worker --alias NAME --statement-timeout MS [--read-only]
//
// with its socket on descriptor 3: once connected and confined, an empty frame out; then for
// each statement frame in, an answer frame out, after the pages of a result sent in pages, each
// taken before the next is read (WorkerFrame.h).
// SIGUSR1 interrupts the running statement. It ends when the socket closes, when its parent
// ends, or when the serving process kills it.
#include "Aliases.h"
#include "Executor.h"
#include "HeapReuse.h"
#include "Sandbox.h"
#include "ServingSession.h"
#include "WorkerFrame.h"
#include "WorkerProcess.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <sqlite3.h>

#include <csignal>
#include <cstdio>

using namespace remotesql;

namespace {
// Room above what the worker maps once its connection is open: SQLite's heap, the rows of one
// result (or PostgreSQL's one row in the making) and the packet made of them. Four workers at
// their limits stay within 256 MB above idle; past it an allocation fails (SQLite and libpq
// answer "out of memory") or the worker ends and is replaced.
constexpr qint64 AddressSpaceHeadroomBytes = 56LL * 1024 * 1024;
// A worker that has used this much CPU in all is replaced.
constexpr int CpuSecondsCeiling = 3600;

ServingSession *signalled = nullptr;

void onInterrupt(int)
{
    if (signalled)
        signalled->interruptFromSignal();
}

void complain(const QString &what)
{
    std::fprintf(stderr, "remotesql-worker: %s\n", what.toLocal8Bit().constData());
}
} // namespace

int main(int argc, char **argv)
{
    if (Status s = dieWithParent(); !s) {
        complain(s.errorString());
        return 1;
    }
    reuseFreedHeap();
    QCoreApplication app(argc, argv);
    QString alias;
    int timeoutMs = 0;
    bool readOnly = false;
    const QStringList args = QCoreApplication::arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--alias") && i + 1 < args.size())
            alias = args.at(++i);
        else if (args.at(i) == QLatin1String("--statement-timeout") && i + 1 < args.size())
            timeoutMs = args.at(++i).toInt();
        else if (args.at(i) == QLatin1String("--read-only"))
            readOnly = true;
        else {
            complain(QStringLiteral("unexpected argument %1").arg(args.at(i)));
            return 2;
        }
    }

    sqlite3_hard_heap_limit64(serving::MaxWorkerSqliteHeapBytes);
    ServingSession session(alias, readOnly, timeoutMs);
    // Opened before the sandbox closes the doors; a failure is every request's answer.
    const Status opened = session.open();
    signalled = &session;
    struct sigaction action = {};
    action.sa_handler = onInterrupt;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR1, &action, nullptr);

    const Result<AliasConfig> config = findAlias(alias);
    SandboxLimits limits;
    const qint64 mapped = addressSpaceNow();
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer maps its shadow and quarantine as it goes, and aborts the process when a
    // map fails: under it the address space is left open (SQLite's heap limit still holds).
    limits.addressSpaceBytes = 0;
    static_cast<void>(mapped);
#else
    limits.addressSpaceBytes = mapped > 0 ? mapped + AddressSpaceHeadroomBytes : 0;
#endif
    limits.cpuSecondsCeiling = CpuSecondsCeiling;
    limits.network = !config || config->driver != QLatin1String("QSQLITE");
    // An SQLite worker writes its database's folder (journal, write-ahead log) and SQLite's
    // temporary folders; a server's worker writes nothing.
    if (config && !limits.network) {
        limits.writableDirs << QFileInfo(config->databaseName).absolutePath();
        for (const char *variable : {"SQLITE_TMPDIR", "TMPDIR"}) {
            if (const QString dir = qEnvironmentVariable(variable); !dir.isEmpty())
                limits.writableDirs << dir;
        }
        limits.writableDirs << QStringLiteral("/var/tmp") << QStringLiteral("/usr/tmp") << QStringLiteral("/tmp");
    }
    if (Status s = enterSandbox(limits); !s) {
        complain(QStringLiteral("cannot confine myself: %1").arg(s.errorString()));
        return 1;
    }

    // Ready: an empty frame.
    if (!writeFrame(WorkerProcess::ChildSocket, QByteArrayView()))
        return 0;
    // A statement's CPU time: its time-out and a little more; the serving process usually ends
    // it first.
    const int cpuSeconds = timeoutMs > 0 ? timeoutMs / 1000 + 2 : CpuSecondsCeiling;
    for (;;) {
        const Result<QByteArray> frame = readFrame(WorkerProcess::ChildSocket, worker::MaxRequestBytes);
        if (!frame)
            return 0;
        const Result<WorkerStatement> statement = decodeWorkerStatement(frame.value());
        if (!statement)
            return 0;
        // An interrupt meant for the statement before, delivered late, must not cancel this
        // one. One meant for this statement that came before this line is lost: the serving
        // process kills the worker when it does not stop in time.
        session.clearInterrupt();
        Executor::Answer answer;
        if (!opened && !session.database().Connected()) {
            answer = {rkTextResult, opened.errorString().toUtf8(), QStringLiteral("error: ") + opened.errorString()};
        } else {
            static_cast<void>(limitCpuFromNow(cpuSeconds));
            PageSink pages;
            if (statement->mayPage) {
                // One page out, then nothing more is read until the serving process has sent it.
                pages = [](QByteArray page) {
                    if (!writeFrame(WorkerProcess::ChildSocket, encodeWorkerAnswer({rkPage, page, QString()})))
                        return false;
                    const Result<QByteArray> go = readFrame(WorkerProcess::ChildSocket, 1);
                    return go && go->size() == 1 && quint8(go->at(0)) == worker::NextPage;
                };
            }
            answer = executeStatement(statement->statement, session, pages);
        }
        // A text never outgrows a transfer (a database error may quote a long value): cut here,
        // or the serving process would take the frame for a worker gone wrong.
        if (answer.kind == rkTextResult && answer.payload.size() > SharedSectionSize)
            answer.payload = fitTextAnswer(QString::fromUtf8(answer.payload));
        // A lost connection cannot be opened again in here: this worker makes way for a new one.
        const bool retire = opened && session.lost();
        if (!writeFrame(WorkerProcess::ChildSocket, encodeWorkerAnswer({answer.kind, answer.payload, answer.outcome, retire})))
            return 0;
        if (retire)
            return 0;
    }
}
