/*
 * Converts a DataTable to a CBOR byte array and back. encodeBody() writes a two-entry map, columns
 * first and rows second, through CborWriter; decodeBody() reads the same order through BodyReader.
 * The order matters because a cell doesn't name its column type: writeValue() and readValue() both
 * go by the type of its column, so a change to one needs the matching change in the other. The
 * writer takes its table as it is, while the reader checks counts, ranges and types as it goes.
 * BodyReader keeps the first error, and decodeBody() returns either a whole table or that error.
 */
#include "PacketBody.h"

#include <QCborStreamReader>
#include <QDate>
#include <QDateTime>
#include <QTime>
#include <QtEndian>

#include <cmath>

namespace remotesql {

// Needs at least one digit, with an optional sign and at most one point: "-1.50", ".5" and "5."
// pass; "", "-", "1e5" and "1.2.3" don't.
bool isDecimalText(const QString &s)
{
    qsizetype i = 0;
    if (i < s.size() && (s[i] == u'-' || s[i] == u'+'))
        ++i;
    qsizetype digits = 0;
    bool point = false;
    for (; i < s.size(); ++i) {
        if (s[i] >= u'0' && s[i] <= u'9')
            ++digits;
        else if (s[i] == u'.' && !point)
            point = true;
        else
            return false;
    }
    return digits > 0;
}

namespace {

// RFC 8949 epoch-based date/time, RFC 8943 days since 1970-01-01.
constexpr quint64 TagEpochTime = 1;
constexpr quint64 TagEpochDays = 100;
constexpr qint64 MillisecondsPerDay = 86'400'000;
// Must stay above the two day constants below: within a file such objects are initialised in order
// of declaration, and both call it.
const QDate Epoch(1970, 1, 1);
// The days of the first and last date a packet may hold, counted from Epoch.
const qint64 FirstDay = Epoch.daysTo(QDate(packet::MinYear, 1, 1));
const qint64 LastDay = Epoch.daysTo(QDate(packet::MaxYear, 12, 31));

bool knownType(quint64 t)
{
    // A range check, so it relies on the DataType values between these two having no gaps.
    return t >= quint64(DataType::Integer) && t <= quint64(DataType::DateTime);
}

// Writes CBOR straight into a byte array: the packet is written often and is simple enough not
// to need a general-purpose stream writer.
class CborWriter
{
public:
    explicit CborWriter(QByteArray &out) : m_out(out) { }

