/*
 * Turns the channel's headers, acknowledgements, cancels, probes and restart notices into
 * little-endian bytes at fixed offsets and back, and builds and reads its message texts. Decoders
 * check the length, and the leading bytes where a datagram has them, before they read a field, and
 * return nullopt on a mismatch. Acknowledgements and restart notices copy chunk, request and
 * handle from the header they answer, which lets a sender match them to its datagram. Nothing is
 * kept between calls but the constant pieces of one text pattern.
 */
#include "RemoteSQLHeader.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace remotesql {

void encodeHeader(const TRemoteSQLHeader &header, char *out)
{
    qToLittleEndian<quint32>(header.Handle, out);
    out[4] = static_cast<char>(header.Kind);
    out[5] = static_cast<char>(header.Chunk);
    qToLittleEndian<quint16>(header.Request, out + 6);
    qToLittleEndian<quint32>(header.Size, out + 8);
    if (header.Kind == rkPage) {
        qToLittleEndian<quint32>(header.Page, out + 12);
        out[16] = static_cast<char>(header.LastPage ? PageFlagLast : 0);
        // The QByteArray overload passes an uninitialized buffer, so bytes 17 to 19 must be
        // cleared here or stale memory would go out on the wire.
        std::memset(out + 17, 0, 3);
    }
}

QByteArray encodeHeader(const TRemoteSQLHeader &header)
{
    QByteArray bytes(headerLength(header.Kind), Qt::Uninitialized);
    encodeHeader(header, bytes.data());
    return bytes;
}

std::optional<TRemoteSQLHeader> decodeHeader(QByteArrayView datagram)
{
    if (datagram.size() < HeaderLength)
        return std::nullopt;
    const char *p = datagram.data();
    TRemoteSQLHeader header;
    header.Handle = qFromLittleEndian<quint32>(p);
    header.Kind = static_cast<quint8>(p[4]);
    header.Chunk = static_cast<quint8>(p[5]);
    header.Request = qFromLittleEndian<quint16>(p + 6);
    header.Size = qFromLittleEndian<quint32>(p + 8);
    if (header.Kind == rkPage) {
        // The length is checked twice because byte 4, readable only once 12 bytes are known to be
        // there, decides whether 20 are needed.
        if (datagram.size() < PageHeaderLength)
            return std::nullopt;
        header.Page = qFromLittleEndian<quint32>(p + 12);
        // Flags not known here are not looked at.
        header.LastPage = (quint8(p[16]) & PageFlagLast) != 0;
    }
    return header;
}

QByteArray encodeAck(const TRemoteSQLHeader &acknowledged, AckStatus status, quint64 cancelToken)
{
    if (!acknowledged.numbered())
        return AckText.toByteArray();
    // A token goes out only with an acceptance; one passed along with AckRefused is dropped. The
    // length follows from this: 26 bytes with a token, 17 for a plain acceptance, 18 for a
    // refusal.
    const bool token = status == AckAccepted && cancelToken != 0;
    QByteArray bytes(token ? TokenAckLength : status == AckAccepted ? ExtendedAckLength : RefusingAckLength,
                     Qt::Uninitialized);
    char *p = bytes.data();
    std::memcpy(p, AckText.data(), size_t(AckText.size()));
    p[9] = static_cast<char>(ExtensionVersion);
    p[10] = static_cast<char>(acknowledged.Chunk);
    qToLittleEndian<quint16>(acknowledged.Request, p + 11);
    qToLittleEndian<quint32>(acknowledged.Handle, p + 13);
    // A plain acceptance has no byte 17, so writing it would run past the 17-byte buffer. With a
    // token the byte must be written even though its value is 0, since the buffer starts
    // uninitialized.
    if (status != AckAccepted || token)
        p[17] = static_cast<char>(status);
    if (token)
        qToLittleEndian<quint64>(cancelToken, p + 18);
    return bytes;
}

QByteArray encodeCancel(CancelReason reason, quint64 token)
{
    QByteArray bytes(CancelLength, '\0');
    bytes[0] = char(reason);
    qToLittleEndian<quint64>(token, bytes.data() + 1);
    return bytes;
}

std::optional<CancelInfo> decodeCancel(QByteArrayView payload)
{
    if (payload.isEmpty())
        return std::nullopt;
    CancelInfo info;
    info.reason = quint8(payload[0]);
    // A payload of 1 to 8 bytes still yields its reason, with the token left at 0. The reason is
    // passed on as received, without a check against CancelReason.
    if (payload.size() >= CancelLength)
        info.token = qFromLittleEndian<quint64>(payload.data() + 1);
    return info;
}

