// TClientDataSet::Open, apart from the rest of the data set: it reads a query's rows, so it is
// linked only by programs that run statements, and a program that only shows answers needs none
// of the SQL libraries.
#include "ClientDataSet.h"

#include "Database.h"
#include "ResultSetReader.h"

namespace remotesql {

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

} // namespace remotesql