    // Starts a CBOR item: the major type in the top three bits, then the value in the shortest
    // form. With major type 0, 10 fits in the first byte, and 500 becomes 0x19 0x01 0xF4, where
    // 0x19 announces two big-endian bytes.
    void head(quint8 major, quint64 value)
    {
        const char m = char(major << 5);
        if (value < 24) {
            m_out.append(char(m | char(value)));
        } else if (value <= 0xff) {
            m_out.append(char(m | 24));
            m_out.append(char(value));
        } else if (value <= 0xffff) {
            char b[3] = {char(m | 25)};
            qToBigEndian<quint16>(quint16(value), b + 1);
            m_out.append(b, 3);
        } else if (value <= 0xffffffffu) {
            char b[5] = {char(m | 26)};
            qToBigEndian<quint32>(quint32(value), b + 1);
            m_out.append(b, 5);
        } else {
            char b[9] = {char(m | 27)};
            qToBigEndian<quint64>(value, b + 1);
            m_out.append(b, 9);
        }
    }
    // CBOR stores a negative n as -1 - n: -1 becomes 0 and -500 becomes 499. Adding 1 before
    // negating keeps the smallest qint64 from overflowing.
    void integer(qint64 v)
    {
        if (v >= 0)
            head(0, quint64(v));
        else
            head(1, quint64(-(v + 1)));
    }
    void text(const QString &s)
    {
        const QByteArray utf8 = s.toUtf8();
        head(3, quint64(utf8.size()));
        m_out.append(utf8);
    }
    // Copies the bytes unconverted, so it fits ASCII only; Latin-1 above 0x7F would not be valid
    // UTF-8.
    void text(QLatin1String s)
    {
        head(3, quint64(s.size()));
        m_out.append(s.data(), s.size());
    }
    void bytes(const QByteArray &b)
    {
        head(2, quint64(b.size()));
        m_out.append(b);
    }
    void float64(double d)
    {
        char b[9] = {char(0xfb)};
        qToBigEndian<double>(d, b + 1);
        m_out.append(b, 9);
    }
    void boolean(bool v) { m_out.append(char(v ? 0xf5 : 0xf4)); }
    void null() { m_out.append(char(0xf6)); }
    // Applies to the next item written, so its value must follow at once.
    void tag(quint64 t) { head(6, t); }
    // Nothing closes a container: exactly n items must follow, and after map() n pairs, or the
    // reader takes later items for the missing ones.
    void array(qsizetype n) { head(4, quint64(n)); }
    void map(qsizetype n) { head(5, quint64(n)); }

private:
    QByteArray &m_out;
};

void writeValue(CborWriter &w, const QVariant &v, DataType type)
{
    // An invalid variant is the table's null, whatever the column type. A valid one holding a null
    // QString is not: it goes out as empty text.
    if (!v.isValid()) {
        w.null();
        return;
    }
    switch (type) {
    case DataType::Integer:
        w.integer(v.toLongLong());
        break;
    case DataType::Float:
        w.float64(v.toDouble());
        break;
    case DataType::Decimal:
    case DataType::Text:
        w.text(v.toString());
        break;
    case DataType::Bytes:
        w.bytes(v.toByteArray());
        break;
    case DataType::Boolean:
        w.boolean(v.toBool());
        break;
    case DataType::Date:
        w.tag(TagEpochDays);
        w.integer(Epoch.daysTo(v.toDate()));
        break;
    case DataType::Time:
        w.integer(v.toTime().msecsSinceStartOfDay());
        break;
    case DataType::DateTime: {
        // Whole seconds as an integer; with milliseconds, as a float (exact to the millisecond).
        const qint64 ms = v.toDateTime().toMSecsSinceEpoch();
        w.tag(TagEpochTime);
        // Works before 1970 too: -2000 ms goes out as the integer -2, while -1500 leaves a
        // remainder of -500 and goes out as -1.5. Only the instant is kept; the time zone isn't,
        // and the reader gives UTC.
        if (ms % 1000 == 0)
            w.integer(ms / 1000);
        else
            w.float64(double(ms) / 1000.0);
        break;
    }
    }
}

} // namespace

QByteArray encodeBody(const DataTable &table)
{
    QByteArray body;
    body.reserve(64 + table.rows.size() * table.columns.size() * 6);
    CborWriter w(body);
    w.map(2);
    w.text(QLatin1String("columns"));
    w.array(table.columns.size());
    for (const DataColumn &c : table.columns) {
        w.map(2);
        w.text(QLatin1String("name"));
        w.text(c.name);
        w.text(QLatin1String("type"));
        w.integer(qint64(c.type));
    }
    w.text(QLatin1String("rows"));
    w.array(table.rows.size());
    for (const QVariantList &row : table.rows) {
        w.array(table.columns.size());
        // Each row is written as wide as the columns, since decodeBody() refuses any other width:
        // a short row is filled with nulls, and values past the last column are left out.
        for (qsizetype i = 0; i < table.columns.size(); ++i)
            writeValue(w, i < row.size() ? row.at(i) : QVariant(), table.columns.at(i).type);
    }
    return body;
}

namespace {

// A CBOR reader that fails with a message instead of reading past what it may.
class BodyReader
{
public:
    // The reader works on the caller's bytes without copying them, so they must outlive it.
    explicit BodyReader(QByteArrayView body) : m_r(body.data(), body.size()), m_size(body.size()) { }

    QString error;

