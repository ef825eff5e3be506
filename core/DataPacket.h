// The data packet: a result set as bytes, self-describing and typed, small enough to travel in
// one transfer.
//
// Layout (see docs/datapacket.md):
//   "RSQP"  magic
//   u8      format version (1)
//   u8      body encoding: 0 plain CBOR, 1 zstd-compressed CBOR
//   u32 LE  (zstd only) length of the CBOR body once decompressed
//   body    CBOR map { "columns": [ {"name": tstr, "type": uint}, ... ],
//                      "rows":    [ [value, ...], ... ] }
// A value is CBOR null for NULL, otherwise of its column's type (DataType).
//
// Decoding checks every length and count against the limits below before it allocates, so a
// truncated or hostile packet fails with a message and never takes unbounded memory.
#pragma once

#include "Result.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariant>

#include <optional>

namespace remotesql {

enum class DataType : quint8 {
    Integer = 1,  // CBOR integer; qint64
    Float = 2,    // CBOR float64; double
    Decimal = 3,  // CBOR text of an exact decimal number ("-12.50"); QString
    Text = 4,     // CBOR text; QString
    Bytes = 5,    // CBOR byte string; QByteArray
    Boolean = 6,  // CBOR true/false; bool
    Date = 7,     // tag 1004 + text "YYYY-MM-DD"; QDate
    Time = 8,     // text "HH:MM:SS.zzz"; QTime
    DateTime = 9, // tag 0 + RFC 3339 text; QDateTime
};

struct DataColumn {
    QString name;
    DataType type = DataType::Text;
    friend bool operator==(const DataColumn &, const DataColumn &) = default;
};

// A result set in memory. A NULL is an invalid QVariant; every other value holds the C++ type
// its column's DataType names.
struct DataTable {
    QList<DataColumn> columns;
    QList<QVariantList> rows;
};

namespace packet {
inline constexpr char Magic[4] = {'R', 'S', 'Q', 'P'};
inline constexpr quint8 Version = 1;
inline constexpr qsizetype PrefixLength = 6;
// Largest packet accepted for decoding (the largest transfer), and largest body once
// decompressed: whatever a packet holds, decoding it spends a small multiple of this.
inline constexpr qsizetype MaxPacketBytes = 204800;
inline constexpr qsizetype MaxBodyBytes = 1024 * 1024;
inline constexpr qsizetype MaxColumns = 4096;
// Values held at once when decoding (rows times columns).
inline constexpr qsizetype MaxCells = 128 * 1024;
// Dates, and the date of a date-time, lie from 0001-01-01 to 9999-12-31 (what can be shown).
inline constexpr int MinYear = 1;
inline constexpr int MaxYear = 9999;
} // namespace packet

enum class Compression { Auto, None };

// Auto compresses the body with zstd when that makes the packet smaller.
QByteArray encodePacket(const DataTable &table, Compression compression = Compression::Auto);
Result<DataTable> decodePacket(QByteArrayView bytes);

// Why a table cannot travel as a packet that every decoder takes, or nullopt when it can: more
// values than MaxCells (the size text, as for any result too large), or a date or date-time
// outside MinYear to MaxYear (dateOutOfRangeText).
std::optional<QString> packetProblem(const DataTable &table);
// The text for a date that cannot travel: its column, its row (from 1) and the date as written.
QString dateOutOfRangeText(const QString &column, qsizetype row, const QString &date);
// The length of a packet's body once decompressed (its own length for a plain one).
qsizetype packetBodyBytes(QByteArrayView packet);

// Whether a packet is one every decoder takes: at most MaxPacketBytes, and a body of at most
// MaxBodyBytes.
bool packetFits(QByteArrayView packet);
// The table as packets (pages) that each fit, the rows in order, cut in halves until every part
// fits; each packet carries every column. Fails with packetProblem's text (its row counted from
// `firstRow`, the table's first row within its result), or with the size text when a single
// row does not fit a packet.
Result<QList<QByteArray>> encodeInPages(const DataTable &table, qint64 firstRow = 0);

// Whether a value may stand in a column of the given type (NULL always may).
bool valueFits(const QVariant &value, DataType type);
QString dataTypeName(DataType type);

} // namespace remotesql