std::optional<AckInfo> decodeAck(QByteArrayView datagram)
{
    if (!datagram.startsWith(AckText))
        return std::nullopt;
    AckInfo info;
    // Anything shorter than 17 bytes, or with a version byte below 1, counts as the plain
    // acknowledgement: extended stays false and the other fields keep their zeros. Higher versions
    // are read by the same layout.
    if (datagram.size() >= ExtendedAckLength && quint8(datagram[9]) >= ExtensionVersion) {
        const char *p = datagram.data();
        info.extended = true;
        info.chunk = static_cast<quint8>(p[10]);
        info.request = qFromLittleEndian<quint16>(p + 11);
        info.handle = qFromLittleEndian<quint32>(p + 13);
        info.refused = datagram.size() >= RefusingAckLength && quint8(p[17]) == AckRefused;
        if (!info.refused && datagram.size() >= TokenAckLength)
            info.cancelToken = qFromLittleEndian<quint64>(p + 18);
    }
    return info;
}

namespace {
constexpr char ProbeMagic[] = "RSQ?";
constexpr char ProbeAnswerMagic[] = "RSQ!";

// `length` must be at least 8, for the magic and the nonce; bytes after them stay zero until the
// caller fills them.
QByteArray magicAndNonce(const char *magic, quint32 nonce, qsizetype length)
{
    QByteArray bytes(length, '\0');
    std::memcpy(bytes.data(), magic, 4);
    qToLittleEndian<quint32>(nonce, bytes.data() + 4);
    return bytes;
}
} // namespace

namespace {
constexpr char RestartMagic[] = "RSQ^";
}

QByteArray encodeRestart(const TRemoteSQLHeader &datagram)
{
    QByteArray bytes(RestartLength, '\0');
    std::memcpy(bytes.data(), RestartMagic, 4);
    bytes[4] = char(datagram.Chunk);
    qToLittleEndian<quint16>(datagram.Request, bytes.data() + 6);
    qToLittleEndian<quint32>(datagram.Handle, bytes.data() + 8);
    return bytes;
}

std::optional<RestartInfo> decodeRestart(QByteArrayView datagram)
{
    if (datagram.size() < RestartLength || !datagram.startsWith(QByteArrayView(RestartMagic, 4)))
        return std::nullopt;
    RestartInfo info;
    info.chunk = quint8(datagram[4]);
    info.request = qFromLittleEndian<quint16>(datagram.data() + 6);
    info.handle = qFromLittleEndian<quint32>(datagram.data() + 8);
    return info;
}

QByteArray encodeProbe(quint32 nonce)
{
    return magicAndNonce(ProbeMagic, nonce, ProbeLength);
}

std::optional<quint32> decodeProbe(QByteArrayView datagram)
{
    // A probe must have exactly its 8 bytes, whereas restart notices and probe answers may be
    // longer and have their tail ignored.
    if (datagram.size() != ProbeLength || !datagram.startsWith(QByteArrayView(ProbeMagic, 4)))
        return std::nullopt;
    return qFromLittleEndian<quint32>(datagram.data() + 4);
}

QByteArray encodeProbeAnswer(quint32 nonce, quint8 version)
{
    QByteArray bytes = magicAndNonce(ProbeAnswerMagic, nonce, ProbeAnswerLength);
    bytes[8] = static_cast<char>(version);
    return bytes;
}

quint8 probeAnswerVersion(QByteArrayView datagram)
{
    // Decoding first proves that byte 8 exists. It also rejects version 0, so a 0 returned here
    // can only mean that the datagram is no probe answer.
    return decodeProbeAnswer(datagram) ? quint8(datagram[8]) : 0;
}

std::optional<quint32> decodeProbeAnswer(QByteArrayView datagram)
{
    if (datagram.size() < ProbeAnswerLength
        || !datagram.startsWith(QByteArrayView(ProbeAnswerMagic, 4)) || quint8(datagram[8]) < 1)
        return std::nullopt;
    return qFromLittleEndian<quint32>(datagram.data() + 4);
}

bool isKnownKind(quint8 kind)
{
    return kind == rkSQLRequest || kind == rkTextResult || kind == rkDataResult
            || kind == rkCancel || kind == rkPage || kind == rkBatch || kind == rkBatchResult
            || kind == rkPositionedText;
}

QByteArray encodePositionedText(quint32 offset, const QByteArray &text)
{
    QByteArray payload(PositionLength, Qt::Uninitialized);
    qToLittleEndian<quint32>(offset, payload.data());
    // After the 4-byte offset, 204800 - 4 = 204796 bytes are left for the text. Up to that size
    // the bytes are copied untouched; only a longer text goes through QString to be cut.
    if (text.size() > SharedSectionSize - PositionLength)
        payload += fitTextAnswer(QString::fromUtf8(text), SharedSectionSize - PositionLength);
    else
        payload += text;
    return payload;
}

std::optional<PositionedText> decodePositionedText(QByteArrayView payload)
{
    // A payload of exactly 4 bytes is refused as well, so an empty text given to
    // encodePositionedText() does not survive the round trip.
    if (payload.size() <= PositionLength)
        return std::nullopt;
    return PositionedText{qFromLittleEndian<quint32>(payload.data()), payload.sliced(PositionLength).toByteArray()};
}

