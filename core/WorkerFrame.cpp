/*
 * Converts statements and answers to byte bodies and back, and puts a length in front of a body to
 * make a frame. A sender passes the result of encodeWorkerStatement() or encodeWorkerAnswer() to
 * encodeFrame(); a receiver gets the length from frameBodyLength(), gathers that many bytes and
 * gives them to the matching decoder. The functions share no state, and the decoders check sizes
 * before slicing, returning a failure for a body that does not fit the layout.
 */
#include "WorkerFrame.h"

#include "RemoteSQLHeader.h"

#include <QtEndian>

namespace remotesql {

namespace {
// Shares a byte with the kind, so kinds must stay below 128.
constexpr quint8 RetireBit = 0x80;
} // namespace

QByteArray encodeFrame(QByteArrayView body)
{
    // Left uninitialised because the length fills these four bytes next: a body of 3 bytes becomes
    // 03 00 00 00 and the body, 7 bytes in all.
    QByteArray frame(worker::FrameHeaderLength, Qt::Uninitialized);
    qToLittleEndian<quint32>(quint32(body.size()), frame.data());
    frame.append(body.data(), body.size());
    return frame;
}

std::optional<qsizetype> frameBodyLength(QByteArrayView header, qsizetype limit)
{
    if (header.size() < worker::FrameHeaderLength)
        return std::nullopt;
    const quint32 length = qFromLittleEndian<quint32>(header.data());
    // Compared as qint64, so that a large quint32 cannot turn negative. A length equal to the
    // limit passes, and 0 is valid: it announces an empty frame.
    if (qint64(length) > qint64(limit))
        return std::nullopt;
    return qsizetype(length);
}

QByteArray encodeWorkerStatement(const WorkerStatement &statement)
{
    QByteArray body;
    body.reserve(1 + statement.statement.size());
    // batch wins over mayPage: a statement with both set decodes as a batch with mayPage false.
    body.append(char(statement.batch ? worker::Batch : statement.mayPage ? worker::MayPage : worker::OneAnswer));
    body.append(statement.statement);
    return body;
}

Result<WorkerStatement> decodeWorkerStatement(QByteArrayView body)
{
    using R = Result<WorkerStatement>;
    if (body.isEmpty())
        return R::failure(QStringLiteral("statement frame without its mode"));
    const quint8 mode = quint8(body.at(0));
    if (mode != worker::OneAnswer && mode != worker::MayPage && mode != worker::Batch)
        return R::failure(QStringLiteral("statement frame of unknown mode %1").arg(mode));
    return WorkerStatement{mode == worker::MayPage, body.sliced(1).toByteArray(), mode == worker::Batch};
}

QByteArray encodeWorkerAnswer(const WorkerAnswer &answer)
{
    QByteArray body;
    body.reserve(5 + answer.payload.size() + answer.outcome.size());
    // The text goes whole beside its place: the serving process cuts it only if the place goes on
    // the wire with it, so a requester that takes no places gets the very text it always got. A
    // place without a text (which no answer may be) is not told.
    const bool positioned = answer.errorOffset && answer.kind == rkTextResult && !answer.payload.isEmpty();
    body.append(char((positioned ? quint8(rkPositionedText) : answer.kind) | (answer.retire ? RetireBit : 0)));
    char length[4];
    // The length covers place and text together, so a text of 10 bytes with its place is announced
    // as 14. Counting the text alone would make the decoder take its last bytes for the outcome.
    qToLittleEndian<quint32>(quint32(answer.payload.size() + (positioned ? PositionLength : 0)), length);
    body.append(length, 4);
    if (positioned) {
        char place[PositionLength];
        qToLittleEndian<quint32>(*answer.errorOffset, place);
        body.append(place, PositionLength);
    }
    body.append(answer.payload);
    // decodeWorkerAnswer() refuses the whole answer when the outcome is longer than this, so it is
    // cut after encoding, where its bytes can be counted.
    body.append(answer.outcome.toUtf8().left(worker::MaxOutcomeBytes));
    return body;
}

Result<WorkerAnswer> decodeWorkerAnswer(QByteArrayView body)
{
    using R = Result<WorkerAnswer>;
    if (body.size() < 5)
        return R::failure(QStringLiteral("worker answer too short"));
    WorkerAnswer answer;
    // The bit comes off before the kind is compared: 0x83 is kind 3 with retire set.
    answer.kind = quint8(body.at(0)) & ~RetireBit;
    answer.retire = (quint8(body.at(0)) & RetireBit) != 0;
    if (answer.kind != rkTextResult && answer.kind != rkDataResult && answer.kind != rkPage
        && answer.kind != rkBatchResult && answer.kind != rkPositionedText)
        return R::failure(QStringLiteral("worker answer of unknown kind %1").arg(answer.kind));
    const quint32 length = qFromLittleEndian<quint32>(body.data() + 1);
    const QByteArrayView rest = body.sliced(5);
    // Must come before the slice below, whose start may not lie past the end of the rest.
    if (qint64(length) > qint64(rest.size()))
        return R::failure(QStringLiteral("worker answer truncated"));
    const QByteArrayView outcome = rest.sliced(qsizetype(length));
    if (outcome.size() > worker::MaxOutcomeBytes)
        return R::failure(QStringLiteral("worker answer's outcome too long"));
    answer.payload = rest.first(qsizetype(length)).toByteArray();
    answer.outcome = QString::fromUtf8(outcome);
    // The caller gets a text result with errorOffset beside it, the form encodeWorkerAnswer() was
    // given; rkPositionedText does not appear in a decoded answer.
    if (answer.kind == rkPositionedText) {
        std::optional<PositionedText> positioned = decodePositionedText(answer.payload);
        if (!positioned)
            return R::failure(QStringLiteral("worker answer's error place without a text"));
        answer.kind = rkTextResult;
        answer.errorOffset = positioned->offset;
        answer.payload = std::move(positioned->text);
    }
    return answer;
}

} // namespace remotesql
