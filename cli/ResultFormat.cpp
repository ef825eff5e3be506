/*
 * Turns result tables into text as CSV, TSV, JSON, NDJSON or an aligned table, either whole
 * through formatTable() or page by page through PagedResultWriter. Both paths share the same
 * helpers: a value becomes plain text first, then is quoted, escaped or padded as the format
 * needs. The paged writer passes most formats through formatTable() one page at a time and keeps
 * track of the rows so far, so that the pieces join into one document. An aligned table needs its
 * widths first, so it holds early pages back and then keeps the widths it found. Pages must come
 * in order, with finish() after the last one.
 */
#include "ResultFormat.h"

#include <QDate>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QTime>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace remotesql::cli {

// Names match exactly, lower case only: "csv" gives Csv, while "CSV" gives nullopt, which leaves
// the caller to deal with an unknown name.
std::optional<Format> parseFormat(const QString &name)
{
    if (name == QLatin1String("table"))
        return Format::Table;
    if (name == QLatin1String("csv"))
        return Format::Csv;
    if (name == QLatin1String("tsv"))
        return Format::Tsv;
    if (name == QLatin1String("json"))
        return Format::Json;
    if (name == QLatin1String("ndjson"))
        return Format::Ndjson;
    return std::nullopt;
}

namespace {
// "yyyy-MM-dd HH:mm:ss[.zzz]" written by hand: QDateTime::toString() parses its format for
// every value, a good part of printing a result set of dates. Years outside 0..9999 go the
// long way.
QString utcDateTimeText(const QDateTime &dt)
{
    const QDate d = dt.date();
    const QTime t = dt.time();
    // An invalid date also takes this way, and QDateTime then gives an empty string. The range
    // check keeps the year within the four digits written below.
    if (!d.isValid() || d.year() < 0 || d.year() > 9999)
        return dt.toString(t.msec() ? QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz") : QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    char buffer[24];
    // Fills the digits from the right, so that leading zeros come by themselves: 7 milliseconds in
    // 3 digits are written as '7', '0', '0' backwards and read "007". A value with more digits
    // than asked for would lose its leading ones.
    const auto put = [&buffer](int at, int value, int digits) {
        for (int i = digits - 1; i >= 0; --i, value /= 10)
            buffer[at + i] = char('0' + value % 10);
    };
    put(0, d.year(), 4);
    buffer[4] = '-';
    put(5, d.month(), 2);
    buffer[7] = '-';
    put(8, d.day(), 2);
    buffer[10] = ' ';
    put(11, t.hour(), 2);
    buffer[13] = ':';
    put(14, t.minute(), 2);
    buffer[16] = ':';
    put(17, t.second(), 2);
    int length = 19;
    if (t.msec()) {
        buffer[19] = '.';
        put(20, t.msec(), 3);
        length = 23;
    }
    // The buffer has no terminating zero, so the length must be passed: 19 characters without
    // milliseconds, 23 with them, out of 24.
    return QString::fromLatin1(buffer, length);
}
} // namespace

// The text of one value before any quoting or escaping; every format but JSON uses it for all its
// values. It expects a value that is not null: a null integer would come out as 0, so callers test
// isValid() first.
QString plainText(const QVariant &value, DataType type)
{
    switch (type) {
    case DataType::Integer:
        return QString::number(value.toLongLong());
    case DataType::Float: {
        const double d = value.toDouble();
        // Handled before QString::number(), which would write "nan" and "inf" instead. NaN has to
        // be tested by isnan(), since it compares unequal even to itself.
        if (std::isnan(d))
            return QStringLiteral("NaN");
        if (std::isinf(d))
            return d > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
        // The shortest digits that read back as the same double: 0.1 stays "0.1", where a fixed 17
        // digits would show 0.10000000000000001.
        return QString::number(d, 'g', QLocale::FloatingPointShortest);
    }
    case DataType::Bytes:
        // Two hex digits a byte after the prefix: the bytes 1 and 255 give \x01ff, and an empty
        // array gives \x alone.
        return QStringLiteral("\\x") + QString::fromLatin1(value.toByteArray().toHex());
    case DataType::Boolean:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case DataType::Date:
        return value.toDate().toString(Qt::ISODate);
    case DataType::Time: {
        const QTime t = value.toTime();
        return t.toString(t.msec() ? QStringLiteral("HH:mm:ss.zzz") : QStringLiteral("HH:mm:ss"));
    }
    case DataType::DateTime: {
        // A time without zone travels as UTC and is shown as written; one with a zone keeps it.
        const QDateTime dt = value.toDateTime();
        // This form has milliseconds even when they are zero, unlike the UTC one, which leaves
        // them out.
        if (dt.timeSpec() != Qt::UTC)
            return dt.toString(Qt::ISODateWithMs);
        return utcDateTimeText(dt);
    }
    case DataType::Decimal:
    case DataType::Text:
        return value.toString();
    }
    return value.toString();
}

namespace {

bool rightAligned(DataType t)
{
    // Numbers line up on their last digit. Decimal counts as one although plainText() passes it on
    // as a string.
    return t == DataType::Integer || t == DataType::Float || t == DataType::Decimal;
}

// A value for one table cell: nothing from the far end reaches the terminal as a control
// character; a line break shows as a symbol of its own so that every row stays on one line and
// a value holding a backslash and an n is not taken for one.
QString cellText(const QString &text)
{
    // Most texts hold nothing to replace and return here without a copy being built. The test must
    // name the same ranges as the loop below: under 0x20, 0x7F, and 0x80 to 0x9F.
    if (std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= 0x20 && c.unicode() != 0x7F && (c.unicode() < 0x80 || c.unicode() >= 0xA0); }))
        return text;
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        // Other control characters become a visible escape, so 0x1B shows as the four characters
        // \x1b. The text can grow here, which is why widths are measured on the result of this
        // function and not on the raw value.
        const char16_t u = c.unicode();
        if (u == u'\n')
            out += QChar(0x21B5); // ↵
        else if (u == u'\r')
            out += QChar(0x240D); // ␍
        else if (u == u'\t')
            out += QChar(0x2192); // →
        else if (u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0))
            out += QStringLiteral("\\x%1").arg(int(u), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

QString csvField(const QString &text, bool isNull, const std::optional<QString> &null = {})
{
    // Without a chosen null text a null is an empty field with no quotes, while an empty string is
    // written as "" below, so a reader can tell them apart. A chosen text is quoted by the same
    // rules as a value.
    if (isNull)
        return null ? csvField(*null, false) : QString();
    if (!text.isEmpty() && std::none_of(text.begin(), text.end(), [](QChar c) {
            return c == u',' || c == u'"' || c == u'\n' || c == u'\r';
        }))
        return text;
    // Quotes inside are doubled before the outer pair goes on: 5" pipe becomes "5"" pipe". Adding
    // the outer pair first would double those too.
    QString quoted = text;
    quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString tsvField(const QString &text, bool isNull, const std::optional<QString> &null = {})
{
    // The default \N cannot be mistaken for a value: a text of a backslash and an N has its
    // backslash doubled below and comes out as \\N.
    if (isNull)
        return null ? tsvField(*null, false) : QStringLiteral("\\N");
    if (std::none_of(text.begin(), text.end(), [](QChar c) {
            return c == u'\\' || c == u'\t' || c == u'\n' || c == u'\r';
        }))
        return text;
    // One pass over the characters, so that the backslashes it adds are not escaped again, as they
    // could be with one replacement after another.
    QString out;
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'\\': out += QLatin1String("\\\\"); break;
        case u'\t': out += QLatin1String("\\t"); break;
        case u'\n': out += QLatin1String("\\n"); break;
        case u'\r': out += QLatin1String("\\r"); break;
        default: out += c;
        }
    }
    return out;
}

