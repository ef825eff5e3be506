// A batch: several statements sent as one transfer and run in one transaction on the far side,
// all or nothing, and its answer, which holds one answer per statement run. Both travel as
// transfers of their own kinds (rkBatch, rkBatchResult), numbered, and only to a machine whose
// probe answer said it runs batches (BatchVersion).
//
// A batch's payload:
//   u16 LE  count of statements (1 to batch::MaxStatements)
//   then for each: u32 LE length (at least 1), then that many bytes of statement text (UTF-8)
// nothing after the last. The whole is a transfer, so at most 204800 bytes.
//
// Its answer's payload:
//   u8      status: 0 committed, 1 rolled back because the statement `failed` failed
//   u16 LE  failed: 0, or the 1-based number of the statement that failed
//   u16 LE  count of answers that follow: every statement's when committed; when rolled back,
//           those of the statements before the one that failed, then its error text
//   then for each: u8 kind (2 message text, 3 data packet), u32 LE length, that many bytes
// nothing after the last. Whatever else ends a batch (a refusal, the statement time-out, a
// cancel, answers too large for one transfer) is answered with a message text instead, and
// nothing of the batch was applied.
//
// Pure functions over bytes: whatever arrives is checked like anything from the network.
#pragma once

#include "Result.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QStringView>

namespace remotesql {

namespace batch {
// Statements in one batch at most: a thousand inserts of a script fit.
inline constexpr int MaxStatements = 1000;
inline constexpr quint8 Committed = 0;
inline constexpr quint8 RolledBack = 1;
} // namespace batch

QByteArray encodeBatch(const QList<QByteArray> &statements);
// Refuses no statement, more than MaxStatements, an empty statement, a length past the end, or
// bytes after the last statement.
Result<QList<QByteArray>> decodeBatch(QByteArrayView payload);

struct BatchItem {
    quint8 kind = 0; // rkTextResult or rkDataResult
    QByteArray payload;
};

struct BatchAnswer {
    bool committed = false;
    int failed = 0; // 1-based; 0 when committed
    QList<BatchItem> answers;
};

QByteArray encodeBatchAnswer(const BatchAnswer &answer);
// The size encodeBatchAnswer() gives, without building it.
qsizetype batchAnswerSize(const QList<BatchItem> &answers);
// Refuses an unknown status or kind, a count that does not fit the status (committed with a
// failed statement, rolled back without one or with other than `failed` answers), a length
// past the end, or bytes after the last answer.
Result<BatchAnswer> decodeBatchAnswer(QByteArrayView payload);

// What a statement does to a transaction, by its first words. `statement` starts at its first
// word (comments and blanks before it already passed over).
enum class TransactionVerb {
    None,     // nothing (savepoints and ROLLBACK TO included)
    Begin,    // BEGIN, START [TRANSACTION]
    Commit,   // COMMIT, END
    Rollback, // ROLLBACK (not TO), ABORT
    Other,    // PREPARE TRANSACTION, COMMIT/ROLLBACK PREPARED
};
TransactionVerb transactionVerb(QStringView statement);
// A BEGIN, START TRANSACTION, COMMIT, END, ROLLBACK or ABORT with nothing after it but TRANSACTION
// or WORK: no options (READ ONLY, ISOLATION LEVEL, AND CHAIN, ...), no savepoint.
bool plainTransactionStatement(QStringView statement);
// Whether a statement would begin, end or prepare a transaction of its own: inside a batch it
// would break the batch's own transaction, so it is refused before anything runs.
inline bool controlsTransaction(QStringView statement)
{
    return transactionVerb(statement) != TransactionVerb::None;
}

} // namespace remotesql
