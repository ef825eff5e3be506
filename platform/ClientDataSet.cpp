/*
 * Keeps one result table in memory and serves it to Qt views as a flat, read-only grid. Packets
 * are decoded into a table, which either replaces the held one through a model reset or is added
 * to it as a further page through a row insertion. Both routes keep a running estimate of the
 * memory held, and appending measures each further page against it before changing anything. When
 * pages disagree on a column's type, the column is settled first and the rows are added after, so
 * views always see rows that fit their columns.
 */
#include "ClientDataSet.h"

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QTime>

#include <algorithm>
#include <climits>

namespace remotesql {

TClientDataSet::TClientDataSet(QObject *owner) : QAbstractTableModel(owner) { }

// The estimate has to be taken before the move, which leaves the argument without its rows. No
// window check happens here, so a whole load or a first page is accepted at any size.
void TClientDataSet::setTable(DataTable table)
{
    beginResetModel();
    m_heldBytes = estimatedBytes(table);
    m_table = std::move(table);
    m_active = true;
    endResetModel();
}

// The window set by the caller survives closing. The next appended page is then loaded as a first
// page.
void TClientDataSet::Close()
{
    beginResetModel();
    m_table = DataTable();
    m_active = false;
    m_heldBytes = 0;
    endResetModel();
}

// With a 24-byte list and a 32-byte QVariant (64-bit Qt 6), a row of 4 integers counts 40 + 4 * 32
// = 168 bytes; a text of 5 characters adds 16 + 10 more.
qint64 TClientDataSet::estimatedBytes(const DataTable &table)
{
    // A row: its slot in the table's list, its own list's header, a QVariant a value; a text or
    // a blob adds its characters or bytes and their header.
    constexpr qint64 RowBytes = qint64(sizeof(QVariantList)) + 16;
    qint64 bytes = 0;
    for (const QVariantList &row : table.rows) {
        bytes += RowBytes + qint64(row.size()) * qint64(sizeof(QVariant));
        for (const QVariant &value : row) {
            if (value.typeId() == QMetaType::QString)
                bytes += 16 + 2 * qint64(value.toString().size());
            else if (value.typeId() == QMetaType::QByteArray)
                bytes += 16 + qint64(value.toByteArray().size());
        }
    }
    return bytes;
}

namespace {
QString columnNames(const QList<DataColumn> &columns)
{
    QStringList names;
    for (const DataColumn &c : columns)
        names << c.name;
    return names.join(QLatin1String(", "));
}

// True for no rows at all, so an empty page never changes a held type, and a held table without
// rows takes the page's type. Every row must have a value at this column.
bool onlyNulls(const QList<QVariantList> &rows, qsizetype column)
{
    return std::none_of(rows.begin(), rows.end(), [column](const QVariantList &row) { return row.at(column).isValid(); });
}

QString windowText(qint64 maxBytes)
{
    return QString::number(double(maxBytes) / (1024.0 * 1024.0), 'g', 4);
}
} // namespace

Status TClientDataSet::AppendFromBytes(QByteArrayView packet)
{
    Result<DataTable> page = decodePacket(packet);
    if (!page)
        return Status::failure(page.errorString());
    return AppendTable(std::move(page).value());
}

// All refusals come before the first change to the held table, so a failed append leaves rows,
// types and estimate as they were.
Status TClientDataSet::AppendTable(DataTable page)
{
    const qint64 pageBytes = estimatedBytes(page);
    if (!m_active || m_table.columns.isEmpty()) {
        setTable(std::move(page));
        return success();
    }
    // Names must match in the same order, case included; differing types are no reason to refuse
    // and are settled below.
    if (page.columns.size() != m_table.columns.size()
        || !std::equal(page.columns.begin(), page.columns.end(), m_table.columns.begin(),
                       [](const DataColumn &a, const DataColumn &b) { return a.name == b.name; }))
        return Status::failure(QStringLiteral("A page of the result has other columns (%1) than the pages before it (%2)")
                                       .arg(columnNames(page.columns), columnNames(m_table.columns)));
    // The row limit is there because the model reports rows and indexes as int. A page without
    // rows passes even when the window is full.
    if (!page.rows.isEmpty()
        && (m_heldBytes + pageBytes > m_maxBytes || m_table.rows.size() + page.rows.size() > qsizetype(INT_MAX)))
        return Status::failure(QStringLiteral("The result is larger than the window of %1 MiB: %2 rows taken. "
                                              "Raise it with --max-result-mb or REMOTESQL_MAX_RESULT_MB, or narrow "
                                              "the statement.")
                                       .arg(windowText(m_maxBytes))
                                       .arg(m_table.rows.size()));

    // Types the page settles otherwise than the rows held.
    bool widened = false;
    for (qsizetype c = 0; c < m_table.columns.size(); ++c) {
        const DataType held = m_table.columns[c].type;
        const DataType given = page.columns[c].type;
        if (held == given || onlyNulls(page.rows, c))
            continue;
        // NULLs need no conversion, so changing the type is enough.
        if (onlyNulls(m_table.rows, c)) {
            m_table.columns[c].type = given;
        } else {
            // Both hold values of their own types: the column becomes text, each value the text
            // the grid showed for it, so that nothing on the screen changes.
            m_table.columns[c].type = DataType::Text;
            // For example, a held Integer 42 meeting a Float page becomes the text "42", and the
            // page's floats become texts too. NULLs are skipped: they must stay invalid to keep
            // counting as NULL.
            if (held != DataType::Text) {
                for (QVariantList &row : m_table.rows) {
                    if (row[c].isValid())
                        row[c] = displayText(row[c], held);
                }
                widened = true;
            }
            if (given != DataType::Text) {
                for (QVariantList &row : page.rows) {
                    if (row[c].isValid())
                        row[c] = displayText(row[c], given);
                }
                widened = true;
            }
        }
        // Rows held show otherwise (alignment, texts): a view hears about them.
        if (m_table.columns[c].type != held && !m_table.rows.isEmpty())
            Q_EMIT dataChanged(index(0, int(c)), index(int(m_table.rows.size()) - 1, int(c)));
    }
    // Converted values differ in size from the originals, so the running sum no longer holds and
    // is taken afresh.
    if (widened)
        m_heldBytes = estimatedBytes(m_table);
    // Must return before the insertion: with no rows the last index would lie below the first,
    // which beginInsertRows does not accept.
    if (page.rows.isEmpty())
        return success();
    const qint64 added = widened ? estimatedBytes(page) : pageBytes;
    const int first = int(m_table.rows.size());
    // The last index is inclusive: 100 rows held and a page of 50 announce rows 100 to 149. The
    // append must stay between the begin and end calls.
    beginInsertRows({}, first, first + int(page.rows.size()) - 1);
    m_table.rows.append(std::move(page.rows));
    m_heldBytes += added;
    endInsertRows();
    return success();
}

Status TClientDataSet::LoadFromStream(QIODevice &stream)
{
    // Measured from the current position and before reading, so an oversized stream is never
    // pulled into memory.
    if (stream.size() - stream.pos() > packet::MaxPacketBytes)
        return Status::failure(QStringLiteral("Data packet too large (%1 bytes)").arg(stream.size()));
    return LoadFromBytes(stream.readAll());
}

// The packet is decoded completely before the held table is replaced, so a bad one leaves the old
// rows in place.
Status TClientDataSet::LoadFromBytes(QByteArrayView packet)
{
    Result<DataTable> table = decodePacket(packet);
    if (!table)
        return Status::failure(table.errorString());
    setTable(std::move(table).value());
    return success();
}

Status TClientDataSet::SaveToStream(QIODevice &stream) const
{
    const QByteArray packet = encodePacket(m_table);
    if (stream.write(packet) != packet.size())
        return Status::failure(stream.errorString());
    return success();
}

int TClientDataSet::rowCount(const QModelIndex &parent) const
{
    // Cells have no children; a valid parent must give 0 or views would treat the table as a tree.
    return parent.isValid() ? 0 : int(m_table.rows.size());
}

int TClientDataSet::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_table.columns.size());
}

