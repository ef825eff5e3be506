#include "SqliteRows.h"

#include "ColumnValues.h"
#include "RemoteSQLHeader.h"
#include "ResultSetReader.h"

#include <QDate>
#include <QDateTime>
#include <QTime>

#include <cstring>

namespace remotesql {

namespace sqlite {

using columns::convert;
using columns::dateOutOfRange;
using columns::settleColumn;

// One cell as SQLite holds it, without Qt's row cache in between.
QVariant sqliteValue(sqlite3_stmt *statement, int i)
{
    switch (sqlite3_column_type(statement, i)) {
    case SQLITE_NULL:
        return {};
    case SQLITE_INTEGER:
        return QVariant(qint64(sqlite3_column_int64(statement, i)));
    case SQLITE_FLOAT:
        return QVariant(sqlite3_column_double(statement, i));
    case SQLITE_BLOB: {
        const void *data = sqlite3_column_blob(statement, i);
        return QVariant(QByteArray(static_cast<const char *>(data), sqlite3_column_bytes(statement, i)));
    }
    default: {
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, i));
        return QVariant(QString::fromUtf8(text, sqlite3_column_bytes(statement, i)));
    }
    }
}

// The number written by `count` digits at p[at], or -1 when they are not all digits.
int byteDigits(const char *p, int at, int count)
{
    int n = 0;
    for (int k = at; k < at + count; ++k) {
        if (p[k] < '0' || p[k] > '9')
            return -1;
        n = n * 10 + (p[k] - '0');
    }
    return n;
}

// "YYYY-MM-DD" at the start of UTF-8 bytes (at least 10 of them); an invalid date otherwise.
QDate plainDate(const char *p)
{
    if (p[4] != '-' || p[7] != '-')
        return {};
    const int y = byteDigits(p, 0, 4), m = byteDigits(p, 5, 2), d = byteDigits(p, 8, 2);
    return y > 0 && m > 0 && d > 0 ? QDate(y, m, d) : QDate();
}

// A cell read straight into its declared type where SQLite keeps it the usual way (an integer
// as INTEGER, a date-time as "YYYY-MM-DD HH:MM:SS" text, ...); nullopt for anything else, which
// then takes the general conversion.
std::optional<QVariant> typedSqliteValue(sqlite3_stmt *statement, int i, DataType type)
{
    const int storage = sqlite3_column_type(statement, i);
    if (storage == SQLITE_NULL)
        return QVariant();
    switch (type) {
    case DataType::Integer:
        if (storage == SQLITE_INTEGER)
            return QVariant(qint64(sqlite3_column_int64(statement, i)));
        break;
    case DataType::Float:
        if (storage == SQLITE_FLOAT || storage == SQLITE_INTEGER)
            return QVariant(sqlite3_column_double(statement, i));
        break;
    case DataType::Text:
        if (storage == SQLITE_TEXT)
            return sqliteValue(statement, i);
        break;
    case DataType::Date:
    case DataType::DateTime:
        if (storage == SQLITE_TEXT) {
            const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, i));
            const int n = sqlite3_column_bytes(statement, i);
            if (n < 10)
                break;
            const QDate date = plainDate(text);
            if (!date.isValid())
                break;
            if (type == DataType::Date) {
                // A date column may hold a midnight timestamp.
                if (n == 10 || (n == 19 && std::memcmp(text + 10, " 00:00:00", 9) == 0))
                    return QVariant(date);
                break;
            }
            if (n != 19 || (text[10] != ' ' && text[10] != 'T') || text[13] != ':' || text[16] != ':')
                break;
            const QTime time(byteDigits(text, 11, 2), byteDigits(text, 14, 2), byteDigits(text, 17, 2));
            if (!time.isValid())
                break;
            return QVariant(QDateTime(date, time, Qt::UTC));
        }
        break;
    default:
        break;
    }
    return std::nullopt;
}

