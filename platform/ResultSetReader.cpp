#include "ResultSetReader.h"

#include "Database.h"

#include "RemoteSQLHeader.h"

#include <QDate>
#include <QDateTime>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlRecord>
#include <QSqlResult>
#include <QTime>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace remotesql {

namespace {

constexpr int PostgresNumericOid = 1700;
// Types whose values the driver would turn into something that cannot hold them: a time stamp
// or time with its zone offset (Qt keeps the instant, to the millisecond, and drops the offset)
// and an interval. They travel as text, exactly as the server wrote them.
constexpr int PostgresTimestampTzOid = 1184;
constexpr int PostgresTimeTzOid = 1266;
constexpr int PostgresIntervalOid = 1186;

bool postgresWrittenAsText(const QSqlField &field)
{
    const int oid = field.typeID();
    return oid == PostgresTimestampTzOid || oid == PostgresTimeTzOid || oid == PostgresIntervalOid;
}

std::optional<DataType> typeFromMetaType(const QSqlField &field, bool postgres)
{
    if (postgres && postgresWrittenAsText(field))
        return DataType::Text;
    switch (field.metaType().id()) {
    case QMetaType::Bool:
        return DataType::Boolean;
    case QMetaType::Short: case QMetaType::UShort: case QMetaType::Int: case QMetaType::UInt:
    case QMetaType::Long: case QMetaType::ULong: case QMetaType::LongLong:
    case QMetaType::ULongLong: case QMetaType::Char: case QMetaType::UChar:
    case QMetaType::SChar:
        return DataType::Integer;
    case QMetaType::Double: case QMetaType::Float:
        if (postgres && field.typeID() == PostgresNumericOid)
            return DataType::Decimal;
        return DataType::Float;
    case QMetaType::QString:
        return DataType::Text;
    case QMetaType::QByteArray:
        return DataType::Bytes;
    case QMetaType::QDate:
        return DataType::Date;
    case QMetaType::QTime:
        return DataType::Time;
    case QMetaType::QDateTime:
        return DataType::DateTime;
    default:
        return std::nullopt;
    }
}

// What the values themselves are, for columns nothing declares.
DataType typeFromValues(const QList<QVariantList> &rows, qsizetype column)
{
    bool sawInteger = false, sawFloat = false, sawBytes = false, sawOther = false;
    for (const QVariantList &row : rows) {
        const QVariant &v = row.at(column);
        if (!v.isValid())
            continue;
        switch (v.metaType().id()) {
        case QMetaType::LongLong: case QMetaType::Int: case QMetaType::UInt:
        case QMetaType::ULongLong:
            sawInteger = true;
            break;
        case QMetaType::Double:
            sawFloat = true;
            break;
        case QMetaType::QByteArray:
            sawBytes = true;
            break;
        default:
            sawOther = true;
        }
    }
    if (sawOther || (sawBytes && (sawInteger || sawFloat)))
        return DataType::Text;
    if (sawBytes)
        return DataType::Bytes;
    if (sawFloat)
        return DataType::Float;
    return sawInteger ? DataType::Integer : DataType::Text;
}

// Reads `count` digits at `at`; -1 when they are not all digits.
int digits(QStringView s, qsizetype at, qsizetype count)
{
    if (at + count > s.size())
        return -1;
    int n = 0;
    for (qsizetype i = at; i < at + count; ++i) {
        const char16_t c = s[i].unicode();
        if (c < u'0' || c > u'9')
            return -1;
        n = n * 10 + (c - u'0');
    }
    return n;
}

// "YYYY-MM-DD HH:MM:SS[.fff]" (or with a T), the way SQLite keeps times: parsed by hand, since
// a result set may hold thousands of them.
std::optional<QDateTime> parsePlainDateTime(QStringView s)
{
    if (s.size() != 19 && s.size() != 23)
        return std::nullopt;
    if (s[4] != u'-' || s[7] != u'-' || (s[10] != u' ' && s[10] != u'T') || s[13] != u':'
        || s[16] != u':' || (s.size() == 23 && s[19] != u'.'))
        return std::nullopt;
    const int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
    const int h = digits(s, 11, 2), mi = digits(s, 14, 2), sec = digits(s, 17, 2);
    const int ms = s.size() == 23 ? digits(s, 20, 3) : 0;
    if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || sec < 0 || ms < 0)
        return std::nullopt;
    const QDate date(y, mo, d);
    const QTime time(h, mi, sec, ms);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(date, time, Qt::UTC);
}

QDateTime parseDateTime(const QString &text)
{
    if (const std::optional<QDateTime> plain = parsePlainDateTime(text))
        return *plain;
    QString s = text.trimmed();
    if (s.size() > 10 && s.at(10) == u' ')
        s[10] = u'T';
    QDateTime dt = QDateTime::fromString(s, Qt::ISODateWithMs);
    if (!dt.isValid())
        dt = QDateTime::fromString(s, Qt::ISODate);
    if (dt.isValid() && dt.timeSpec() == Qt::LocalTime)
        dt.setTimeSpec(Qt::UTC); // a time without zone: kept as written, whatever the zone here
    return dt;
}

