#include "StatementExecution.h"

#include "ClientDataSet.h"
#include "Database.h"
#include "ResultSetReader.h"
#include "ServingSession.h"
#include "SqlText.h"

#include <QBuffer>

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

Executor::Answer executeStatement(const QByteArray &statement, ServingSession &session,
                                  const PageSink &pages)
{
    // Nothing of a statement is cut away: what follows a NUL would otherwise be lost, and the
    // statement run would not be the one sent.
    if (statement.contains('\0'))
        return {rkTextResult, QByteArrayLiteral("The statement contains a NUL byte; nothing was run"),
                QStringLiteral("refused: NUL byte")};
    const auto failed = [](const QString &t) {
        return Executor::Answer{rkTextResult, t.toUtf8(),
                                QStringLiteral("error: ") + t.section(QLatin1Char('\n'), 0, 0).left(120)};
    };
    if (Status s = session.open(); !s)
        return failed(s.errorString());
    if (Status s = session.begin(); !s)
        return failed(s.errorString());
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
    if (session.interrupted()) {
        query.reset();
        static_cast<void>(session.end());
        return {rkTextResult, QByteArrayLiteral("The statement was cancelled before it started"),
                QStringLiteral("cancelled")};
    }
    const Result<bool> ran = query->Execute();
    if (!ran) {
        // SQLite says only "not authorized" where the confinement refused; say what and why.
        answer = text(session.lastRefusal().isEmpty() ? ran.errorString() : session.lastRefusal());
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

    // Whatever the statement did, the next request finds a clean session.
    const Result<QString> ended = session.end();
    const QString notice = ended ? ended.value() : ended.errorString();
    if (!notice.isEmpty()) {
        answer = {rkTextResult,
                  answer.kind == rkTextResult ? answer.payload + "\r\n" + notice.toUtf8() : notice.toUtf8(),
                  answer.outcome + QStringLiteral(", ") + notice.section(QLatin1Char(':'), 0, 0).toLower(),
                  answer.paged};
    }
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
