// remotesql-worker: runs the statements a serving process hands it, one at a time, on a
// connection of its own, confined (see WorkerRuntime.h, Sandbox.h and ServingSession.h).
#include "StatementExecution.h"
#include "WorkerRuntime.h"

using namespace remotesql;

int main(int argc, char **argv)
{
    return runWorker(argc, argv,
                     [](const QByteArray &statement, ServingSession &session, const PageSink &pages, bool batch) {
                         return batch ? executeBatch(statement, session) : executeStatement(statement, session, pages);
                     });
}