QString requesterIdText(quint32 id)
{
    return QString::number(id);
}

std::vector<qsizetype> chunkPlan(qsizetype length, qsizetype largest)
{
    std::vector<qsizetype> plan;
    if (length <= 0 || largest <= 0)
        return plan;
    // Rounds the division up to get the number of chunks. For 20000 bytes in chunks of 8180 it
    // reserves 28179 / 8180 = 3, and the loop adds 8180, 8180 and 3640.
    plan.reserve(static_cast<size_t>((length + largest - 1) / largest));
    for (qsizetype sent = 0; sent < length; sent += largest)
        plan.push_back(std::min(largest, length - sent));
    return plan;
}

// Integer division drops the fraction toward zero, so negative values are negated, rounded and
// negated back: 1499 gives 1, 1500 gives 2 and -1500 gives -2.
QString noAnswerText(qint64 receiveTimeoutMs)
{
    // Round half away from zero, as the seconds are shown to people.
    const qint64 seconds = receiveTimeoutMs >= 0 ? (receiveTimeoutMs + 500) / 1000
                                                 : -((-receiveTimeoutMs + 500) / 1000);
    return QString::asprintf(texts::NoAnswer, static_cast<int>(seconds));
}

QString tooLargeText()
{
    return QString::asprintf(texts::TooLarge, static_cast<int>(SharedSectionSize));
}

QString ownAddressText(const QString &host, const QString &ownAddress)
{
    // The temporary UTF-8 arrays live until the end of this full expression, so both pointers stay
    // valid while asprintf() reads them.
    return QString::asprintf(texts::OwnAddress, host.toUtf8().constData(),
                             ownAddress.toUtf8().constData());
}

QString rowsAffectedText(qint64 rows)
{
    return QString::asprintf(texts::RowsAffected, static_cast<int>(rows));
}

// The inverse of rowsAffectedText(). It splits the same format at its %d and takes what stands
// between the two halves, so a change to the wording is followed here as long as the format keeps
// a single %d.
std::optional<qint64> rowsAffectedIn(const QString &text)
{
    static const QString pattern = QString::fromUtf8(texts::RowsAffected);
    static const QString before = pattern.section(QLatin1String("%d"), 0, 0);
    static const QString after = pattern.section(QLatin1String("%d"), 1);
    QStringView t(text);
    while (t.endsWith(QLatin1Char('\n')) || t.endsWith(QLatin1Char('\r')))
        t.chop(1);
    // The strict size comparison demands at least one character between the halves and keeps them
    // from overlapping in a short text.
    if (!t.startsWith(before) || !t.endsWith(after) || t.size() <= before.size() + after.size())
        return std::nullopt;
    // A driver that cannot count says -1.
    const QStringView number = t.mid(before.size(), t.size() - before.size() - after.size());
    const QStringView digits = number.startsWith(QLatin1Char('-')) ? number.mid(1) : number;
    // Eighteen digits always fit in a qint64, so toLongLong() cannot overflow. Comparing with '0'
    // to '9' admits ASCII digits only, where QChar::isDigit() would let other scripts through.
    if (digits.isEmpty() || digits.size() > 18
        || !std::all_of(digits.begin(), digits.end(), [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }))
        return std::nullopt;
    return number.toLongLong();
}

QString sharedMemoryText(const QString &sectionName)
{
    return QString::asprintf(texts::SharedMemory, sectionName.toUtf8().constData());
}

} // namespace remotesql

namespace remotesql {
QString unreachableText(const QString &host, quint16 port, const QString &reason)
{
    return QStringLiteral("%1 port %2 cannot be reached: %3").arg(host).arg(port).arg(reason);
}
} // namespace remotesql

namespace remotesql {
QString refusedText()
{
    return QStringLiteral("the receiving machine has no call waiting for this answer");
}

QByteArray fitTextAnswer(const QString &text, qsizetype limit)
{
    QByteArray bytes = text.toUtf8();
    if (bytes.size() <= limit)
        return bytes;
    static constexpr char Marker[] = "\r\n... (cut: the text was longer than a transfer may be)";
    // Room for the marker, without its terminating zero, comes off the limit first. A limit
    // smaller than the marker gives keep = 0 and returns the marker alone, so callers must pass at
    // least its length. In the loop below, bytes[keep] is the first byte to be dropped: if a
    // three-byte character starts at 99 and keep is 100, keep moves back to 99 and the whole
    // character goes.
    qsizetype keep = std::max<qsizetype>(0, limit - qsizetype(sizeof Marker - 1));
    // Never cut a character in two: back up to the start of one.
    while (keep > 0 && (quint8(bytes[keep]) & 0xC0) == 0x80)
        --keep;
    bytes.truncate(keep);
    bytes.append(Marker);
    return bytes;
}
} // namespace remotesql
