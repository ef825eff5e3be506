/*
 * Packs statements and their answers into length-prefixed little-endian bytes, unpacks them again,
 * and sorts statements by their effect on a transaction. The encoders write what they are given
 * without checking it, so the limits are enforced on the decoding side. A decoder pulls fields in
 * wire order through one Reader, whose flag stays set after a short read, and returns a failure
 * text at the first field that does not fit. The transaction functions go by the leading words
 * alone, not by parsing SQL.
 */
#include "Batch.h"

#include "RemoteSQLHeader.h"

#include <QtEndian>

namespace remotesql {

namespace {
// Reads little-endian integers from a view, remembering whether it ran past the end.
class Reader
{
public:
    explicit Reader(QByteArrayView bytes) : m_bytes(bytes) { }
    template <typename T>
    T number()
    {
        // A failed read leaves m_at where it was and returns 0, which looks like a real value.
        // Callers must therefore ask broken(), or go through bytes(), before they rely on it.
        if (m_at + qsizetype(sizeof(T)) > m_bytes.size()) {
            m_short = true;
            return 0;
        }
        const T value = qFromLittleEndian<T>(m_bytes.data() + m_at);
        m_at += qsizetype(sizeof(T));
        return value;
    }
    // `length` bytes, or nullopt past the end.
    std::optional<QByteArray> bytes(quint32 length)
    {
        // The flag is tested first so that a length whose own read failed, and so came back as 0,
        // does not pass for an empty run of bytes. The length is compared with what remains, not
        // added to m_at, so a huge length cannot overflow.
        if (m_short || qint64(length) > qint64(m_bytes.size() - m_at)) {
            m_short = true;
            return std::nullopt;
        }
        // Copied out of the view, so the result may outlive the payload.
        QByteArray out = m_bytes.sliced(m_at, qsizetype(length)).toByteArray();
        m_at += qsizetype(length);
        return out;
    }
    bool broken() const { return m_short; }
    bool atEnd() const { return m_at == m_bytes.size(); }

private:
    QByteArrayView m_bytes;
    qsizetype m_at = 0;
    bool m_short = false;
};

template <typename T>
void append(QByteArray &out, T value)
{
    char bytes[sizeof(T)];
    qToLittleEndian<T>(value, bytes);
    out.append(bytes, sizeof(T));
}

// Status (1), failed (2) and count (2); each item then has kind (1) and length (4). Both constants
// must change together with encodeBatchAnswer().
constexpr qsizetype BatchHeaderBytes = 5;
constexpr qsizetype ItemHeaderBytes = 5;
} // namespace

QByteArray encodeBatch(const QList<QByteArray> &statements)
{
    QByteArray out;
    // Two bytes of count, then four of length before each text: statements of 3 and 5 bytes take 2
    // + 7 + 9 = 18.
    qsizetype size = 2;
    for (const QByteArray &s : statements)
        size += 4 + s.size();
    out.reserve(size);
    // The casts narrow silently, so the caller must keep the list within 1 to MaxStatements for
    // decodeBatch() to take it.
    append<quint16>(out, quint16(statements.size()));
    for (const QByteArray &s : statements) {
        append<quint32>(out, quint32(s.size()));
        out.append(s);
    }
    return out;
}

Result<QList<QByteArray>> decodeBatch(QByteArrayView payload)
{
    using R = Result<QList<QByteArray>>;
    Reader in(payload);
    const quint16 count = in.number<quint16>();
    // A payload under two bytes and a count of zero get the same text.
    if (in.broken() || count == 0)
        return R::failure(QStringLiteral("a batch without statements"));
    // Checked before reserve(), so the count in the payload cannot ask for room beyond
    // MaxStatements entries.
    if (count > batch::MaxStatements)
        return R::failure(QStringLiteral("a batch of %1 statements; at most %2 are taken").arg(count).arg(batch::MaxStatements));
    QList<QByteArray> statements;
    statements.reserve(count);
    for (int i = 0; i < count; ++i) {
        // Not checked here: if these four bytes are missing, bytes() sees the flag and the test
        // below reports the cut.
        const quint32 length = in.number<quint32>();
        std::optional<QByteArray> text = in.bytes(length);
        if (!text)
            return R::failure(QStringLiteral("a batch cut short at its statement %1").arg(i + 1));
        if (text->isEmpty())
            return R::failure(QStringLiteral("statement %1 of the batch is empty").arg(i + 1));
        statements.append(std::move(*text));
    }
    if (!in.atEnd())
        return R::failure(QStringLiteral("bytes after the batch's last statement"));
    return statements;
}

qsizetype batchAnswerSize(const QList<BatchItem> &answers)
{
    qsizetype size = BatchHeaderBytes;
    for (const BatchItem &a : answers)
        size += ItemHeaderBytes + a.payload.size();
    return size;
}

QByteArray encodeBatchAnswer(const BatchAnswer &answer)
{
    QByteArray out;
    out.reserve(batchAnswerSize(answer.answers));
    out.append(char(answer.committed ? batch::Committed : batch::RolledBack));
    // Written as 0 for a committed batch whatever the struct holds, because decodeBatchAnswer()
    // refuses any other number there.
    append<quint16>(out, quint16(answer.committed ? 0 : answer.failed));
    append<quint16>(out, quint16(answer.answers.size()));
    for (const BatchItem &a : answer.answers) {
        out.append(char(a.kind));
        append<quint32>(out, quint32(a.payload.size()));
        out.append(a.payload);
    }
    return out;
}

Result<BatchAnswer> decodeBatchAnswer(QByteArrayView payload)
{
    using R = Result<BatchAnswer>;
    Reader in(payload);
    const quint8 status = in.number<quint8>();
    const quint16 failed = in.number<quint16>();
    const quint16 count = in.number<quint16>();
    // One test covers all three header reads, since the flag is never cleared: a payload of 4
    // bytes yields status and failed, then breaks at count.
    if (in.broken())
        return R::failure(QStringLiteral("a batch answer cut short"));
    if (status != batch::Committed && status != batch::RolledBack)
        return R::failure(QStringLiteral("a batch answer of unknown status %1").arg(status));
    if (count > batch::MaxStatements)
        return R::failure(QStringLiteral("a batch answer of %1 answers").arg(count));
    BatchAnswer answer;
    answer.committed = status == batch::Committed;
    answer.failed = failed;
    // A rolled back batch that failed at statement 3 must bring 3 answers: two from the statements
    // before it and the error text. Requiring failed to be non-zero and equal to count also
    // guarantees at least one answer, which the last() call below depends on.
    if (answer.committed ? failed != 0 : (failed == 0 || count != failed))
        return R::failure(QStringLiteral("a batch answer whose count does not fit its status"));
    answer.answers.reserve(count);
    for (int i = 0; i < count; ++i) {
        const quint8 kind = in.number<quint8>();
        const quint32 length = in.number<quint32>();
        std::optional<QByteArray> bytes = in.bytes(length);
        if (!bytes)
            return R::failure(QStringLiteral("a batch answer cut short at its answer %1").arg(i + 1));
        // Tested after the bytes, so an item cut off before its kind is reported as cut short and
        // not as kind 0.
        if (kind != rkTextResult && kind != rkDataResult)
            return R::failure(QStringLiteral("answer %1 of the batch is of unknown kind %2").arg(i + 1).arg(kind));
        answer.answers.append({kind, std::move(*bytes)});
    }
    if (!in.atEnd())
        return R::failure(QStringLiteral("bytes after the batch answer's last answer"));
    if (!answer.committed && answer.answers.last().kind != rkTextResult)
        return R::failure(QStringLiteral("a rolled back batch whose last answer is no error text"));
    return answer;
}

namespace {
// The statement's first words (letters and underscores), upper-cased, at most `most`.
QStringList firstWords(QStringView statement, qsizetype most)
{
    QStringList words;
    qsizetype i = 0;
    while (words.size() < most) {
        while (i < statement.size() && statement.at(i).isSpace())
            ++i;
        const qsizetype start = i;
        while (i < statement.size() && (statement.at(i).isLetter() || statement.at(i) == QLatin1Char('_')))
            ++i;
        // No letter or underscore here means the end, a digit or punctuation, and the scan stops
        // for good. "COMMIT; SELECT" gives just COMMIT, and "SAVEPOINT s1" gives SAVEPOINT and S.
        if (i == start)
            break;
        words << statement.sliced(start, i - start).toString().toUpper();
    }
    return words;
}
} // namespace

TransactionVerb transactionVerb(QStringView statement)
{
    // Three words are enough for the longest form told apart below, ROLLBACK WORK TO.
    const QStringList words = firstWords(statement, 3);
    using V = TransactionVerb;
    if (words.isEmpty())
        return V::None;
    const QString &first = words.first();
    const QString second = words.size() > 1 ? words.at(1) : QString();
    // Must come before the plain COMMIT and ROLLBACK tests, which would otherwise claim the
    // two-phase forms.
    if (second == QLatin1String("PREPARED") && (first == QLatin1String("COMMIT") || first == QLatin1String("ROLLBACK")))
        return V::Other;
    if (first == QLatin1String("ROLLBACK")) {
        // ROLLBACK [TRANSACTION|WORK] TO [SAVEPOINT] x stays inside the transaction; ROLLBACK
        // [TRANSACTION|WORK] [AND CHAIN] ends one.
        const bool noise = second == QLatin1String("TRANSACTION") || second == QLatin1String("WORK");
        // In "ROLLBACK WORK TO x" the second word is skipped and TO is found third, giving None;
        // in "ROLLBACK AND CHAIN" the next word is AND, giving Rollback.
        const QString next = noise ? (words.size() > 2 ? words.at(2) : QString()) : second;
        return next == QLatin1String("TO") ? V::None : V::Rollback;
    }
    // PREPARE followed by anything else, such as a statement's name, leaves the transaction alone.
    if (first == QLatin1String("PREPARE"))
        return second == QLatin1String("TRANSACTION") ? V::Other : V::None;
    if (first == QLatin1String("BEGIN") || first == QLatin1String("START"))
        return V::Begin;
    if (first == QLatin1String("COMMIT") || first == QLatin1String("END"))
        return V::Commit;
    return first == QLatin1String("ABORT") ? V::Rollback : V::None;
}

bool plainTransactionStatement(QStringView statement)
{
    // Anything past the words is an option (READ ONLY, ISOLATION LEVEL ..., AND CHAIN,
    // IMMEDIATE, a savepoint's name, ...), and so is any other character.
    const QString text = statement.trimmed().toString().remove(QLatin1Char(';')).trimmed();
    const QStringList words = firstWords(text, 4);
    // Equal lengths mean the words account for the whole text once blanks are collapsed.
    // "SAVEPOINT s1" joins to 11 characters against 12, so it is refused; a fifth word shows up
    // the same way.
    if (words.join(QLatin1Char(' ')).size() != text.simplified().size() || words.isEmpty())
        return false;
    for (qsizetype i = 1; i < words.size(); ++i) {
        // Also stops two statements on one line: with its semicolon removed, "BEGIN; COMMIT" reads
        // as BEGIN COMMIT, and COMMIT is not allowed in second place.
        if (words.at(i) != QLatin1String("TRANSACTION") && words.at(i) != QLatin1String("WORK"))
            return false;
    }
    // The words alone do not settle it: "PREPARE TRANSACTION" gets this far and is turned down as
    // Other, a lone "SELECT" as None.
    const TransactionVerb verb = transactionVerb(text);
    return verb == TransactionVerb::Begin || verb == TransactionVerb::Commit || verb == TransactionVerb::Rollback;
}

} // namespace remotesql
