// Reads the rows of an open query into a DataTable, with a DataType for every column.
#pragma once

#include "DataPacket.h"
#include "Result.h"

#include <QSqlQuery>

namespace remotesql {

// Rows read at the most, as an estimate of their bytes in memory: no result larger than this
// could ever be sent, so reading stops there rather than exhausting memory.
inline constexpr qsizetype MaxResultBytes = 64 * 1024 * 1024;

Result<DataTable> readResultSet(QSqlQuery &query);

// The type a column declared as `declaredType` in SQLite stands for; nullopt when the
// declaration says nothing (an expression), and the values decide.
std::optional<DataType> sqliteDeclaredType(const QString &declaredType);

} // namespace remotesql