// The value as its column's type; an invalid QVariant when it cannot be one.
QVariant convert(const QVariant &v, DataType type)
{
    bool ok = false;
    switch (type) {
    case DataType::Integer: {
        const qlonglong n = v.toLongLong(&ok);
        if (v.metaType().id() == QMetaType::Double || v.metaType().id() == QMetaType::QString) {
            // Only whole numbers become integers.
            const double d = v.toDouble(&ok);
            if (!ok || d != double(n))
                return {};
        }
        return ok ? QVariant(qint64(n)) : QVariant();
    }
    case DataType::Float: {
        const double d = v.toDouble(&ok);
        return ok ? QVariant(d) : QVariant();
    }
    case DataType::Decimal: {
        const QString s = v.toString().trimmed();
        QVariant out(s);
        return valueFits(out, DataType::Decimal) ? out : QVariant();
    }
    case DataType::Text:
        return v.metaType().id() == QMetaType::QByteArray ? QVariant(QString::fromUtf8(v.toByteArray()))
                                                          : QVariant(v.toString());
    case DataType::Bytes:
        return QVariant(v.toByteArray());
    case DataType::Boolean:
        if (v.metaType().id() == QMetaType::Bool)
            return v;
        if (v.metaType().id() == QMetaType::LongLong || v.metaType().id() == QMetaType::Int) {
            const qlonglong n = v.toLongLong();
            return n == 0 || n == 1 ? QVariant(n == 1) : QVariant();
        }
        {
            const QString s = v.toString().trimmed().toLower();
            if (s == QLatin1String("true") || s == QLatin1String("t") || s == QLatin1String("1"))
                return QVariant(true);
            if (s == QLatin1String("false") || s == QLatin1String("f") || s == QLatin1String("0"))
                return QVariant(false);
        }
        return {};
    case DataType::Date: {
        if (v.metaType().id() == QMetaType::QDate)
            return v.toDate().isValid() ? v : QVariant();
        QString s = v.toString().trimmed();
        // A date column may hold a midnight timestamp.
        if (s.size() > 10 && (s.at(10) == u' ' || s.at(10) == u'T')
            && QStringView(s).sliced(11).startsWith(u"00:00:00"))
            s.truncate(10);
        const QDate d = QDate::fromString(s, Qt::ISODate);
        return d.isValid() ? QVariant(d) : QVariant();
    }
    case DataType::Time: {
        if (v.metaType().id() == QMetaType::QTime)
            return v.toTime().isValid() ? v : QVariant();
        QTime t = QTime::fromString(v.toString().trimmed(), Qt::ISODateWithMs);
        if (!t.isValid())
            t = QTime::fromString(v.toString().trimmed(), Qt::ISODate);
        return t.isValid() ? QVariant(t) : QVariant();
    }
    case DataType::DateTime: {
        if (v.metaType().id() == QMetaType::QDateTime)
            return v.toDateTime().isValid() ? v : QVariant();
        if (v.metaType().id() == QMetaType::QDate)
            return QVariant(v.toDate().startOfDay(Qt::UTC));
        const QDateTime dt = parseDateTime(v.toString());
        return dt.isValid() ? QVariant(dt) : QVariant();
    }
    }
    return {};
}

qsizetype estimateBytes(const QVariant &v)
{
    constexpr qsizetype Overhead = sizeof(QVariant);
    switch (v.metaType().id()) {
    case QMetaType::QString:
        return Overhead + v.toString().size() * 2;
    case QMetaType::QByteArray:
        return Overhead + v.toByteArray().size();
    default:
        return Overhead;
    }
}

// Whether a text is a date whose year lies outside what a data packet carries ("0000-01-01",
// "10000-01-01", "-0044-03-15", PostgreSQL's "0044-03-15 BC"): such a date is an error that
// names it, never text in its column's place.
bool dateOutOfRange(QStringView s)
{
    s = s.trimmed();
    qsizetype at = s.startsWith(u'-') ? 1 : 0;
    const qsizetype yearStart = at;
    while (at < s.size() && s[at].isDigit() && at - yearStart < 12)
        ++at;
    const qsizetype yearDigits = at - yearStart;
    if (yearDigits < 4 || at + 6 > s.size() || s[at] != u'-' || digits(s, at + 1, 2) < 0
        || s[at + 3] != u'-' || digits(s, at + 4, 2) < 0)
        return false;
    const bool bc = s.endsWith(QLatin1String(" BC"));
    const qint64 year = s.sliced(yearStart, yearDigits).toLongLong();
    return bc || yearStart == 1 || year < packet::MinYear || year > packet::MaxYear;
}

// The text for a date out of range in column i, row r (from 0), as written.
QString dateOutOfRangeAt(const DataTable &table, int i, qsizetype r, QStringView written)
{
    return dateOutOfRangeText(table.columns.at(i).name, r + 1, written.trimmed().left(40).toString());
}