QJsonValue jsonValue(const QVariant &value, DataType type)
{
    // Must come before the switch: the conversions there would turn a null into 0, false or an
    // empty string.
    if (!value.isValid())
        return QJsonValue::Null;
    switch (type) {
    case DataType::Integer:
        // Kept as a 64-bit integer; going through a double would round values beyond 2^53, such as
        // 9007199254740993.
        return QJsonValue(value.toLongLong());
    case DataType::Float: {
        const double d = value.toDouble();
        if (!std::isfinite(d))
            return QJsonValue(plainText(value, type)); // JSON has no number for these
        return QJsonValue(d);
    }
    case DataType::Boolean:
        return QJsonValue(value.toBool());
    case DataType::Bytes:
        return QJsonValue(QString::fromLatin1(value.toByteArray().toBase64()));
    default:
        // Decimals go out as strings like texts and dates do, since a JSON number is often read as
        // a double and could lose digits.
        return QJsonValue(plainText(value, type));
    }
}

QString pad(const QString &text, int width, bool right)
{
    // Width counts display columns and not characters, so a text with wide characters gets fewer
    // spaces. A text already wider than the column is returned whole; cutting is left to
    // fitToWidth().
    const QString fill(std::max(0, width - displayWidth(text)), QLatin1Char(' '));
    return right ? fill + text : text + fill;
}

