/*
 * Sorts each statement by its transaction verb into one of four outcomes: run alone, kept,
 * refused, or released as a batch. The optional list is the whole state: its presence means a
 * transaction is open, even with nothing in it. The caller reads `taken` first, and sends `commit`
 * as one batch when that holds statements. A refusal leaves the list as it was, so the transaction
 * goes on.
 */
#include "CollectedTransaction.h"

#include "Batch.h"

namespace remotesql::cli {

CollectedTransaction::Step CollectedTransaction::take(const ScriptStatement &statement, bool typed)
{
    Step step;
    step.taken = true;
    const TransactionVerb verb = transactionVerb(statement.text);
    // The collected statements run in the far end's own transaction: options that would change
    // it (READ ONLY, ISOLATION LEVEL, AND CHAIN, ...) cannot be kept, and are refused rather than
    // dropped.
    if (verb != TransactionVerb::None && verb != TransactionVerb::Other && !plainTransactionStatement(statement.text)
        && (open() || verb == TransactionVerb::Begin)) {
        step.refusal = QStringLiteral("Not taken: a transaction sent whole takes no options; type %1; alone.")
                               .arg(verb == TransactionVerb::Begin    ? QStringLiteral("begin")
                                    : verb == TransactionVerb::Commit ? QStringLiteral("commit")
                                                                       : QStringLiteral("rollback"));
        return step;
    }
    if (!open()) {
        // With nothing open, even a commit or rollback is left to run on its own.
        if (verb != TransactionVerb::Begin) {
            step.taken = false;
            return step;
        }
        m_statements.emplace();
        step.notice = QStringLiteral("Transaction begun: the statements that follow are sent together at commit; "
                                     "rollback drops them.");
        return step;
    }
    switch (verb) {
    case TransactionVerb::Begin:
        step.refusal = QStringLiteral("A transaction is open already; its statements are sent at commit.");
        return step;
    case TransactionVerb::Rollback:
        step.notice = QStringLiteral("Rolled back: %1 statement(s) dropped, nothing was sent.").arg(size());
        m_statements.reset();
        return step;
    case TransactionVerb::Commit:
        // Moved out before the reset, so the transaction is closed here whatever becomes of the
        // batch later. An empty list counts as taken: begin followed at once by commit sends
        // nothing.
        step.commit = std::move(*m_statements);
        m_statements.reset();
        step.taken = step.commit.isEmpty();
        if (step.taken)
            step.notice = QStringLiteral("Nothing to commit.");
        return step;
    case TransactionVerb::Other:
        step.refusal = QStringLiteral("%1 cannot be part of a transaction sent whole; not taken.")
                               .arg(statement.text.section(QLatin1Char(' '), 0, 1));
        return step;
    case TransactionVerb::None:
        break;
    }
    // The check comes before the append, so the list can reach the limit but not pass it.
    if (size() >= batch::MaxStatements) {
        step.refusal = QStringLiteral("A transaction holds at most %1 statements; not taken (commit or rollback).")
                               .arg(batch::MaxStatements);
        return step;
    }
    ScriptStatement kept = statement;
    if (typed)
        kept.line = 0;
    m_statements->append(kept);
    return step;
}

} // namespace remotesql::cli