// Gives column i its type (the declared one, else what its values are) and its values that
// type; a column whose values do not all fit its declared type becomes text. A date column
// holding a date out of range is an error naming it.
std::optional<QString> settleColumn(DataTable &table, int i, std::optional<DataType> declared)
{
    DataType type = declared ? *declared : typeFromValues(table.rows, i);
    // Values that are what their column's type holds already (an expression's integers, say)
    // are kept as read: no second pass converts them one by one.
    const int held = type == DataType::Integer ? QMetaType::LongLong
            : type == DataType::Float          ? QMetaType::Double
            : type == DataType::Text           ? QMetaType::QString
            : type == DataType::Bytes          ? QMetaType::QByteArray
                                               : QMetaType::UnknownType;
    if (held != QMetaType::UnknownType
        && std::all_of(table.rows.cbegin(), table.rows.cend(), [&](const QVariantList &row) {
               const QVariant &v = row.at(i);
               return !v.isValid() || v.metaType().id() == held;
           })) {
        table.columns[i].type = type;
        return std::nullopt;
    }
    QList<QVariant> converted;
    converted.reserve(table.rows.size());
    for (const QVariantList &row : std::as_const(table.rows)) {
        const QVariant &raw = row.at(i);
        if (!raw.isValid()) {
            converted.append(QVariant());
            continue;
        }
        QVariant v = convert(raw, type);
        if (!v.isValid()) {
            if ((type == DataType::Date || type == DataType::DateTime)
                && raw.metaType().id() == QMetaType::QString && dateOutOfRange(raw.toString()))
                return dateOutOfRangeAt(table, i, converted.size(), raw.toString());
            type = DataType::Text; // the declaration was not kept: show what is there
            break;
        }
        converted.append(std::move(v));
    }
    if (type == DataType::Text && converted.size() != table.rows.size()) {
        converted.clear();
        for (const QVariantList &row : std::as_const(table.rows))
            converted.append(row.at(i).isValid() ? convert(row.at(i), DataType::Text) : QVariant());
    }
    table.columns[i].type = type;
    for (qsizetype r = 0; r < table.rows.size(); ++r)
        table.rows[r][i] = std::move(converted[r]);
    return std::nullopt;
}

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

// A cell of the current row as PostgreSQL wrote it; empty where there is no such result.
QByteArrayView postgresText(const QSqlQuery &query, int i)
{
    const QVariant handle = query.result()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "pg_result*") != 0)
        return {};
    const auto *result = *static_cast<PGresult *const *>(handle.constData());
    // Read one row at a time, the result holds only the current one.
    const int row = result && PQntuples(result) == 1 ? 0 : query.at();
    if (!result || row < 0 || row >= PQntuples(result) || i >= PQnfields(result))
        return {};
    return QByteArrayView(PQgetvalue(result, row, i), PQgetlength(result, row, i));
}

// Cell i of the current row of a query other than SQLite's, row `rowNumber` of the result
// counting from 1: as the server wrote it where `written`. The driver makes an invalid date of
// one it cannot hold (year 10000) and reads a date BC as the same date AD: that fails with a
// text naming the date as the server wrote it.
Result<QVariant> queryCell(const QSqlQuery &query, int i, bool written, const QString &column, qint64 rowNumber)
{
    if (query.isNull(i))
        return QVariant();
    if (written) {
        if (const QByteArrayView text = postgresText(query, i); !text.isEmpty())
            return QVariant(QString::fromUtf8(text));
    }
    QVariant v = query.value(i);
    if (const int type = v.metaType().id(); type == QMetaType::QDate || type == QMetaType::QDateTime) {
        const QByteArrayView text = postgresText(query, i);
        const bool valid = type == QMetaType::QDate ? v.toDate().isValid() : v.toDateTime().isValid();
        if (!valid || text.endsWith(" BC"))
            return Result<QVariant>::failure(dateOutOfRangeText(
                    column, rowNumber, text.isEmpty() ? QStringLiteral("?") : QString::fromUtf8(text).trimmed().left(40)));
    }
    return v;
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

} // namespace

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

namespace {
// What a query's result is: its columns (as Text until settled), what each declares, and the
// SQLite statement under it when there is one.
struct ResultShape {
    QList<DataColumn> columns;
    QList<std::optional<DataType>> declared;
    QList<bool> written; // read as the server wrote it (PostgreSQL)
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
        if (handle.isValid() && qstrcmp(handle.typeName(), "sqlite3_stmt*") == 0)
            shape.statement = *static_cast<sqlite3_stmt *const *>(handle.constData());
    }
    for (int i = 0; i < width; ++i) {
        const QSqlField field = record.field(i);
        shape.columns.append({field.name(), DataType::Text});
        if (shape.statement) {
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
        return 9;
    }
}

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
            if (bytes > MaxResultBytes)
                return R::failure(tooLargeText());
            row.append(std::move(v));
        }
        table.rows.append(std::move(row));
    }
    if (query.lastError().isValid())
        return R::failure(databaseErrorText(query.lastError()));

    for (int i = 0; i < width; ++i) {
        if (std::optional<QString> problem = settleColumn(table, i, declared[i]))
            return R::failure(*problem);
    }
    return table;
}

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
            return failure(*problem);
        }
    }
    return table;
}

} // namespace remotesql