    bool fail(const QString &why)
    {
        // The first error is the cause, and later ones may only follow from it. The false returned
        // lets a caller report and leave in one statement.
        if (error.isEmpty())
            error = why;
        return false;
    }

    bool ok() const { return error.isEmpty(); }

    bool enterContainer(QCborStreamReader::Type type, qsizetype maxLength, qsizetype *length)
    {
        // Containers of open length are refused, so the count is known and checked before anything
        // is reserved for it. For a map it counts pairs.
        if (m_r.type() != type || !m_r.isLengthKnown())
            return fail(QStringLiteral("expected a counted %1")
                                .arg(type == QCborStreamReader::Map ? QStringLiteral("map")
                                                                    : QStringLiteral("array")));
        const quint64 n = m_r.length();
        if (n > quint64(maxLength))
            return fail(QStringLiteral("too many items (%1)").arg(n));
        *length = qsizetype(n);
        return m_r.enterContainer();
    }

    bool leaveContainer()
    {
        if (m_r.hasNext())
            return fail(QStringLiteral("more items than announced"));
        return m_r.leaveContainer() || fail(QStringLiteral("truncated"));
    }

    bool readText(QString *out)
    {
        if (m_r.type() != QCborStreamReader::String)
            return fail(QStringLiteral("expected text"));
        QString s;
        // Text may come in chunks. The loop ends at the end of the string or on an error, and
        // lastError() tells them apart. At the end the reader already stands on the next item, so
        // no next() follows.
        for (auto chunk = m_r.readString(); chunk.status == QCborStreamReader::Ok;
             chunk = m_r.readString()) {
            s += chunk.data; // bounded by the body, itself bounded
        }
        if (m_r.lastError() != QCborError::NoError)
            return fail(m_r.lastError().toString());
        *out = std::move(s);
        return true;
    }

    bool readBytes(QByteArray *out)
    {
        if (m_r.type() != QCborStreamReader::ByteArray)
            return fail(QStringLiteral("expected a byte string"));
        QByteArray b;
        for (auto chunk = m_r.readByteArray(); chunk.status == QCborStreamReader::Ok;
             chunk = m_r.readByteArray()) {
            b += chunk.data;
        }
        if (m_r.lastError() != QCborError::NoError)
            return fail(m_r.lastError().toString());
        *out = std::move(b);
        return true;
    }

    bool readUnsigned(quint64 *out)
    {
        if (m_r.type() != QCborStreamReader::UnsignedInteger)
            return fail(QStringLiteral("expected an unsigned integer"));
        *out = m_r.toUnsignedInteger();
        return m_r.next();
    }

    bool readInteger(qint64 *out)
    {
        if (m_r.isUnsignedInteger()) {
            const quint64 u = m_r.toUnsignedInteger();
            if (u > quint64(std::numeric_limits<qint64>::max()))
                return fail(QStringLiteral("integer out of range"));
            *out = qint64(u);
        } else if (m_r.isNegativeInteger()) {
            // Qt gives the distance below zero, so -500 arrives as 500, and 0 stands for -2^64,
            // which doesn't fit. Subtracting 1 before the cast and again after it lets n = 2^63
            // become the smallest qint64 without overflow.
            const quint64 n = quint64(m_r.toNegativeInteger());
            if (n == 0 || n > quint64(std::numeric_limits<qint64>::max()) + 1)
                return fail(QStringLiteral("integer out of range"));
            *out = qint64(-qint64(n - 1) - 1);
        } else {
            return fail(QStringLiteral("expected an integer"));
        }
        return m_r.next();
    }

    // Keys are accepted in one fixed order only. CBOR itself doesn't prescribe one, so another
    // encoder must write them as encodeBody() does.
    bool expectKey(QLatin1String key)
    {
        QString k;
        if (!readText(&k))
            return false;
        if (k != key)
            return fail(QStringLiteral("expected key '%1', found '%2'").arg(key, k));
        return true;
    }

