#include "StatementExecution.h"

#include "Batch.h"
#include "ClientDataSet.h"
#include "Database.h"
#include "ResultSetReader.h"
#include "ServingSession.h"
#include "SqlText.h"

#include <QBuffer>

#include <algorithm>

namespace remotesql {

namespace {
// The first page may be as large as one packet's body: a result that fits one packet goes as
// one, exactly as when pages are not taken.
constexpr qsizetype FirstPageBodyBytes = packet::MaxBodyBytes;
// Later pages aim at this much packed, below the largest packet so that the estimate's error
// rarely makes one too large (it is then cut in two).
constexpr qsizetype PageTargetBytes = packet::MaxPacketBytes * 4 / 5;
constexpr qsizetype MinPageBodyBytes = 16 * 1024;

// The rows of a result set, a page at a time: every page but the last to `sink`; the answer is
// the last page, or the one packet of a result that fits one, or a text when reading failed.
Executor::Answer streamResultSet(QSqlQuery &query, const PageSink &sink)
{
    ResultPager pager(query);
    qsizetype budget = FirstPageBodyBytes;
    quint32 sent = 0;
    const auto text = [&](const QString &t) {
        return Executor::Answer{rkTextResult, t.toUtf8(),
                                QStringLiteral("error: ") + t.section(QLatin1Char('\n'), 0, 0).left(120), sent > 0};
    };
    for (;;) {
        const qint64 first = pager.rowsRead();
        Result<DataTable> part = pager.next(budget);
        if (!part)
            return text(part.errorString());
        if (sent == 0 && pager.atEnd()) {
            if (const std::optional<QString> problem = packetProblem(part.value()); problem && *problem != tooLargeText())
                return text(*problem);
            QByteArray one = encodePacket(part.value());
            if (packetFits(one))
                return {rkDataResult, std::move(one), QStringLiteral("%1 rows").arg(part->rows.size()), false};
        }
        Result<QList<QByteArray>> encoded = encodeInPages(part.value(), first);
        if (!encoded)
            return text(encoded.errorString());
        QList<QByteArray> packets = std::move(encoded).value();
        // The next run of rows is sized from how this one packed.
        qsizetype packed = 0, body = 0;
        for (const QByteArray &p : std::as_const(packets)) {
            packed += p.size();
            body += packetBodyBytes(p);
        }
        if (packed > 0)
            budget = std::clamp<qsizetype>(qsizetype(double(PageTargetBytes) * double(body) / double(packed)),
                                           MinPageBodyBytes, FirstPageBodyBytes * 9 / 10);
        for (qsizetype i = 0; i < packets.size(); ++i) {
            QByteArray &page = packets[i];
            if (pager.atEnd() && i == packets.size() - 1)
                return {rkDataResult, std::move(page),
                        QStringLiteral("%1 rows in %2 pages").arg(pager.rowsRead()).arg(sent + 1), true};
            if (!sink(std::move(page)))
                return {rkTextResult, QByteArrayLiteral("The result was stopped before its end"),
                        QStringLiteral("stopped after %1 pages").arg(sent), true};
            ++sent;
        }
    }
}
} // namespace

namespace {
Executor::Answer failedAnswer(const QString &t)
{
    return Executor::Answer{rkTextResult, t.toUtf8(), QStringLiteral("error: ") + t.section(QLatin1Char('\n'), 0, 0).left(120)};
}

// One statement on a session whose request has begun: its answer, and whether the database
// refused it (an error, not a result too large to send).
struct OneRun {
    Executor::Answer answer;
    bool failed = false;
};

OneRun runOne(const QByteArray &statement, ServingSession &session, const PageSink &pages)
{
    // Nothing of a statement is cut away: what follows a NUL would otherwise be lost, and the
    // statement run would not be the one sent.
    if (statement.contains('\0'))
        return {{rkTextResult, QByteArrayLiteral("The statement contains a NUL byte; nothing was run"),
                 QStringLiteral("refused: NUL byte")},
                true};
    TDatabase &database = session.database();

    // Per-statement objects, freed in the order packet stream, client data set, provider,
    // query on every path out of here.
    QObject owner;
    std::unique_ptr<TQuery> query(new TQuery(&owner));
    std::unique_ptr<TDataSetProvider> provider;
    std::unique_ptr<TClientDataSet> dataSet;
    std::unique_ptr<QBuffer> packet;

    query->DatabaseName = database.DatabaseName();
    query->Text = QString::fromUtf8(statement); // line breaks as they came
    const auto text = [](const QString &t) { return Executor::Answer{rkTextResult, t.toUtf8(), QString()}; };
    Executor::Answer answer;
    // Cancelled while its transaction began: a PostgreSQL cancel request that came between two
    // commands found nothing to cancel.
    if (session.interrupted())
        return {{rkTextResult, QByteArrayLiteral("The statement was cancelled before it started"),
                 QStringLiteral("cancelled")},
                true};
    const Result<bool> ran = query->Execute();
    if (!ran) {
        // SQLite says only "not authorized" where the confinement refused; say what and why.
        answer = text(session.lastRefusal().isEmpty() ? ran.errorString() : session.lastRefusal());
        // SQLite counts in the text as it was decoded: where the statement was no valid UTF-8,
        // each replaced byte counts as the three of its replacement. A place past the first such
        // byte would point elsewhere in the bytes that came, so it is not told.
        if (session.lastRefusal().isEmpty() && query->ErrorOffset && *query->ErrorOffset >= 0
            && *query->ErrorOffset <= statement.size()) {
            const QByteArray decoded = query->Text->toUtf8();
            const auto [same, _] = std::mismatch(statement.begin(), statement.end(), decoded.begin(), decoded.end());
            if (*query->ErrorOffset <= same - statement.begin())
                answer.errorOffset = quint32(*query->ErrorOffset);
        }
    } else if (ran.value() && pages) {
        answer = streamResultSet(query->result(), pages);
    } else if (ran.value()) {
        // A result set, whatever the statement's first word.
        provider.reset(new TDataSetProvider(&owner));
        provider->setObjectName(QStringLiteral("RemoteSQLProvider"));
        provider->DataSet = query.get();
        dataSet.reset(new TClientDataSet(&owner));
        dataSet->ProviderName = provider->objectName();
        packet = std::make_unique<QBuffer>();
        packet->open(QIODevice::ReadWrite);
        if (Status s = dataSet->Open(); !s)
            answer = text(s.errorString());
        else if (const std::optional<QString> problem = packetProblem(dataSet->table()))
            answer = text(*problem);
        else if (Status w = dataSet->SaveToStream(*packet); !w)
            answer = text(w.errorString());
        // What no requester would decode is as good as too large to send.
        else if (packet->size() > SharedSectionSize || packetBodyBytes(packet->data()) > packet::MaxBodyBytes)
            answer = text(tooLargeText());
        else
            answer = {rkDataResult, packet->data(), QString()};
    } else {
        answer = text(rowsAffectedText(query->RowsChanged));
    }
    const bool streamed = ran && ran.value() && pages; // a stream names its own outcome
    if (!streamed && answer.kind == rkDataResult)
        answer.outcome = QStringLiteral("%1 rows").arg(dataSet->table().rows.size());
    else if (!streamed && ran && !ran.value() && answer.payload == rowsAffectedText(query->RowsChanged).toUtf8())
        answer.outcome = QStringLiteral("%1 rows changed").arg(query->RowsChanged);
    else if (!streamed)
        answer.outcome = QStringLiteral("error: ") + QString::fromUtf8(answer.payload).section(QLatin1Char('\n'), 0, 0).left(120);
    query->Close(); // the statement is finished before its transaction ends
    return {std::move(answer), !ran};
}

// The text that says what a batch's end undid or could not do, as a batch's whole answer.
Executor::Answer notApplied(const QString &why, const QString &outcome)
{
    return {rkTextResult, QStringLiteral("%1; nothing of the batch was applied").arg(why).toUtf8(),
            QStringLiteral("error: ") + outcome};
}
} // namespace

Executor::Answer executeStatement(const QByteArray &statement, ServingSession &session,
                                  const PageSink &pages)
{
    if (Status s = session.open(); !s)
        return failedAnswer(s.errorString());
    if (Status s = session.begin(); !s)
        return failedAnswer(s.errorString());
    Executor::Answer answer = runOne(statement, session, pages).answer;
    // Whatever the statement did, the next request finds a clean session.
    const Result<QString> ended = session.end();
    const QString notice = ended ? ended.value() : ended.errorString();
    if (!notice.isEmpty()) {
        answer = {rkTextResult,
                  answer.kind == rkTextResult ? answer.payload + "\r\n" + notice.toUtf8() : notice.toUtf8(),
                  answer.outcome + QStringLiteral(", ") + notice.section(QLatin1Char(':'), 0, 0).toLower(),
                  answer.paged, answer.kind == rkTextResult ? answer.errorOffset : std::nullopt};
    }
    return answer;
}

Executor::Answer executeBatch(const QByteArray &payload, ServingSession &session)
{
    const Result<QList<QByteArray>> statements = decodeBatch(payload);
    if (!statements)
        return failedAnswer(QStringLiteral("The batch was not run: %1").arg(statements.errorString()));
    const qsizetype count = statements->size();
    // Checked whole before anything runs: a statement that ended the batch's transaction would
    // make the statements before it stick whatever comes after. Read as the database reads it
    // (comments and empty statements before a COMMIT hide nothing); SQLite's authorizer also
    // refuses any transaction statement while the batch runs.
    for (qsizetype i = 0; i < count; ++i) {
        for (const ScriptStatement &piece : splitStatements(QString::fromUtf8(statements->at(i)))) {
            if (controlsTransaction(piece.text))
                return failedAnswer(QStringLiteral("The batch was not run: its statement %1 (%2) begins or ends a "
                                                   "transaction, and a batch is one transaction of its own")
                                            .arg(i + 1)
                                            .arg(piece.text.section(QLatin1Char(' '), 0, 0).left(40)));
        }
    }
    if (Status s = session.open(); !s)
        return failedAnswer(s.errorString());
    if (Status s = session.begin(); !s)
        return failedAnswer(s.errorString());
    Executor::Answer answer;
    if (Status s = session.openBatch(); !s) {
        answer = notApplied(QStringLiteral("The batch's transaction could not begin: %1").arg(s.errorString()),
                            QStringLiteral("batch not begun"));
    } else {
        BatchAnswer batch;
        qsizetype answerBytes = batchAnswerSize({}); // encodeBatchAnswer()'s size, kept as it grows
        qsizetype failed = 0;
        QString broken; // why the batch ended early without a statement failing
        for (qsizetype i = 0; i < count && !failed && broken.isEmpty(); ++i) {
            OneRun one = runOne(statements->at(i), session, {});
            if (one.failed) {
                failed = i + 1;
            } else if (session.interrupted()) {
                // It came to its end, but the batch is to stop: rolled back all the same.
                failed = i + 1;
                one.answer = {rkTextResult, QByteArrayLiteral("The batch was interrupted"), QString()};
            }
            batch.answers.append({one.answer.kind, std::move(one.answer.payload)});
            answerBytes += batchAnswerSize({batch.answers.last()}) - batchAnswerSize({});
            if (failed)
                break;
            if (!session.inBatch())
                broken = QStringLiteral("Statement %1 of the batch ended its transaction").arg(i + 1);
            else if (answerBytes > SharedSectionSize)
                broken = QStringLiteral("The answers of the batch are larger than one transfer (%1 bytes) by its "
                                        "statement %2; run its queries on their own")
                                 .arg(SharedSectionSize)
                                 .arg(i + 1);
        }
        const Status closed = session.closeBatch(!failed && broken.isEmpty());
        if (!broken.isEmpty()) {
            answer = notApplied(broken, QStringLiteral("batch rolled back"));
        } else if (failed && answerBytes > SharedSectionSize) {
            // The error text does not fit beside the answers before it.
            answer = notApplied(QStringLiteral("Statement %1 of the batch failed (%2), and the answers up to it are "
                                               "larger than one transfer (%3 bytes)")
                                        .arg(failed)
                                        .arg(QString::fromUtf8(batch.answers.last().payload).section(QLatin1Char('\n'), 0, 0).left(200))
                                        .arg(SharedSectionSize),
                                QStringLiteral("batch rolled back"));
        } else if (failed) {
            batch.failed = int(failed);
            const QString error = QString::fromUtf8(batch.answers.last().payload).section(QLatin1Char('\n'), 0, 0);
            answer = {rkBatchResult, encodeBatchAnswer(batch),
                      QStringLiteral("error in statement %1 of %2, rolled back: %3").arg(failed).arg(count).arg(error.left(100))};
        } else if (!closed) {
            answer = notApplied(QStringLiteral("The batch could not be committed: %1").arg(closed.errorString()),
                                QStringLiteral("batch not committed"));
        } else {
            batch.committed = true;
            answer = {rkBatchResult, encodeBatchAnswer(batch), QStringLiteral("batch of %1 statement(s) committed").arg(count)};
        }
    }
    // The session is clean for the next request whatever happened (a transaction still open is
    // rolled back; its notice adds nothing a batch's answer does not say). The answer stands:
    // a session that could not be reset is closed, and the next request opens another.
    if (const Result<QString> ended = session.end(); !ended)
        answer.outcome += QStringLiteral(", ") + ended.errorString().section(QLatin1Char('('), 0, 0).trimmed().toLower();
    return answer;
}

namespace {
// A serving session on one of the executor's threads.
class ThreadSession final : public InThreadSession
{
public:
    ThreadSession(const QString &aliasName, bool readOnly, int statementTimeoutMs)
        : m_session(aliasName, readOnly, statementTimeoutMs)
    {
    }
    QString aliasName() const override { return m_session.aliasName(); }
    Executor::Answer run(const QByteArray &statement, const PageSink &pages) override
    {
        return executeStatement(statement, m_session, pages);
    }
    Executor::Answer runBatch(const QByteArray &payload) override { return executeBatch(payload, m_session); }
    void interrupt() override { m_session.interrupt(); }
    bool interrupted() const override { return m_session.interrupted(); }
    void clearInterrupt() override { m_session.clearInterrupt(); }

private:
    ServingSession m_session;
};

} // namespace

} // namespace remotesql

// Linked in, this unit gives every executor of the program its in-thread sessions. Every program
// that links the channel with statement execution names this symbol undefined (see its CMake
// target), so the unit is linked although nothing calls into it.
extern "C" {
extern const bool remotesql_statements_linked;
const bool remotesql_statements_linked = [] {
    using namespace remotesql;
    Executor::provideInThreadSessions([](const QString &aliasName, bool readOnly, int statementTimeoutMs) {
        return std::make_unique<ThreadSession>(aliasName, readOnly, statementTimeoutMs);
    });
    return true;
}();
}
