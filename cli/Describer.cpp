#include "Describer.h"

#include "ExitStatus.h"
#include "Output.h"
#include "ResultFormat.h"
#include "StatementRunner.h"

#include "SqlText.h"

namespace remotesql::cli {

namespace {
// `text` as an SQL string literal.
QString quoted(const QString &text)
{
    // Doubling each quote keeps the name inside its literal: it's becomes 'it''s'.
    QString t = text;
    t.replace(QLatin1Char('\''), QLatin1String("''"));
    return QLatin1Char('\'') + t + QLatin1Char('\'');
}
} // namespace

// In the SQLite text %1 widens the type list, giving in ('table', 'view') when views are wanted.
// In the standard text it works the other way round: %1 narrows the listing to base tables when
// they are not, and is empty otherwise, so further table types then show under their lowercased
// names.
int Describer::tables(bool views)
{
    return show(catalogue() == Catalogue::Sqlite
                        ? QStringLiteral("select name, type from sqlite_master where type in ('table'%1) "
                                         "and name not like 'sqlite_%' order by name")
                                  .arg(views ? QStringLiteral(", 'view'") : QString())
                        : QStringLiteral("select table_schema as schema, table_name as name, case table_type "
                                         "when 'BASE TABLE' then 'table' when 'VIEW' then 'view' else "
                                         "lower(table_type) end as type from information_schema.tables where "
                                         "table_schema not in ('pg_catalog', 'information_schema')%1 order by 1, 2")
                                  .arg(views ? QString() : QStringLiteral(" and table_type = 'BASE TABLE'")));
}

// Three queries are prepared, but only the first decides the outcome: its failure or lack of rows
// ends the call, while the index and foreign key queries merely add to the text.
int Describer::columns(const QString &name)
{
    QString columnsSql, indexesSql, foreignSql;
    if (catalogue() == Catalogue::Sqlite) {
        const std::optional<QStringList> parts = splitQualifiedName(name);
        if (!parts) {
            writeText(stderr, QStringLiteral("\"%1\" is no table name (NAME, SCHEMA.NAME, \"Quoted Name\").\n").arg(name));
            return RemoteMessage;
        }
        // SQLite's table functions take the name and its schema as values.
        const QString table = quoted(parts->last());
        const QString in = parts->size() == 2 ? QStringLiteral(", ") + quoted(parts->first()) : QString();
        // Both values go in through one arg() call, which replaces the markers in a single pass.
        // With chained calls, a table name holding %2 would itself be filled in.
        columnsSql = QStringLiteral("select name, type, case \"notnull\" when 0 then '' else 'not null' end as "
                                    "nullable, dflt_value as \"default\", pk as key from pragma_table_info(%1%2)")
                             .arg(table, in);
        indexesSql = QStringLiteral("select il.name || case il.\"unique\" when 1 then ' unique' else '' end || ' (' "
                                    "|| group_concat(ii.name, ', ') || ')' from pragma_index_list(%1%2) il join "
                                    "pragma_index_info(il.name%2) ii group by il.name order by il.name")
                             .arg(table, in);
        // Columns of one composite key share an id; grouping on it yields a single line, such as
        // (a, b) references t(x, y).
        foreignSql = QStringLiteral("select '(' || group_concat(\"from\", ', ') || ') references ' || \"table\" || "
                                    "'(' || group_concat(\"to\", ', ') || ')' from pragma_foreign_key_list(%1%2) "
                                    "group by id order by id").arg(table, in);
    } else {
        // The server reads the name as SQL does (quotes, schema, search path): no two
        // schemas' tables of one name are mixed.
        const QString relation = QStringLiteral("to_regclass(%1)").arg(quoted(name));
        // System columns have negative numbers and dropped ones keep their rows in pg_attribute,
        // hence the two filters. An unknown name makes to_regclass null, which equals no attrelid,
        // so the query succeeds without rows.
        columnsSql = QStringLiteral("select a.attname as name, format_type(a.atttypid, a.atttypmod) as type, case "
                                    "when a.attnotnull then 'not null' else '' end as nullable, "
                                    "pg_get_expr(d.adbin, d.adrelid) as \"default\" from pg_attribute a left join "
                                    "pg_attrdef d on d.adrelid = a.attrelid and d.adnum = a.attnum where "
                                    "a.attrelid = %1 and a.attnum > 0 and not a.attisdropped order by a.attnum")
                             .arg(relation);
        indexesSql = QStringLiteral("select c.relname || ': ' || pg_get_indexdef(i.indexrelid) from pg_index i join "
                                    "pg_class c on c.oid = i.indexrelid where i.indrelid = %1 order by c.relname")
                             .arg(relation);
        foreignSql = QStringLiteral("select conname || ': ' || pg_get_constraintdef(oid) from pg_constraint where "
                                    "conrelid = %1 and contype = 'f' order by conname").arg(relation);
    }
    QString error;
    const std::optional<DataTable> table = m_runner.query(m_host, columnsSql, &error);
    if (!table) {
        writeText(stderr, error + QLatin1Char('\n'));
        return m_runner.interrupted() ? Interrupted : RemoteMessage;
    }
    // A missing table is no SQL error in either catalogue query, so the empty result is what tells
    // it.
    if (table->rows.isEmpty()) {
        writeText(stderr, QStringLiteral("No table or view named \"%1\".\n").arg(name));
        return RemoteMessage;
    }
    QString text = formatted(table.value());
    for (const auto &[title, sql] : {std::pair{QStringLiteral("Indexes:"), indexesSql},
                                     std::pair{QStringLiteral("Foreign keys:"), foreignSql}}) {
        // A failure here is passed over like an empty answer: the section is left out and the
        // columns already gathered are still shown.
        const std::optional<DataTable> lines = m_runner.query(m_host, sql, &error);
        if (!lines || lines->rows.isEmpty())
            continue;
        text += title + QLatin1Char('\n');
        for (const QVariantList &row : lines->rows)
            text += QStringLiteral("    ") + row.value(0).toString() + QLatin1Char('\n');
    }
    // Shown in one call, so that columns, indexes and foreign keys reach the output as one text.
    return m_runner.show(text, false) == 0 ? Done : OutputClosed;
}

QStringList Describer::names()
{
    if (!m_names) {
        QString error;
        // Table and column names are merged by union, which drops duplicates: a column id found in
        // ten tables is offered once. The limit then bounds the merged list.
        const std::optional<DataTable> table = m_runner.query(
                m_host,
                catalogue() == Catalogue::Sqlite
                        ? QStringLiteral("select name from sqlite_master where type in ('table', 'view') and name "
                                         "not like 'sqlite_%' union select p.name from sqlite_master m join "
                                         "pragma_table_info(m.name) p where m.type in ('table', 'view') and m.name "
                                         "not like 'sqlite_%' limit %1").arg(MaxNames)
                        : QStringLiteral("select table_name from information_schema.tables where table_schema not "
                                         "in ('pg_catalog', 'information_schema') union select column_name from "
                                         "information_schema.columns where table_schema not in ('pg_catalog', "
                                         "'information_schema') limit %1").arg(MaxNames),
                &error);
        // Set before the result is looked at, so a failed query leaves an empty list in the cache
        // and later completions do not ask again until forgetNames().
        m_names = QStringList();
        if (table) {
            for (const QVariantList &row : table->rows) {
                if (!row.isEmpty() && row.first().isValid())
                    m_names->append(row.first().toString());
            }
        }
    }
    return *m_names;
}

// Only whether the query succeeds matters, not the version it returns. The finding is kept for the
// life of this object; forgetNames() does not clear it.
Describer::Catalogue Describer::catalogue()
{
    if (m_catalogue == Catalogue::Unknown) {
        QString error;
        m_catalogue = m_runner.query(m_host, QStringLiteral("select sqlite_version()"), &error)
                ? Catalogue::Sqlite : Catalogue::Standard;
    }
    return m_catalogue;
}

int Describer::show(const QString &sql)
{
    QString error;
    const std::optional<DataTable> table = m_runner.query(m_host, sql, &error);
    if (!table) {
        writeText(stderr, error + QLatin1Char('\n'));
        return m_runner.interrupted() ? Interrupted : RemoteMessage;
    }
    return m_runner.show(formatted(table.value()), false) == 0 ? Done : OutputClosed;
}

QString Describer::formatted(const DataTable &table) const
{
    // Works on a copy, so the user's chosen format stays in force for ordinary results; settings
    // not overridden here, such as the text for NULL, carry over.
    FormatOptions format = m_runner.options().format;
    format.format = Format::Table;
    format.expanded = false;
    return formatTable(table, format);
}

} // namespace remotesql::cli