    bool expectTag(quint64 tag)
    {
        if (m_r.type() != QCborStreamReader::Tag || quint64(m_r.toTag()) != tag)
            return fail(QStringLiteral("expected tag %1").arg(tag));
        return m_r.next();
    }

    bool readValue(DataType type, QVariant *out)
    {
        // Any column may hold null, which becomes an invalid variant, the same form writeValue()
        // takes for null.
        if (m_r.isNull()) {
            *out = QVariant();
            return m_r.next();
        }
        switch (type) {
        case DataType::Integer: {
            qint64 n = 0;
            if (!readInteger(&n))
                return false;
            *out = n;
            return true;
        }
        // encodeBody() writes only 64-bit floats, but the shorter CBOR widths are taken too; an
        // integer isn't, even for a whole number.
        case DataType::Float:
            if (m_r.isDouble())
                *out = m_r.toDouble();
            else if (m_r.isFloat())
                *out = double(m_r.toFloat());
            else if (m_r.isFloat16())
                *out = double(float(m_r.toFloat16()));
            else
                return fail(QStringLiteral("expected a floating-point number"));
            return m_r.next();
        case DataType::Decimal:
        case DataType::Text: {
            QString s;
            if (!readText(&s))
                return false;
            if (type == DataType::Decimal && !isDecimalText(s))
                return fail(QStringLiteral("not a decimal number: '%1'").arg(s.left(40)));
            *out = s;
            return true;
        }
        case DataType::Bytes: {
            QByteArray b;
            if (!readBytes(&b))
                return false;
            *out = b;
            return true;
        }
        case DataType::Boolean:
            if (!m_r.isBool())
                return fail(QStringLiteral("expected a boolean"));
            *out = m_r.toBool();
            return m_r.next();
        case DataType::Date: {
            qint64 days = 0;
            if (!expectTag(TagEpochDays) || !readInteger(&days))
                return false;
            // QDate spans far more than any database does; keep to what it holds.
            if (days < FirstDay || days > LastDay)
                return fail(QStringLiteral("date out of range"));
            *out = Epoch.addDays(days);
            return true;
        }
        case DataType::Time: {
            qint64 ms = 0;
            if (!readInteger(&ms))
                return false;
            // The last value taken is 86399999, that is 23:59:59.999. The check also makes the
            // cast to int fit.
            if (ms < 0 || ms >= MillisecondsPerDay)
                return fail(QStringLiteral("time of day out of range"));
            *out = QTime::fromMSecsSinceStartOfDay(int(ms));
            return true;
        }
        case DataType::DateTime: {
            if (!expectTag(TagEpochTime))
                return false;
            qint64 ms = 0;
            constexpr qint64 MaxSeconds = 10'000LL * 366 * 86'400; // ten thousand years
            if (m_r.isDouble()) {
                const double seconds = m_r.toDouble();
                // Written as a negation so that NaN, for which both comparisons are false, is
                // refused too. It has to come before the conversion, as llround() has no defined
                // result for a value too large.
                if (!(seconds > -double(MaxSeconds) && seconds < double(MaxSeconds)))
                    return fail(QStringLiteral("date and time out of range"));
                // Rounding restores the exact millisecond; the product may land just below a whole
                // number, which truncation would turn into the millisecond before.
                ms = qint64(std::llround(seconds * 1000.0));
                m_r.next();
            } else {
                qint64 seconds = 0;
                if (!readInteger(&seconds))
                    return false;
                if (seconds <= -MaxSeconds || seconds >= MaxSeconds)
                    return fail(QStringLiteral("date and time out of range"));
                ms = seconds * 1000;
            }
            // The upper bound is the first millisecond after LastDay, so the whole of that day is
            // accepted.
            if (ms < FirstDay * MillisecondsPerDay || ms >= (LastDay + 1) * MillisecondsPerDay)
                return fail(QStringLiteral("date and time out of range"));
            *out = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
            return true;
        }
        }
        return fail(QStringLiteral("unknown column type"));
    }

