#include "WorkerRuntime.h"

#include "Aliases.h"
#include "HeapReuse.h"
#include "ServingSession.h"
#include "TempSpace.h"
#include "WorkerFrame.h"
#include "WorkerProcess.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace remotesql {

namespace {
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

// Makes `path` exist as a regular file, with `mode`, never through a symbolic link; false when
// it cannot (the folder is not ours to write: the database is then not writable either).
bool ensureFile(const QString &path, mode_t mode)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// The server connection's address family and TCP port.
void serverAddress(int socket, SandboxLimits *limits)
{
    sockaddr_storage address = {};
    socklen_t length = sizeof address;
    if (socket < 0 || ::getpeername(socket, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return;
    limits->serverFamily = address.ss_family;
    if (address.ss_family == AF_INET)
        limits->serverPort = ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
    else if (address.ss_family == AF_INET6)
        limits->serverPort = ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
}
} // namespace

SandboxLimits workerLimits(const AliasConfig &alias, const ServingSession &session, bool readOnly,
                           const QString &tempDir)
{
    SandboxLimits limits;
    limits.cpuSecondsCeiling = worker::CpuSecondsCeiling;
    limits.maxOpenFiles = worker::MaxOpenFiles;
    if (alias.driver != QLatin1String("QSQLITE")) {
        limits.engine = SandboxLimits::Engine::Server;
        serverAddress(session.serverSocket(), &limits);
        return limits;
    }
    // The database file and those SQLite keeps beside it, named after its real path; nothing
    // else of its folder.
    const QString database = QFileInfo(alias.databaseName).canonicalFilePath();
    if (database.isEmpty())
        return limits;
    const QStringList beside = session.writeAheadLog()
            ? QStringList{database + QStringLiteral("-wal"), database + QStringLiteral("-shm")}
            : QStringList{database + QStringLiteral("-journal")};
    if (readOnly) {
        limits.readableFiles << database << beside;
    } else {
        struct stat st = {};
        const mode_t mode = ::stat(QFile::encodeName(database).constData(), &st) == 0 ? (st.st_mode & 0666) : 0600;
        limits.writableFiles << database;
        for (const QString &file : beside) {
            if (ensureFile(file, mode))
                limits.writableFiles << file;
        }
    }
    // Read-only too: a query may sort beyond memory.
    if (!tempDir.isEmpty())
        limits.writableDirs << tempDir;
    return limits;
}

int runWorker(int argc, char **argv, const WorkerStatementRunner &run)
{
    // Only what the serving process handed on: descriptors 0 to 3.
    ::close_range(WorkerProcess::ChildSocket + 1, ~0U, 0);
    if (Status s = dieWithParent(); !s) {
        complain(s.errorString());
        return 1;
    }
    reuseFreedHeap();
    QCoreApplication app(argc, argv);
    QString alias, tempDir;
    int timeoutMs = 0;
    bool readOnly = false;
    const QStringList args = QCoreApplication::arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--alias") && i + 1 < args.size())
            alias = args.at(++i);
        else if (args.at(i) == QLatin1String("--statement-timeout") && i + 1 < args.size())
            timeoutMs = args.at(++i).toInt();
        else if (args.at(i) == QLatin1String("--temp-dir") && i + 1 < args.size())
            tempDir = args.at(++i);
        else if (args.at(i) == QLatin1String("--read-only"))
            readOnly = true;
        else {
            complain(QStringLiteral("unexpected argument %1").arg(args.at(i)));
            return 2;
        }
    }

    sqlite3_hard_heap_limit64(serving::MaxWorkerSqliteHeapBytes);
    // Temporary files go to the private folder, bounded; set before SQLite makes any.
    if (!tempDir.isEmpty())
        sqlite3_temp_directory = sqlite3_mprintf("%s", QFile::encodeName(tempDir).constData());
    if (Status s = tempspace::install(); !s) {
        complain(s.errorString());
        return 1;
    }
    const Result<AliasConfig> config = findAlias(alias);
    readOnly = readOnly || (config && config->readOnly);
    ServingSession session(alias, readOnly, timeoutMs);
    session.setKeepJournal(true);
    // Opened before the sandbox closes the doors; a failure is every request's answer.
    const Status opened = session.open();
    signalled = &session;
    struct sigaction action = {};
    action.sa_handler = onInterrupt;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR1, &action, nullptr);

    SandboxLimits limits = config ? workerLimits(config.value(), session, readOnly, tempDir) : SandboxLimits{};
    const qint64 mapped = addressSpaceNow();
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer maps its shadow and quarantine as it goes, and aborts the process when a
    // map fails: under it the address space is left open (SQLite's heap limit still holds).
    limits.addressSpaceBytes = 0;
    static_cast<void>(mapped);
#else
    limits.addressSpaceBytes = mapped > 0 ? mapped + worker::AddressSpaceHeadroomBytes : 0;
#endif
    if (Status s = enterSandbox(limits); !s) {
        complain(QStringLiteral("cannot confine myself: %1").arg(s.errorString()));
        return 1;
    }

    // Ready: an empty frame.
    if (!writeFrame(WorkerProcess::ChildSocket, QByteArrayView()))
        return 0;
    FrameReader frames(WorkerProcess::ChildSocket);
    for (;;) {
        const Result<QByteArray> frame = frames.next(worker::MaxRequestBytes);
        if (!frame)
            return 0;
        const Result<WorkerStatement> statement = decodeWorkerStatement(frame.value());
        if (!statement)
            return 0;
        // An interrupt meant for the statement before, delivered late, must not cancel this
        // one. One meant for this statement that came before this line is lost: the serving
        // process kills the worker when it does not stop in time.
        session.clearInterrupt();
        tempspace::clearExceeded();
        Executor::Answer answer;
        if (!opened && !session.database().Connected()) {
            answer = {rkTextResult, opened.errorString().toUtf8(), QStringLiteral("error: ") + opened.errorString()};
        } else {
            PageSink pages;
            if (statement->mayPage) {
                // One page out, then nothing more is read until the serving process has sent it.
                pages = [&frames](QByteArray page) {
                    if (!writeFrame(WorkerProcess::ChildSocket, encodeWorkerAnswer({rkPage, page, QString()})))
                        return false;
                    const Result<QByteArray> go = frames.next(1);
                    return go && go->size() == 1 && quint8(go->at(0)) == worker::NextPage;
                };
            }
            answer = run(statement->statement, session, pages, statement->batch);
        }
        // SQLite says only "database or disk is full"; say which bound stopped it.
        if (tempspace::exceeded() && answer.kind == rkTextResult)
            answer = {rkTextResult, tempspace::exceededText().toUtf8(), QStringLiteral("error: temporary space"),
                      answer.paged};
        // A text never outgrows a transfer (a database error may quote a long value): cut here,
        // or the serving process would take the frame for a worker gone wrong.
        if (answer.kind == rkTextResult && answer.payload.size() > SharedSectionSize)
            answer.payload = fitTextAnswer(QString::fromUtf8(answer.payload));
        // A lost connection cannot be opened again in here: this worker makes way for a new one.
        const bool retire = opened && session.lost();
        if (!writeFrame(WorkerProcess::ChildSocket, encodeWorkerAnswer({answer.kind, answer.payload, answer.outcome, answer.errorOffset, retire})))
            return 0;
        if (retire)
            return 0;
    }
}

} // namespace remotesql
