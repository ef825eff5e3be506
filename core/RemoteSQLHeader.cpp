#include "RemoteSQLHeader.h"

#include <QtEndian>

namespace remotesql {

void encodeHeader(const TRemoteSQLHeader &header, char *out)
{
    qToLittleEndian<quint32>(header.Handle, out);
    out[4] = static_cast<char>(header.Kind);
    out[5] = out[6] = out[7] = 0;
    qToLittleEndian<quint32>(header.Size, out + 8);
}

QByteArray encodeHeader(const TRemoteSQLHeader &header)
{
    QByteArray bytes(HeaderLength, Qt::Uninitialized);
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
    header.Size = qFromLittleEndian<quint32>(p + 8);
    return header;
}

bool isKnownKind(quint8 kind)
{
    return kind == rkSQLRequest || kind == rkTextResult || kind == rkDataResult;
}

QString requesterIdText(quint32 id)
{
    return QString::number(id);
}

std::vector<qsizetype> chunkPlan(qsizetype length)
{
    std::vector<qsizetype> plan;
    if (length <= 0)
        return plan;
    plan.reserve(static_cast<size_t>((length + LargestChunk - 1) / LargestChunk));
    for (qsizetype sent = 0; sent < length; sent += LargestChunk)
        plan.push_back(std::min(LargestChunk, length - sent));
    return plan;
}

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
    return QString::asprintf(texts::OwnAddress, host.toUtf8().constData(),
                             ownAddress.toUtf8().constData());
}

QString rowsAffectedText(qint64 rows)
{
    return QString::asprintf(texts::RowsAffected, static_cast<int>(rows));
}

QString sharedMemoryText(const QString &sectionName)
{
    return QString::asprintf(texts::SharedMemory, sectionName.toUtf8().constData());
}

} // namespace remotesql