    bool atEnd() const { return m_r.containerDepth() == 0 && m_r.currentOffset() == m_size; }
    QCborStreamReader &reader() { return m_r; }

private:
    QCborStreamReader m_r;
    qsizetype m_size;
};

} // namespace

Result<DataTable> decodeBody(QByteArrayView body)
{
    using R = Result<DataTable>;
    BodyReader in(body);
    DataTable table;
    qsizetype n = 0;
    if (in.enterContainer(QCborStreamReader::Map, 2, &n) && n == 2 && in.expectKey(QLatin1String("columns"))) {
        qsizetype columns = 0;
        if (in.enterContainer(QCborStreamReader::Array, packet::MaxColumns, &columns)) {
            table.columns.reserve(columns);
            for (qsizetype i = 0; i < columns && in.ok(); ++i) {
                qsizetype fields = 0;
                DataColumn c;
                quint64 type = 0;
                if (in.enterContainer(QCborStreamReader::Map, 2, &fields) && fields == 2
                    && in.expectKey(QLatin1String("name")) && in.readText(&c.name)
                    && in.expectKey(QLatin1String("type")) && in.readUnsigned(&type)
                    && in.leaveContainer()) {
                    // fail() makes ok() false, which ends the loop. The column with the bad type
                    // is still appended, but the table is then not returned.
                    if (!knownType(type))
                        in.fail(QStringLiteral("unknown column type %1").arg(type));
                    c.type = DataType(type);
                    table.columns.append(c);
                } else if (in.ok()) {
                    in.fail(QStringLiteral("a column needs a name and a type"));
                }
            }
            if (in.ok())
                in.leaveContainer();
        }
        if (in.ok() && in.expectKey(QLatin1String("rows"))) {
            qsizetype rows = 0;
            // MaxCells bounds rows times columns: with 4 columns, a quarter of it is allowed.
            // Without columns the rows themselves are counted, which also avoids dividing by zero.
            const qsizetype maxRows = table.columns.isEmpty()
                    ? packet::MaxCells
                    : packet::MaxCells / table.columns.size();
            if (in.enterContainer(QCborStreamReader::Array, maxRows, &rows)) {
                // Each row takes at least one byte of the body: the count is bounded by it.
                if (rows > body.size())
                    in.fail(QStringLiteral("more rows announced than the packet holds"));
                else
                    table.rows.reserve(rows);
                for (qsizetype r = 0; r < rows && in.ok(); ++r) {
                    qsizetype width = 0;
                    // A wider row is refused here by the limit, a narrower one by the test below,
                    // so values and columns can be paired by index.
                    if (!in.enterContainer(QCborStreamReader::Array, table.columns.size(), &width))
                        break;
                    if (width != table.columns.size()) {
                        in.fail(QStringLiteral("row %1 has %2 values for %3 columns")
                                        .arg(r).arg(width).arg(table.columns.size()));
                        break;
                    }
                    QVariantList row;
                    row.reserve(width);
                    for (qsizetype i = 0; i < width && in.ok(); ++i) {
                        QVariant v;
                        if (in.readValue(table.columns.at(i).type, &v))
                            row.append(std::move(v));
                    }
                    if (in.ok() && in.leaveContainer())
                        table.rows.append(std::move(row));
                }
                if (in.ok())
                    in.leaveContainer();
            }
        }
        if (in.ok())
            in.leaveContainer();
    } else if (in.ok()) {
        in.fail(QStringLiteral("expected a map of columns and rows"));
    }
    // Some read methods return m_r.next() without calling fail(), so an error of the Qt reader is
    // collected here.
    if (in.ok() && in.reader().lastError() != QCborError::NoError)
        in.fail(in.reader().lastError().toString());
    // A second CBOR item after the map would otherwise pass unnoticed.
    if (in.ok() && !in.atEnd())
        in.fail(QStringLiteral("trailing data"));
    if (!in.ok())
        return R::failure(QStringLiteral("Malformed data packet: %1").arg(in.error));
    return table;
}

} // namespace remotesql
