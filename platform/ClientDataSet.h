// The client data set: a result set held in memory, shown through a Qt item model, saved to
// and loaded from data packets. A provider links it to a query: opening the data set through
// its provider runs the query and brings all of its rows in.
#pragma once

#include "DataPacket.h"
#include "Result.h"

#include <QAbstractTableModel>
#include <QIODevice>
#include <QPointer>

namespace remotesql {

class TQuery;

class TDataSetProvider : public QObject
{
    Q_OBJECT
public:
    explicit TDataSetProvider(QObject *owner = nullptr) : QObject(owner) { }
    QPointer<TQuery> DataSet;
};

class TClientDataSet : public QAbstractTableModel
{
    Q_OBJECT
public:
    explicit TClientDataSet(QObject *owner = nullptr);

    // The provider, looked up by name among the data set's siblings when it opens.
    QString ProviderName;

    // Runs the provider's query and takes all of its rows.
    Status Open();
    void Close();
    bool Active() const { return m_active; }

    Status LoadFromStream(QIODevice &stream);
    Status LoadFromBytes(QByteArrayView packet);
    // Writes the rows as a data packet at the stream's current position.
    Status SaveToStream(QIODevice &stream) const;

    const DataTable &table() const { return m_table; }

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    // How the grid shows a value of the given type: NULL as "(NULL)", unlike an empty text.
    static QString displayText(const QVariant &value, DataType type);

private:
    void setTable(DataTable table);

    DataTable m_table;
    bool m_active = false;
};

} // namespace remotesql
