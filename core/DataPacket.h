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
// Largest packet accepted for decoding, and largest body once decompressed.
inline constexpr qsizetype MaxPacketBytes = 16 * 1024 * 1024;
inline constexpr qsizetype MaxBodyBytes = 32 * 1024 * 1024;
inline constexpr qsizetype MaxColumns = 4096;
// Values held at once when decoding (rows times columns).
inline constexpr qsizetype MaxCells = 4 * 1024 * 1024;
} // namespace packet

enum class Compression { Auto, None };

// Auto compresses the body with zstd when that makes the packet smaller.
QByteArray encodePacket(const DataTable &table, Compression compression = Compression::Auto);
Result<DataTable> decodePacket(QByteArrayView bytes);

// Whether a value may stand in a column of the given type (NULL always may).
bool valueFits(const QVariant &value, DataType type);
QString dataTypeName(DataType type);

} // namespace remotesql
