#include "ColumnValues.h"

#include "RemoteSQLHeader.h"

#include <QDate>
#include <QDateTime>
#include <QSqlField>
#include <QSqlResult>
#include <QTime>

#include <libpq-fe.h>

#include <algorithm>

namespace remotesql::columns {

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

} // namespace remotesql::columns