// AppendTable also stores this text as the value when a column becomes Text, so a change here
// alters held data as well as its look, and the default locale shapes both.
QString TClientDataSet::displayText(const QVariant &value, DataType type)
{
    if (!value.isValid())
        return QStringLiteral("(NULL)");
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator); // order numbers are not amounts
    switch (type) {
    case DataType::Integer:
        return locale.toString(value.toLongLong());
    case DataType::Float:
        // Fifteen significant digits hide binary rounding: 0.1 + 0.2 shows as 0.3.
        return locale.toString(value.toDouble(), 'g', 15);
    case DataType::Decimal:
        return value.toString();
    case DataType::Text:
        return value.toString();
    case DataType::Bytes:
        return QStringLiteral("(%1 bytes)").arg(value.toByteArray().size());
    case DataType::Boolean:
        return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    case DataType::Date:
        return locale.toString(value.toDate(), QLocale::ShortFormat);
    case DataType::Time:
        return locale.toString(value.toTime(), QLocale::ShortFormat);
    case DataType::DateTime: {
        const QDateTime dt = value.toDateTime();
        return locale.toString(dt.date(), QLocale::ShortFormat) + QLatin1Char(' ')
                + locale.toString(dt.time(), QLocale::ShortFormat);
    }
    }
    return value.toString();
}

QVariant TClientDataSet::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_table.rows.size()
        || index.column() >= m_table.columns.size())
        return {};
    const DataType type = m_table.columns.at(index.column()).type;
    const QVariant &value = m_table.rows.at(index.row()).at(index.column());
    switch (role) {
    case Qt::DisplayRole:
        return displayText(value, type);
    case Qt::EditRole:
        // Hands out the stored value unformatted, a NULL as an invalid QVariant.
        return value;
    case Qt::TextAlignmentRole:
        if (type == DataType::Integer || type == DataType::Float || type == DataType::Decimal)
            return QVariant(Qt::AlignRight | Qt::AlignVCenter);
        return QVariant(Qt::AlignLeft | Qt::AlignVCenter);
    default:
        return {};
    }
}

QVariant TClientDataSet::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole)
        return {};
    if (orientation == Qt::Horizontal)
        return section < m_table.columns.size() ? QVariant(m_table.columns.at(section).name) : QVariant();
    // Row headers count from 1, so section 0 shows 1.
    return section + 1;
}

} // namespace remotesql
