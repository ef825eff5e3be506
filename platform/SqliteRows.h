// The rows of an SQLite statement read straight from the statement, without Qt's row cache in
// between: each value becomes its column's declared type as it is read.
#pragma once

#include "DataPacket.h"
#include "Result.h"

#include <QList>
#include <QVariant>

#include <optional>

#include <sqlite3.h>

namespace remotesql::sqlite {

// The bytes of a value as SQLite holds it: the length of text and blobs, 8 for the rest.
int storedBytes(sqlite3_stmt *statement, int i);
// Column i of the statement's row, converted to its declared type while `settled` holds; a
// value that is not what the declaration says clears it, and the column is settled afterwards.
QVariant readSqliteCell(sqlite3_stmt *statement, int i, const std::optional<DataType> &declared, bool &settled);
// The rows of a statement that Qt has run and stepped to its first row, into `table` (its
// columns set): only columns without a declaration (or whose values do not fit it) take a
// second pass. Stops with the size text past MaxResultBytes.
Result<DataTable> readSqliteRows(sqlite3_stmt *statement, const QList<std::optional<DataType>> &declared,
                                 DataTable table);

} // namespace remotesql::sqlite