// The bytes of a value as SQLite holds it: the length of text and blobs, 8 for the rest (asked
// for the length of a number, SQLite would print it first).
int storedBytes(sqlite3_stmt *statement, int i)
{
    const int storage = sqlite3_column_type(statement, i);
    return storage == SQLITE_TEXT || storage == SQLITE_BLOB ? sqlite3_column_bytes(statement, i) : 8;
}

// Column i of the statement's row, converted to its declared type while `settled` holds; a
// value that is not what the declaration says clears it, and the column is settled afterwards.
QVariant readSqliteCell(sqlite3_stmt *statement, int i, const std::optional<DataType> &declared, bool &settled)
{
    if (settled) {
        if (std::optional<QVariant> typed = typedSqliteValue(statement, i, *declared))
            return std::move(*typed);
    }
    QVariant v = sqliteValue(statement, i);
    if (settled && v.isValid()) {
        QVariant typed = convert(v, *declared);
        if (typed.isValid())
            return typed;
        settled = false;
    }
    return v;
}

// The rows of an SQLite statement that Qt has run and stepped to its first row, read straight
// from the statement: every value becomes its declared type as it is read, so only columns
// without a declaration (or whose values do not fit it) take a second pass.
Result<DataTable> readSqliteRows(sqlite3_stmt *statement, const QList<std::optional<DataType>> &declared,
                                 DataTable table)
{
    using R = Result<DataTable>;
    const int width = int(table.columns.size());
    QList<bool> settled(width, false); // converted while reading
    for (int i = 0; i < width; ++i)
        settled[i] = declared[i].has_value();
    qsizetype bytes = 0;
    for (bool row = sqlite3_data_count(statement) > 0; row;) {
        QVariantList values;
        values.reserve(width);
        for (int i = 0; i < width; ++i) {
            const int size = storedBytes(statement, i);
            if (bytes + size > MaxResultBytes)
                return R::failure(tooLargeText());
            bytes += 2 * qsizetype(size) + qsizetype(sizeof(QVariant)); // text takes two bytes a character
            values.append(readSqliteCell(statement, i, declared[i], settled[i]));
        }
        table.rows.append(std::move(values));
        const int rc = sqlite3_step(statement);
        if (rc == SQLITE_DONE)
            break;
        if (rc != SQLITE_ROW) {
            if (rc == SQLITE_TOOBIG)
                return R::failure(tooLargeText());
            return R::failure(QString::fromUtf8(sqlite3_errmsg(sqlite3_db_handle(statement))));
        }
    }
    for (int i = 0; i < width; ++i) {
        if (settled[i])
            table.columns[i].type = *declared[i];
        else if (std::optional<QString> problem = settleColumn(table, i, declared[i]))
            return R::failure(*problem);
    }
    return table;
}

} // namespace sqlite

std::optional<DataType> sqliteDeclaredType(const QString &declaredType)
{
    const QString t = declaredType.toUpper();
    if (t.isEmpty())
        return std::nullopt;
    if (t.contains(QLatin1String("INT")))
        return DataType::Integer;
    if (t.contains(QLatin1String("CHAR")) || t.contains(QLatin1String("CLOB"))
        || t.contains(QLatin1String("TEXT")))
        return DataType::Text;
    if (t.contains(QLatin1String("BLOB")))
        return DataType::Bytes;
    if (t.contains(QLatin1String("BOOL")))
        return DataType::Boolean;
    if (t.contains(QLatin1String("DATETIME")) || t.contains(QLatin1String("TIMESTAMP")))
        return DataType::DateTime;
    if (t.contains(QLatin1String("DATE")))
        return DataType::Date;
    if (t.contains(QLatin1String("TIME")))
        return DataType::Time;
    // REAL, FLOAT, DOUBLE, NUMERIC, DECIMAL: SQLite keeps them as binary floating point.
    return DataType::Float;
}

} // namespace remotesql
