#include "ClientDataSet.h"

#include "Database.h"
#include "ResultSetReader.h"

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QTime>

namespace remotesql {

TClientDataSet::TClientDataSet(QObject *owner) : QAbstractTableModel(owner) { }

void TClientDataSet::setTable(DataTable table)
{
    beginResetModel();
    m_table = std::move(table);
    m_active = true;
    endResetModel();
}

void TClientDataSet::Close()
{
    beginResetModel();
    m_table = DataTable();
    m_active = false;
    endResetModel();
}

Status TClientDataSet::Open()
{
    TDataSetProvider *provider = nullptr;
    if (parent())
        provider = parent()->findChild<TDataSetProvider *>(ProviderName, Qt::FindDirectChildrenOnly);
    if (!provider || ProviderName.isEmpty())
        return Status::failure(QStringLiteral("Missing data provider or data packet"));
    if (!provider->DataSet)
        return Status::failure(QStringLiteral("Provider %1 has no data set").arg(ProviderName));
    TQuery &query = *provider->DataSet;
    if (!query.Active()) {
        if (Status s = query.Open(); !s)
            return s;
    }
    Result<DataTable> table = readResultSet(query.result());
    if (!table)
        return Status::failure(table.errorString());
    setTable(std::move(table).value());
    return success();
}

Status TClientDataSet::LoadFromStream(QIODevice &stream)
{
    if (stream.size() - stream.pos() > packet::MaxPacketBytes)
        return Status::failure(QStringLiteral("Data packet too large (%1 bytes)").arg(stream.size()));
    return LoadFromBytes(stream.readAll());
}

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
    return parent.isValid() ? 0 : int(m_table.rows.size());
}

int TClientDataSet::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_table.columns.size());
}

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
    return section + 1;
}

} // namespace remotesql
