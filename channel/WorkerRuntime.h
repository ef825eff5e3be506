// The life of a worker process (remotesql-worker): started by the serving process's executor
// only,
//
//   remotesql-worker --alias NAME --statement-timeout MS [--read-only] --temp-dir FOLDER
//
// with its socket on descriptor 3. It opens its connection, confines itself (Sandbox.h: the
// limits, the system call filter, Landlock over the database's own files and its private
// temporary folder), sends an empty frame, then for each statement frame in, an answer frame
// out, after the pages of a result sent in pages, each taken before the next is read
// (WorkerFrame.h). SIGUSR1 interrupts the running statement. It ends when the socket closes,
// when its parent ends, or when the serving process kills it.
#pragma once

#include "Aliases.h"
#include "Executor.h"
#include "Sandbox.h"

#include <functional>

namespace remotesql {

class ServingSession;

namespace worker {
// Room above what the worker maps once its connection is open: SQLite's heap, the rows of one
// result (or PostgreSQL's one row in the making) and the packet made of them. Four workers at
// their limits stay within 256 MB above idle; past it an allocation fails (SQLite and libpq
// answer "out of memory") or the worker ends and is replaced.
inline constexpr qint64 AddressSpaceHeadroomBytes = 56LL * 1024 * 1024;
// A worker that has used this much CPU in all is replaced.
inline constexpr int CpuSecondsCeiling = 3600;
// Descriptors a worker may hold: its socket, standard streams, the database and its journal
// files, temporary files, a server connection and its cancel request.
inline constexpr int MaxOpenFiles = 64;
} // namespace worker

// What confines a worker of this alias: limits, files and ports, from its open session.
SandboxLimits workerLimits(const AliasConfig &alias, const ServingSession &session, bool readOnly,
                           const QString &tempDir);

// Runs one statement (or a batch: `statement` is then its payload) for the worker loop: the
// real worker runs it on its session.
using WorkerStatementRunner = std::function<Executor::Answer(const QByteArray &statement, ServingSession &session,
                                                             const PageSink &pages, bool batch)>;
// The whole worker: arguments, connection, confinement, the loop. Returns the exit status.
int runWorker(int argc, char **argv, const WorkerStatementRunner &run);

} // namespace remotesql
