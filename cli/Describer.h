// The shell's listings of the far end's catalogue (\d, \dt, \d NAME) and the names Tab
// completes, asked of SQLite's or the standard catalogue, whichever the far end has.
#pragma once

#include "DataPacket.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace remotesql::cli {

class StatementRunner;

class Describer
{
public:
    Describer(const QString &host, StatementRunner &runner) : m_host(host), m_runner(runner) { }

    // The tables, and the views too when `views`.
    int tables(bool views);

    // The columns of the table or view `name` (NAME or SCHEMA.NAME, bare or in double quotes),
    // then its indexes and foreign keys.
    int columns(const QString &name);

    // The names of the far end's tables, views and their columns, asked for once and kept
    // until forgetNames().
    QStringList names();
    void forgetNames() { m_names.reset(); }

private:
    // Which catalogue the far end has, found by asking once: SQLite answers sqlite_version().
    enum class Catalogue { Unknown, Sqlite, Standard };
    // Most names kept for completion.
    static constexpr int MaxNames = 5000;

    Catalogue catalogue();

    int show(const QString &sql);

    // A listing as a table, whatever the display options say of results.
    QString formatted(const DataTable &table) const;

    QString m_host;
    StatementRunner &m_runner;
    Catalogue m_catalogue = Catalogue::Unknown;
    std::optional<QStringList> m_names;
};

} // namespace remotesql::cli
