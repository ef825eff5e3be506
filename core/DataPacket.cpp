/*
 * Turns a table into data packets and a packet back into a table. encodeInPages() checks the
 * dates, then has encodeRange() try row ranges through encodePacket() and keep the packets that
 * packetFits() accepts. encodePacket() itself enforces no limit, so a caller using it directly
 * must consult packetProblem() before and packetFits() after. decodePacket() works inwards from
 * size, magic, version and encoding to the decompressed body, and leaves the CBOR to decodeBody().
 */
#include "DataPacket.h"

#include "PacketBody.h"
#include "RemoteSQLHeader.h"

#include <QDate>
#include <QDateTime>
#include <QTime>
#include <QtEndian>


#include <zstd.h>

#include <memory>

namespace remotesql {

namespace {
// zstd's level. Level 1 would save a fifth of the encoding time on the sample's orders but
// make the packet 7% larger: every byte saved is a byte less to lose on the network.
constexpr int CompressionLevel = 3;
} // namespace

// Compares the exact stored type and converts nothing: a QVariant holding an int does not fit
// Integer, which wants qint64.
bool valueFits(const QVariant &v, DataType type)
{
    if (!v.isValid())
        return true;
    switch (type) {
    case DataType::Integer:
        return v.metaType() == QMetaType::fromType<qint64>();
    case DataType::Float:
        return v.metaType() == QMetaType::fromType<double>();
    case DataType::Decimal:
        // Decimal and Text both hold a QString, so the type alone cannot tell them apart and the
        // characters are checked too.
        return v.metaType() == QMetaType::fromType<QString>()
                && isDecimalText(v.toString());
    case DataType::Text:
        return v.metaType() == QMetaType::fromType<QString>();
    case DataType::Bytes:
        return v.metaType() == QMetaType::fromType<QByteArray>();
    case DataType::Boolean:
        return v.metaType() == QMetaType::fromType<bool>();
    case DataType::Date:
        // A QVariant holding a null QDate is itself valid and so is not a NULL; the date has to be
        // checked separately. The same goes for the two types below.
        return v.metaType() == QMetaType::fromType<QDate>() && v.toDate().isValid();
    case DataType::Time:
        return v.metaType() == QMetaType::fromType<QTime>() && v.toTime().isValid();
    case DataType::DateTime:
        return v.metaType() == QMetaType::fromType<QDateTime>() && v.toDateTime().isValid();
    }
    // Reached when `type` holds a number that names no DataType, which a cast can produce.
    return false;
}

QString dataTypeName(DataType type)
{
    switch (type) {
    case DataType::Integer: return QStringLiteral("integer");
    case DataType::Float: return QStringLiteral("float");
    case DataType::Decimal: return QStringLiteral("decimal");
    case DataType::Text: return QStringLiteral("text");
    case DataType::Bytes: return QStringLiteral("bytes");
    case DataType::Boolean: return QStringLiteral("boolean");
    case DataType::Date: return QStringLiteral("date");
    case DataType::Time: return QStringLiteral("time");
    case DataType::DateTime: return QStringLiteral("datetime");
    }
    return QStringLiteral("unknown");
}

QByteArray encodePacket(const DataTable &table, Compression compression)
{
    const QByteArray body = encodeBody(table);
    QByteArray out;
    out.append(packet::Magic, 4);
    out.append(char(packet::Version));
    if (compression == Compression::Auto) {
        // ZSTD_compressBound() is zstd's worst case for this size, so compression cannot run out
        // of room.
        QByteArray packed(qsizetype(ZSTD_compressBound(size_t(body.size()))), Qt::Uninitialized);
        // One compression context a thread, kept rather than made for every packet.
        thread_local const std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx *)> context(ZSTD_createCCtx(),
                                                                                     ZSTD_freeCCtx);
        // Each call writes a complete frame and carries nothing over from the packet before, so
        // packets can be decoded in any order. The frame also records the body's length, which
        // decodePacket() compares with the length field.
        const size_t n = ZSTD_compressCCtx(context.get(), packed.data(), size_t(packed.size()),
                                           body.constData(), size_t(body.size()), CompressionLevel);
        // The 4 is the length field that a plain packet lacks. For a body of 100 bytes, 95
        // compressed bytes are worth sending and 96 are not. A zstd error is not reported; the
        // body then goes out plain.
        if (!ZSTD_isError(n) && qsizetype(n) + 4 < body.size()) {
            out.append(char(1));
            char length[4];
            qToLittleEndian<quint32>(quint32(body.size()), length);
            out.append(length, 4);
            out.append(packed.constData(), qsizetype(n));
            return out;
        }
    }
    out.append(char(0));
    out.append(body);
    return out;
}