// One record of psql's expanded display: with a header, a rule naming it; then a "name | value"
// line a column.
void appendRecord(QString &out, qsizetype number, const QStringList &names, int nameWidth, const QVariantList &row,
                  const QList<DataColumn> &columns, const QString &null, bool header)
{
    // The dashes grow with the name column: with names 12 wide, four follow "-[ RECORD 1 ]". The
    // maximum keeps the count from going negative for names shorter than 8.
    if (header)
        out += QStringLiteral("-[ RECORD %1 ]").arg(number) + QString(std::max(0, nameWidth - 8), QLatin1Char('-'))
                + QLatin1Char('\n');
    for (qsizetype i = 0; i < names.size(); ++i) {
        const QString value = row[i].isValid() ? cellText(plainText(row[i], columns[i].type)) : null;
        QString line = pad(names[i], nameWidth, false) + QLatin1String(" | ") + value;
        // An empty value leaves "name |" with no space at the end.
        while (line.endsWith(QLatin1Char(' ')))
            line.chop(1);
        out += line + QLatin1Char('\n');
    }
}

} // namespace

QString formatTable(const DataTable &table, const FormatOptions &options)
{
    // Each row must hold at least this many values, as they are taken by column index without a
    // check.
    const qsizetype width = table.columns.size();
    QString out;
    switch (options.format) {
    case Format::Csv:
    case Format::Tsv: {
        const bool csv = options.format == Format::Csv;
        const QString separator = csv ? QStringLiteral(",") : QStringLiteral("\t");
        const QString end = csv ? QStringLiteral("\r\n") : QStringLiteral("\n");
        if (options.header) {
            for (qsizetype i = 0; i < width; ++i) {
                if (i)
                    out += separator;
                out += csv ? csvField(table.columns[i].name, false) : tsvField(table.columns[i].name, false);
            }
            out += end;
        }
        // A guess of 8 characters a field, to spare repeated growing of the string; longer values
        // still fit, as it grows when needed.
        out.reserve(out.size() + table.rows.size() * width * 8);
        // The common values go the short way (a million rows are written in pages of these):
        // integers as digits straight in, texts that need no quoting as they are.
        const QString nullField = csv ? csvField(QString(), true, options.null) : tsvField(QString(), true, options.null);
        const QChar separatorChar = csv ? QLatin1Char(',') : QLatin1Char('\t');
        for (const QVariantList &row : table.rows) {
            for (qsizetype i = 0; i < width; ++i) {
                if (i)
                    out += separatorChar;
                const QVariant &value = row[i];
                if (!value.isValid()) {
                    out += nullField;
                    continue;
                }
                const DataType type = table.columns[i].type;
                // The column's type alone is not enough: the variant must really hold a 64-bit
                // integer. One held in another type falls through to plainText().
                if (type == DataType::Integer && value.typeId() == QMetaType::LongLong) {
                    char digits[24];
                    // The longest value, -9223372036854775808, takes 20 characters, so 24 are
                    // enough.
                    const auto [stop, ec] = std::to_chars(digits, digits + sizeof digits, value.toLongLong());
                    if (ec == std::errc())
                        out += QLatin1StringView(digits, stop - digits);
                    continue;
                }
                if ((type == DataType::Text || type == DataType::Decimal) && value.typeId() == QMetaType::QString) {
                    // Reads the string in place, without a copy. The cast is valid only because
                    // typeId() has just shown that the variant holds a QString.
                    const QString &text = *static_cast<const QString *>(value.constData());
                    out += csv ? csvField(text, false) : tsvField(text, false);
                    continue;
                }
                const QString text = plainText(value, type);
                out += csv ? csvField(text, false) : tsvField(text, false);
            }
            out += end;
        }
        return out;
    }
    case Format::Ndjson: {
        for (const QVariantList &row : table.rows) {
            QJsonArray values;
            for (qsizetype i = 0; i < width; ++i)
                values.append(jsonValue(row[i], table.columns[i].type));
            out += QString::fromUtf8(QJsonDocument(values).toJson(QJsonDocument::Compact)) + QLatin1Char('\n');
        }
        return out;
    }
    case Format::Json: {
        QJsonArray columns;
        for (const DataColumn &c : table.columns)
            columns.append(QJsonObject{{QStringLiteral("name"), c.name}, {QStringLiteral("type"), dataTypeName(c.type)}});
        QJsonArray rows;
        for (const QVariantList &row : table.rows) {
            QJsonArray values;
            for (qsizetype i = 0; i < width; ++i)
                values.append(jsonValue(row[i], table.columns[i].type));
            rows.append(values);
        }
        const QJsonObject document{{QStringLiteral("columns"), columns}, {QStringLiteral("rows"), rows}};
        // QJsonObject writes its keys in sorted order, so "columns" precedes "rows" whatever the
        // order above. PagedResultWriter::page() relies on the rows' array coming last.
        return QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Compact)) + QLatin1Char('\n');
    }
    case Format::Table: {
        const QString null = options.null.value_or(QStringLiteral("(null)"));
        if (options.expanded) {
            // psql's expanded display: a rule naming the record, then name | value lines.
            int nameWidth = 0;
            QStringList names;
            for (const DataColumn &c : table.columns) {
                names << cellText(c.name);
                nameWidth = std::max(nameWidth, displayWidth(names.last()));
            }
            qsizetype number = 0;
            for (const QVariantList &row : table.rows)
                appendRecord(out, ++number, names, nameWidth, row, table.columns, null, options.header);
            if (options.header)
                out += QStringLiteral("(%1 row%2)\n").arg(table.rows.size()).arg(table.rows.size() == 1 ? "" : "s");
            return out;
        }
        // Every cell is rendered before a line is written, since the last row may still widen a
        // column.
        QList<QStringList> cells;
        QList<int> widths;
        for (const DataColumn &c : table.columns)
            widths << displayWidth(cellText(c.name));
        for (const QVariantList &row : table.rows) {
            QStringList line;
            for (qsizetype i = 0; i < width; ++i) {
                line << (row[i].isValid() ? cellText(plainText(row[i], table.columns[i].type)) : null);
                widths[i] = std::max(widths[i], displayWidth(line.last()));
            }
            cells << line;
        }
        // Names stay left-aligned even above numbers, so the caller says whether the line is the
        // header.
        const auto emitLine = [&](const QStringList &line, bool header) {
            QStringList padded;
            for (qsizetype i = 0; i < width; ++i)
                padded << pad(line[i], widths[i], !header && rightAligned(table.columns[i].type));
            QString text = padded.join(QLatin1String(" | "));
            while (text.endsWith(QLatin1Char(' ')))
                text.chop(1);
            out += text + QLatin1Char('\n');
        };
        if (options.header) {
            QStringList names;
            for (const DataColumn &c : table.columns)
                names << cellText(c.name);
            emitLine(names, true);
            QStringList rules;
            for (int w : widths)
                rules << QString(w, QLatin1Char('-'));
            // The joint is as wide as the " | " between cells, which keeps the crosses under the
            // bars: widths 2 and 5 give ---+------.
            out += rules.join(QLatin1String("-+-")) + QLatin1Char('\n');
        }
        for (const QStringList &line : cells)
            emitLine(line, false);
        if (options.header)
            out += QStringLiteral("(%1 row%2)\n").arg(table.rows.size()).arg(table.rows.size() == 1 ? "" : "s");
        return out;
    }
    }
    return out;
}

