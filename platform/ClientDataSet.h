// The client data set: a result set held in memory, shown through a Qt item model, saved to
// and loaded from data packets. A provider links it to a query: opening the data set through
// its provider runs the query and brings all of its rows in.
//
// A result too large for one packet comes as pages, each a packet of its own; AppendFromBytes
// adds one page's rows at the end (a view sees rows inserted, so it fills as pages come). What
// the data set holds is bounded by its window (an estimate of its memory, maxBytes()): a page
// that would pass it is refused whole, and the rows before it stay.
#pragma once

#include "DataPacket.h"
#include "Result.h"

#include <QAbstractTableModel>
#include <QIODevice>
#include <QPointer>

namespace remotesql {

class TQuery;

// The most a requester holds of one result unless told otherwise: an estimate of the memory its
// rows take (about 10 million rows of 4 short columns).
inline constexpr qint64 DefaultResultWindowBytes = qint64(256) * 1024 * 1024;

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
    // Adds the rows of one page of a result (a data packet) after those held; on an empty data
    // set it loads the page. The page's columns must be the held ones (count and names). A page
    // may settle a column's type otherwise than the pages before it (each page types its
    // columns from its own rows): a column that held only NULLs takes the new type; a page
    // whose column is only NULLs keeps the held type; any other difference makes the column
    // Text, its held values turned into the text the grid showed for them (a blob stays only
    // as its size). Fails, holding what it held, on a bad packet, other columns, or a page
    // that would pass the window.
    Status AppendFromBytes(QByteArrayView packet);
    Status AppendTable(DataTable page);

    // The window: an estimate, in bytes, of the memory the rows may take (at least one page is
    // always taken). heldBytes() is the estimate for the rows held.
    qint64 maxBytes() const { return m_maxBytes; }
    void setMaxBytes(qint64 bytes) { m_maxBytes = bytes; }
    qint64 heldBytes() const { return m_heldBytes; }
    // The estimate for a table's rows: the values, their texts and the lists holding them.
    static qint64 estimatedBytes(const DataTable &table);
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
    qint64 m_maxBytes = DefaultResultWindowBytes;
    qint64 m_heldBytes = 0;
};

} // namespace remotesql