QString dateOutOfRangeText(const QString &column, qsizetype row, const QString &date)
{
    return QStringLiteral("Column %1, row %2: the date %3 lies outside the years %4 to %5, which cannot be shown")
            .arg(column)
            .arg(row)
            .arg(date)
            .arg(packet::MinYear, 4, 10, QLatin1Char('0'))
            .arg(packet::MaxYear);
}

namespace {
// A date or date-time outside the years a packet carries, named with its row counted from
// `firstRow`.
std::optional<QString> dateProblem(const DataTable &table, qint64 firstRow)
{
    // Goes column by column, so with several bad dates the one named is in the leftmost column,
    // not necessarily in the earliest row.
    for (qsizetype c = 0; c < table.columns.size(); ++c) {
        const DataType type = table.columns.at(c).type;
        if (type != DataType::Date && type != DataType::DateTime)
            continue;
        for (qsizetype r = 0; r < table.rows.size(); ++r) {
            // Each row must hold at least as many values as there are columns.
            const QVariant &v = table.rows.at(r).at(c);
            if (!v.isValid())
                continue;
            // A date-time is judged by its day in UTC: 9999-12-31 23:30 at one hour behind UTC
            // falls in year 10000 and is refused.
            const QDate day = type == DataType::Date ? v.toDate() : v.toDateTime().toUTC().date();
            // An invalid QDate reports year 0 and so is caught here as well. The row named is
            // counted from 1: firstRow 500 and r 2 give row 503.
            if (day.year() < packet::MinYear || day.year() > packet::MaxYear)
                return dateOutOfRangeText(table.columns.at(c).name, firstRow + r + 1,
                                          QStringLiteral("%1-%2-%3")
                                                  .arg(day.year())
                                                  .arg(day.month(), 2, 10, QLatin1Char('0'))
                                                  .arg(day.day(), 2, 10, QLatin1Char('0')));
        }
    }
    return std::nullopt;
}
} // namespace

// Looks at the number of values and the dates, not at bytes. With 10 columns, 13107 rows pass and
// 13108 do not. A table without columns counts one value a row.
std::optional<QString> packetProblem(const DataTable &table)
{
    // Too many values is too large a result, as a requester knows it.
    if (table.rows.size() * std::max<qsizetype>(1, table.columns.size()) > packet::MaxCells)
        return tooLargeText();
    return dateProblem(table, 0);
}

qsizetype packetBodyBytes(QByteArrayView bytes)
{
    // Reads the length the packet claims, without decompressing; the claim is tested against the
    // data only in decodePacket().
    if (bytes.size() >= packet::PrefixLength + 4 && quint8(bytes.at(5)) == 1)
        return qFromLittleEndian<quint32>(bytes.data() + packet::PrefixLength);
    // The min() gives 0 instead of a negative length for bytes shorter than the prefix.
    return bytes.size() - std::min(bytes.size(), packet::PrefixLength);
}

bool packetFits(QByteArrayView packet)
{
    // Both limits are needed: a well compressed packet can be small and still unpack to more than
    // MaxBodyBytes.
    return packet.size() <= packet::MaxPacketBytes && packetBodyBytes(packet) <= packet::MaxBodyBytes;
}