QString formatRowsAffected(qint64 rows)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("rows_affected"), rows}})
                                     .toJson(QJsonDocument::Compact))
            + QLatin1Char('\n');
}

PagedResultWriter::PagedResultWriter(FormatOptions options, std::optional<qint64> maxRows,
                                     std::optional<int> terminalColumns)
    : m_options(std::move(options)), m_maxRows(maxRows), m_terminalColumns(terminalColumns)
{
    // May also turn on later, when tableText() finds the table wider than the terminal.
    m_expanded = m_options.format == Format::Table && m_options.expanded;
}

// Returns the text to write for this page, which is empty while a table is still being held back.
// The row limit is applied here, before any format sees the rows.
Result<QString> PagedResultWriter::page(const DataTable &page)
{
    if (!m_started) {
        // The first page fixes the columns. Later ones must match in number, names and order;
        // types are not compared, and rows are formatted by the types of their own page. A
        // mismatch returns before any count has changed.
        m_columns = page.columns;
    } else if (page.columns.size() != m_columns.size()
               || !std::equal(page.columns.begin(), page.columns.end(), m_columns.begin(),
                              [](const DataColumn &a, const DataColumn &b) { return a.name == b.name; })) {
        return Result<QString>::failure(
                QStringLiteral("a page of the result has other columns than the first page"));
    }
    const bool first = !m_started;
    m_started = true;

    // The rows wanted of this page.
    DataTable rows{page.columns, {}};
    // With a limit of 100 and 80 rows already taken, a page of 50 has room for 20 and marks the
    // result as cut. A page that just reaches the limit does not; the next page with rows finds
    // room for 0 and does.
    const qint64 room = m_maxRows ? std::max<qint64>(0, *m_maxRows - m_rows) : page.rows.size();
    if (room < page.rows.size()) {
        rows.rows = page.rows.mid(0, qsizetype(room));
        m_cut = true;
    } else {
        rows.rows = page.rows;
    }
    // Counted before the formatting, so from here on m_rows includes this page; the comma test for
    // JSON depends on that.
    m_rows += rows.rows.size();

    switch (m_options.format) {
    case Format::Csv:
    case Format::Tsv: {
        FormatOptions options = m_options;
        options.header = m_options.header && first;
        return formatTable(rows, options);
    }
    case Format::Ndjson:
        return formatTable(rows, m_options);
    case Format::Json: {
        QString out;
        if (first) {
            // The document as one packet's would open: columns, then the rows' array.
            out = formatTable(DataTable{page.columns, {}}, m_options);
            // Leaves the text ending in "rows":[ so that rows can follow; finish() writes the same
            // three characters back at the very end.
            out.chop(3); // "]}\n"
        }
        FormatOptions ndjson = m_options;
        ndjson.format = Format::Ndjson;
        QString lines = formatTable(rows, ndjson);
        // A page without rows must return before the comma is added, or the array would get an
        // empty element.
        if (lines.isEmpty())
            return out;
        lines.chop(1);
        // A compact JSON array holds no line feed of its own: each one ends a row.
        lines.replace(QLatin1Char('\n'), QLatin1Char(','));
        // True only if earlier pages gave rows: after a page of 2, a page of 1 makes m_rows 3
        // against 1, so a comma comes first. If the first page was empty, the second compares 1
        // with 1 and gets none.
        if (m_rows > rows.rows.size())
            out += QLatin1Char(',');
        return out + lines;
    }
    case Format::Table:
        // Once the widths are settled, rows go straight out and nothing is held any more.
        if (m_streaming)
            return tableRows(rows);
        m_heldCells += rows.rows.size() * rows.columns.size();
        m_held.append(std::move(rows));
        // Either limit ends the holding back, so a result of few but very wide rows does not pile
        // up in memory either.
        if (m_rows > TableBufferRows || m_heldCells > TableBufferCells)
            return tableText(false);
        return QString();
    }
    return QString();
}

