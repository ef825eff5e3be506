// Reads the rows of an open query into a DataTable, with a DataType for every column.
#pragma once

#include "DataPacket.h"
#include "Result.h"

#include <QSqlQuery>

namespace remotesql {

// Rows read at the most, as an estimate of their bytes in memory, checked at every cell: a
// result this large would have to compress 80 to 1 to fit the largest transfer, so reading
// stops there (with the size text) rather than taking the machine's memory. Serving
// connections also keep SQLite from making any single value larger.
inline constexpr qsizetype MaxResultBytes = 16 * 1024 * 1024;

Result<DataTable> readResultSet(QSqlQuery &query);

// Reads the rows of an open query a run at a time, for a result sent in pages: each run is a
// table of its own, its columns settled from its own rows (so a column's type may differ from
// one run to the next), and the reader holds nothing of the runs before.
class ResultPager
{
public:
    explicit ResultPager(QSqlQuery &query);

    // The next rows, until their estimated packed size reaches `bodyBudget` bytes or they hold
    // packet::MaxCells values (at least one row while there are rows). Fails with the
    // database's error or a date that cannot travel (its row counted from the result's first).
    Result<DataTable> next(qsizetype bodyBudget);
    // No row is left.
    bool atEnd() const { return !m_onRow; }
    qint64 rowsRead() const { return m_rowsRead; }

private:
    Result<DataTable> failure(const QString &text);

    QSqlQuery &m_query;
    QList<DataColumn> m_columns;
    QList<std::optional<DataType>> m_declared;
    QList<bool> m_written; // columns read as the server wrote them
    void *m_statement = nullptr; // the SQLite statement, when the query is SQLite's
    bool m_onRow = false;        // the query stands on a row not read yet
    qint64 m_rowsRead = 0;
    bool m_failed = false;
};

// The type a column declared as `declaredType` in SQLite stands for; nullopt when the
// declaration says nothing (an expression), and the values decide.
std::optional<DataType> sqliteDeclaredType(const QString &declaredType);

} // namespace remotesql