namespace {
// Appends the packets of rows [from, to) of `table`, halving the range until each fits.
Status encodeRange(const DataTable &table, qsizetype from, qsizetype to, QList<QByteArray> &out)
{
    const qsizetype width = std::max<qsizetype>(1, table.columns.size());
    // A range with too many values is halved without being encoded first, which spares the work of
    // building a packet no decoder takes.
    if ((to - from) * width <= packet::MaxCells) {
        DataTable part;
        part.columns = table.columns;
        // The whole table shares its row list; only a true part needs a new one.
        part.rows = from == 0 && to == table.rows.size() ? table.rows : table.rows.mid(from, to - from);
        QByteArray packet = encodePacket(part);
        if (packetFits(packet)) {
            out.append(std::move(packet));
            return success();
        }
        // A single row that was encoded and does not fit cannot be cut further, as a packet
        // carries whole rows.
        if (to - from <= 1)
            return Status::failure(tooLargeText());
    }
    // Rows [0, 5) become [0, 2) and [2, 5). The first half is finished before the second starts,
    // which keeps the packets in row order. On failure `out` may already hold some packets;
    // encodeInPages() drops them.
    const qsizetype middle = from + (to - from) / 2;
    if (Status s = encodeRange(table, from, middle, out); !s)
        return s;
    return encodeRange(table, middle, to, out);
}
} // namespace

Result<QList<QByteArray>> encodeInPages(const DataTable &table, qint64 firstRow)
{
    using R = Result<QList<QByteArray>>;
    // Done once over the whole table, before any cutting, so that the row in the text is counted
    // from firstRow and not from the start of a page.
    if (std::optional<QString> problem = dateProblem(table, firstRow))
        return R::failure(*problem);
    QList<QByteArray> pages;
    // No rows still gives one packet, so the receiver learns the columns.
    if (table.rows.isEmpty()) {
        pages.append(encodePacket(table));
        return pages;
    }
    if (Status s = encodeRange(table, 0, table.rows.size(), pages); !s)
        return R::failure(s.errorString());
    return pages;
}

Result<DataTable> decodePacket(QByteArrayView bytes)
{
    using R = Result<DataTable>;
    if (bytes.size() > packet::MaxPacketBytes)
        return R::failure(QStringLiteral("Data packet too large (%1 bytes)").arg(bytes.size()));
    // The length test must hold before the version and encoding bytes are read below.
    if (bytes.size() < packet::PrefixLength || !bytes.startsWith(QByteArrayView(packet::Magic, 4)))
        return R::failure(QStringLiteral("Not a data packet"));
    const quint8 version = quint8(bytes.at(4));
    if (version != packet::Version)
        return R::failure(QStringLiteral("Unsupported data packet version %1").arg(version));
    const quint8 encoding = quint8(bytes.at(5));
    QByteArrayView rest = bytes.sliced(packet::PrefixLength);
    // No MaxBodyBytes test is needed here: a plain body is part of a packet already held to the
    // smaller MaxPacketBytes.
    if (encoding == 0)
        return decodeBody(rest);
    if (encoding != 1)
        return R::failure(QStringLiteral("Unknown data packet encoding %1").arg(encoding));
    if (rest.size() < 4)
        return R::failure(QStringLiteral("Malformed data packet: truncated"));
    const quint32 plain = qFromLittleEndian<quint32>(rest.data());
    rest = rest.sliced(4);
    // Must precede the allocation below, whose size comes straight from the packet.
    if (plain > quint32(packet::MaxBodyBytes))
        return R::failure(QStringLiteral("Data packet too large once decompressed (%1 bytes)").arg(plain));
    const unsigned long long framed = ZSTD_getFrameContentSize(rest.data(), size_t(rest.size()));
    // zstd's results for an unknown size or a bad frame are values far above any quint32, so this
    // one comparison refuses those as well.
    if (framed != plain)
        return R::failure(QStringLiteral("Malformed data packet: compressed length mismatch"));
    QByteArray body(qsizetype(plain), Qt::Uninitialized);
    const size_t n = ZSTD_decompress(body.data(), size_t(body.size()), rest.data(), size_t(rest.size()));
    // The buffer starts uninitialised, so a count below `plain` would leave bytes in it that zstd
    // never wrote.
    if (ZSTD_isError(n) || n != plain)
        return R::failure(QStringLiteral("Malformed data packet: %1")
                                  .arg(QString::fromUtf8(ZSTD_isError(n) ? ZSTD_getErrorName(n)
                                                                         : "short body")));
    return decodeBody(body);
}

} // namespace remotesql