QString PagedResultWriter::finish()
{
    // Gives what is left after the last page: the closing of the JSON document, or the table's
    // remaining rows and count. With no page at all nothing was opened, so nothing is written.
    switch (m_options.format) {
    case Format::Json:
        if (!m_started)
            return QString();
        return QStringLiteral("]}\n");
    case Format::Table:
        // The whole result fitted the buffer, so the table is made here in one go, with its row
        // count.
        if (!m_streaming)
            return m_started ? tableText(true) : QString();
        if (m_options.header)
            return QStringLiteral("(%1 row%2)\n").arg(m_rows).arg(m_rows == 1 ? "" : "s");
        return QString();
    default:
        return QString();
    }
}

// The rows held back as a table: the widths they need, the header, the rows; with `last` also
// the row count. Past here the widths are kept: the lines above cannot be redrawn, so a later
// value wider than its column is cut to it (see fitToWidth) rather than push the columns after
// it out of line.
QString PagedResultWriter::tableText(bool last)
{
    m_names.clear();
    m_widths.clear();
    m_nameWidth = 0;
    for (const DataColumn &c : m_columns) {
        m_names << cellText(c.name);
        m_widths << displayWidth(m_names.last());
        m_nameWidth = std::max(m_nameWidth, m_widths.last());
    }
    // Takes the pages out and turns streaming on, so this runs once per result; later pages go
    // from page() to tableRows() directly.
    const QList<DataTable> held = std::exchange(m_held, {});
    m_heldCells = 0;
    m_streaming = true;
    QString out;
    if (!m_expanded) {
        const qsizetype width = m_columns.size();
        for (const DataTable &page : held) {
            for (const QVariantList &row : page.rows) {
                for (qsizetype i = 0; i < width; ++i) {
                    const QString text = row[i].isValid() ? cellText(plainText(row[i], page.columns[i].type))
                                                          : m_options.null.value_or(QStringLiteral("(null)"));
                    m_widths[i] = std::max(m_widths[i], displayWidth(text));
                }
            }
        }
        // Room for the mark of a value cut later, even in a column of empty texts.
        for (int &w : m_widths)
            w = std::max(w, 1);
        if (m_options.header) {
            QStringList padded;
            for (qsizetype i = 0; i < width; ++i)
                padded << pad(m_names[i], m_widths[i], false);
            QString line = padded.join(QLatin1String(" | "));
            while (line.endsWith(QLatin1Char(' ')))
                line.chop(1);
            out += line + QLatin1Char('\n');
            QStringList rules;
            for (int w : std::as_const(m_widths))
                rules << QString(w, QLatin1Char('-'));
            out += rules.join(QLatin1String("-+-")) + QLatin1Char('\n');
        }
    }
    for (const DataTable &page : held)
        out += tableRows(page);
    // Measured on the finished lines, header included. On an 80-column terminal a line of 97 drops
    // the whole text, and the same pages are written again as records. This can be decided only
    // now, while nothing of the table has been returned yet.
    if (!m_expanded && m_terminalColumns && widestLine(out) > *m_terminalColumns) {
        // Wider than the terminal: a record at a time, as one packet's table would be.
        m_expanded = true;
        m_shown = 0;
        out.clear();
        for (const DataTable &page : held)
            out += tableRows(page);
    }
    if (last && m_options.header)
        out += QStringLiteral("(%1 row%2)\n").arg(m_rows).arg(m_rows == 1 ? "" : "s");
    return out;
}

