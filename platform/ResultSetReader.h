// Reads the rows of an open query into a DataTable, with a DataType for every column.
#pragma once

#include "DataPacket.h"
#include "Result.h"

#include <QSqlQuery>

namespace remotesql {

// Rows read at the most, as an estimate of their bytes in memory, checked at every cell: a
// result this large would have to compress 80 to 1 to fit the largest transfer, so reading
// stops there (with the size text) rather than taking the machine's memory. Serving
// connections also keep SQLite from making any single value larger.
inline constexpr qsizetype MaxResultBytes = 16 * 1024 * 1024;

Result<DataTable> readResultSet(QSqlQuery &query);

// The type a column declared as `declaredType` in SQLite stands for; nullopt when the
// declaration says nothing (an expression), and the values decide.
std::optional<DataType> sqliteDeclaredType(const QString &declaredType);

} // namespace remotesql
