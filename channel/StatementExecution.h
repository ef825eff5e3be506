// Statements run on a database connection of this process: the answer to one statement as a
// data packet, pages or a text (executeStatement), and the sessions the executor's threads use
// when there is no worker program. Linked by the programs that run statements (the worker, serve,
// the demo); a program that only asks links none of it, nor the SQL libraries under it.
#pragma once

#include "Executor.h"

namespace remotesql {

class ServingSession;

// Runs one statement on a serving session (opened, begun and ended here) and builds the
// answer. With `pages`, a result set too large for one packet goes to it a page at a time (the
// answer is then the last page, or the text of what ended it early); without, it is answered
// with the size text.
Executor::Answer executeStatement(const QByteArray &statement, ServingSession &session,
                                  const PageSink &pages = {});
// Runs a batch (its payload, see Batch.h) on a serving session in one transaction: committed
// when every statement succeeded, else rolled back at the first that failed. The answer is a
// batch answer (rkBatchResult), or a text when the batch could not run or be committed, or its
// answers would not fit one transfer: nothing of it was then applied.
Executor::Answer executeBatch(const QByteArray &payload, ServingSession &session);

} // namespace remotesql