// One page's rows as lines of the table (or records, expanded), each value within its
// column's width.
QString PagedResultWriter::tableRows(const DataTable &page)
{
    const QString null = m_options.null.value_or(QStringLiteral("(null)"));
    const qsizetype width = m_columns.size();
    QString out;
    if (m_expanded) {
        // The number runs on across pages: after a page of 50 rows the next one starts at record
        // 51.
        for (const QVariantList &row : page.rows)
            appendRecord(out, ++m_shown, m_names, m_nameWidth, row, page.columns, null, m_options.header);
        return out;
    }
    QStringList padded;
    for (const QVariantList &row : page.rows) {
        padded.clear();
        for (qsizetype i = 0; i < width; ++i) {
            const QString text = row[i].isValid() ? cellText(plainText(row[i], page.columns[i].type)) : null;
            // Cut first, then padded, so each cell takes up its column's width. For the held pages
            // the widths already cover every value, so cutting matters only for rows that come
            // later.
            padded << pad(fitToWidth(text, m_widths[i]), m_widths[i], rightAligned(page.columns[i].type));
        }
        QString line = padded.join(QLatin1String(" | "));
        // Padding after the last column is dropped, so short last values leave no spaces at the
        // line's end.
        while (line.endsWith(QLatin1Char(' ')))
            line.chop(1);
        out += line + QLatin1Char('\n');
    }
    return out;
}

} // namespace remotesql::cli
