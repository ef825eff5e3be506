/*
 * Turns an open query's rows into DataTables, either all at once or in runs for paging. Both ways
 * start from shapeOf, which finds the column names, the declared types and, for SQLite, the raw
 * statement under the Qt query. With a statement in hand, rows are read through the sqlite3
 * functions; otherwise they come through QSqlQuery. Cells are measured as they are read, so an
 * oversized result stops early with an error text, and columns not converted on the way are
 * settled once the rows are in. The pager stays one row ahead: it knows whether a row is waiting
 * before the next run is asked for.
 */
#include "ResultSetReader.h"

#include "ColumnValues.h"
#include "Database.h"
#include "SqliteRows.h"

#include "RemoteSQLHeader.h"

#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlRecord>
#include <QSqlResult>

#include <sqlite3.h>

#include <algorithm>
#include <optional>

namespace remotesql {

using columns::dateOutOfRange;
using columns::dateOutOfRangeAt;
using columns::estimateBytes;
using columns::PostgresNumericOid;
using columns::postgresWrittenAsText;
using columns::queryCell;
using columns::settleColumn;
using columns::typeFromMetaType;
using sqlite::readSqliteCell;
using sqlite::readSqliteRows;
using sqlite::storedBytes;

namespace {
// What a query's result is: its columns (as Text until settled), what each declares, and the
// SQLite statement under it when there is one.
struct ResultShape {
    QList<DataColumn> columns;
    QList<std::optional<DataType>> declared;
    QList<bool> written; // read as the server wrote it (PostgreSQL)
    // Borrowed from the query's result, so it must not be finalized here or used after the query
    // is gone. Null sends the readers down the QSqlQuery path.
    sqlite3_stmt *statement = nullptr;
};

ResultShape shapeOf(QSqlQuery &query)
{
    ResultShape shape;
    const QSqlRecord record = query.record();
    const int width = record.count();
    const QSqlDriver::DbmsType dbms = query.driver() ? query.driver()->dbmsType()
                                                     : QSqlDriver::UnknownDbms;
    shape.declared.resize(width);
    shape.written.fill(false, width);
    if (dbms == QSqlDriver::SQLite) {
        const QVariant handle = query.result()->handle();
        // Drivers return different handle types in this variant, so the type name is checked
        // before its bytes are read as a statement pointer.
        if (handle.isValid() && qstrcmp(handle.typeName(), "sqlite3_stmt*") == 0)
            shape.statement = *static_cast<sqlite3_stmt *const *>(handle.constData());
    }
    for (int i = 0; i < width; ++i) {
        const QSqlField field = record.field(i);
        shape.columns.append({field.name(), DataType::Text});
        if (shape.statement) {
            // SQLite returns null for a column that is an expression, such as count(*). That
            // becomes an empty declaration.
            const char *decl = sqlite3_column_decltype(shape.statement, i);
            shape.declared[i] = sqliteDeclaredType(decl ? QString::fromUtf8(decl) : QString());
        } else {
            const bool postgres = dbms == QSqlDriver::PostgreSQL;
            shape.declared[i] = typeFromMetaType(field, postgres);
            // A numeric's digits are all kept, as written: no double between.
            shape.written[i] = postgres && (postgresWrittenAsText(field) || field.typeID() == PostgresNumericOid);
        }
    }
    return shape;
}

// A value's share of a packet's body, roughly: CBOR's head and the bytes of a text.
qsizetype packedEstimate(const QVariant &v)
{
    switch (v.metaType().id()) {
    case QMetaType::UnknownType:
        return 1;
    case QMetaType::QString:
        return 5 + v.toString().size();
    case QMetaType::QByteArray:
        return 5 + v.toByteArray().size();
    case QMetaType::QDate: case QMetaType::QTime: case QMetaType::QDateTime:
        return 32;
    default:
        // A number is one head byte and up to eight of value. The 5 above is likewise a head byte
        // and a four-byte length, so an 11-character text counts 16.
        return 9;
    }
}

// Measures the cell where it lies in SQLite, before any QVariant is made. It goes by the type of
// the stored value, not the column's declaration.
qsizetype packedEstimate(sqlite3_stmt *statement, int i)
{
    switch (sqlite3_column_type(statement, i)) {
    case SQLITE_NULL:
        return 1;
    case SQLITE_TEXT: case SQLITE_BLOB:
        return 5 + sqlite3_column_bytes(statement, i);
    default:
        return 9;
    }
}
} // namespace

Result<DataTable> readResultSet(QSqlQuery &query)
{
    using R = Result<DataTable>;
    ResultShape shape = shapeOf(query);
    const int width = int(shape.columns.size());
    DataTable table;
    table.columns = shape.columns;
    const QList<std::optional<DataType>> &declared = shape.declared;

    // From here on the rows belong to another driver; an SQLite statement has been handed over
    // whole, with the table that carries its column names.
    if (shape.statement)
        return readSqliteRows(shape.statement, declared, std::move(table));

    qsizetype bytes = 0;
    while (query.next()) {
        QVariantList row;
        row.reserve(width);
        for (int i = 0; i < width; ++i) {
            Result<QVariant> cell = queryCell(query, i, shape.written[i], table.columns.at(i).name,
                                              table.rows.size() + 1);
            if (!cell)
                return R::failure(cell.errorString());
            QVariant v = std::move(cell).value();
            bytes += estimateBytes(v);
            // Checked after every cell, so one very wide row cannot run far past the limit before
            // reading stops.
            if (bytes > MaxResultBytes)
                return R::failure(tooLargeText());
            row.append(std::move(v));
        }
        table.rows.append(std::move(row));
    }
    // next() returns false both at the end and on an error. Without this test a broken connection
    // would look like a shorter result.
    if (query.lastError().isValid())
        return R::failure(databaseErrorText(query.lastError()));

    // Settling takes the whole table, so it waits until the last row is in. One column that cannot
    // be settled fails the entire read.
    for (int i = 0; i < width; ++i) {
        if (std::optional<QString> problem = settleColumn(table, i, declared[i]))
            return R::failure(*problem);
    }
    return table;
}

// The query must already be executed and must outlive the pager, which keeps a reference to it.
// Nothing else may step it meanwhile, as the pager moves the same cursor.
ResultPager::ResultPager(QSqlQuery &query) : m_query(query)
{
    ResultShape shape = shapeOf(query);
    m_columns = std::move(shape.columns);
    m_declared = std::move(shape.declared);
    m_written = std::move(shape.written);
    m_statement = shape.statement;
    // Qt has stepped an SQLite statement to its first row already; any other query is asked.
    m_onRow = m_statement ? sqlite3_data_count(shape.statement) > 0 : m_query.next();
}

// Ends the paging for good: atEnd() turns true and later calls to next() fail. A caller that loops
// on atEnd() must therefore look at the result too, or it takes a failure for the end.
Result<DataTable> ResultPager::failure(const QString &text)
{
    m_failed = true;
    m_onRow = false;
    return Result<DataTable>::failure(text);
}

Result<DataTable> ResultPager::next(qsizetype bodyBudget)
{
    DataTable table;
    table.columns = m_columns;
    if (m_failed)
        return Result<DataTable>::failure(QStringLiteral("The result could not be read further"));
    const int width = int(m_columns.size());
    auto *statement = static_cast<sqlite3_stmt *>(m_statement);
    // Values converted while read (SQLite, declared columns); the rest are settled at the end.
    QList<bool> settled(width, false);
    if (statement) {
        for (int i = 0; i < width; ++i)
            settled[i] = m_declared[i].has_value();
    }
    qsizetype body = 0;
    qsizetype memory = 0;
    qsizetype cells = 0;
    // The limits are tested between rows, so a run holds whole rows and may overshoot the byte
    // budget by its last one. With a budget of 100 and rows of 40, the body goes 40, 80, 120 and
    // the run has three rows. The first row is taken whatever its size, so paging always moves on.
    while (m_onRow && (table.rows.isEmpty()
                       || (body < bodyBudget && cells + width <= packet::MaxCells && memory < MaxResultBytes))) {
        QVariantList values;
        values.reserve(width);
        for (int i = 0; i < width; ++i) {
            if (statement) {
                body += packedEstimate(statement, i);
                const int size = storedBytes(statement, i);
                // A value no packet could carry is not copied out of SQLite at all.
                if (size > packet::MaxBodyBytes)
                    return failure(tooLargeText());
                // Counts two bytes for each stored one, since QString keeps 16-bit units: a text
                // of 100 bytes adds 200 and the QVariant itself.
                memory += 2 * qsizetype(size) + qsizetype(sizeof(QVariant));
                values.append(readSqliteCell(statement, i, m_declared[i], settled[i]));
                continue;
            }
            Result<QVariant> cell = queryCell(m_query, i, m_written[i], m_columns.at(i).name, m_rowsRead + 1);
            if (!cell)
                return failure(cell.errorString());
            QVariant v = std::move(cell).value();
            body += packedEstimate(v);
            if (packedEstimate(v) > packet::MaxBodyBytes)
                return failure(tooLargeText());
            memory += estimateBytes(v);
            values.append(std::move(v));
        }
        table.rows.append(std::move(values));
        cells += width;
        ++m_rowsRead;
        if (statement) {
            // Steps ahead once the row is copied, so atEnd() is right as soon as the run returns.
            // After SQLITE_DONE the statement must not be stepped again, as SQLite would start the
            // query over; m_onRow being false prevents that.
            const int rc = sqlite3_step(statement);
            m_onRow = rc == SQLITE_ROW;
            if (rc != SQLITE_ROW && rc != SQLITE_DONE)
                return failure(rc == SQLITE_TOOBIG ? tooLargeText()
                                                   : QString::fromUtf8(sqlite3_errmsg(sqlite3_db_handle(statement))));
        } else {
            m_onRow = m_query.next();
            if (!m_onRow && m_query.lastError().isValid())
                return failure(databaseErrorText(m_query.lastError()));
        }
    }
    // Rows delivered before this run: with 250 read in all and 100 in this table, 150. Row index 4
    // here is then index 154 of the result.
    const qint64 first = m_rowsRead - table.rows.size();
    for (int i = 0; i < width; ++i) {
        if (settled[i]) {
            table.columns[i].type = *m_declared[i];
        } else if (std::optional<QString> problem = settleColumn(table, i, m_declared[i])) {
            // The row it names counts from the result's first row, not this run's.
            if (first == 0)
                return failure(*problem);
            for (qsizetype r = 0; r < table.rows.size(); ++r) {
                const QVariant &raw = table.rows.at(r).at(i);
                if (raw.metaType().id() == QMetaType::QString && dateOutOfRange(raw.toString()))
                    return failure(dateOutOfRangeAt(table, i, first + r, raw.toString()));
            }
            // No text in this column is a date out of range, so the problem is passed on as
            // settleColumn worded it.
            return failure(*problem);
        }
    }
    return table;
}

} // namespace remotesql
