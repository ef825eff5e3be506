// A result set's columns: what type each one is (what the driver declares, else what its values
// are) and its values as that type, dates a data packet cannot carry named as errors. Used by the
// readers of ResultSetReader.h; nothing here reads rows itself.
#pragma once

#include "DataPacket.h"
#include "Result.h"

#include <QSqlQuery>
#include <QString>
#include <QStringView>
#include <QVariant>

#include <optional>

class QSqlField;

namespace remotesql::columns {

// PostgreSQL's numeric: its digits are read as the server wrote them, no double between.
inline constexpr int PostgresNumericOid = 1700;

// PostgreSQL types whose values the driver would turn into something that cannot hold them (a
// time stamp or time with its zone offset, an interval): they travel as the server wrote them.
bool postgresWrittenAsText(const QSqlField &field);
// The type a driver's field declares; nullopt when it says nothing that decides.
std::optional<DataType> typeFromMetaType(const QSqlField &field, bool postgres);
// The value as its column's type; an invalid QVariant when it cannot be one.
QVariant convert(const QVariant &v, DataType type);
// A value's bytes in memory, roughly (against MaxResultBytes).
qsizetype estimateBytes(const QVariant &v);
// Whether a text is a date whose year lies outside what a data packet carries ("0000-01-01",
// "10000-01-01", "-0044-03-15", PostgreSQL's "0044-03-15 BC"): such a date is an error that
// names it, never text in its column's place.
bool dateOutOfRange(QStringView s);
// The text for a date out of range in column i, row r (from 0), as written.
QString dateOutOfRangeAt(const DataTable &table, int i, qsizetype r, QStringView written);
// Gives column i its type (the declared one, else what its values are) and its values that
// type; a column whose values do not all fit its declared type becomes text. A date column
// holding a date out of range is an error naming it.
std::optional<QString> settleColumn(DataTable &table, int i, std::optional<DataType> declared);
// Cell i of the current row of a query other than SQLite's, row `rowNumber` of the result
// counting from 1: as the server wrote it where `written`. A date the driver cannot hold (year
// 10000, a date BC) fails with a text naming it as the server wrote it.
Result<QVariant> queryCell(const QSqlQuery &query, int i, bool written, const QString &column, qint64 rowNumber);

} // namespace remotesql::columns
