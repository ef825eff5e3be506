// The database component and the query, on top of Qt SQL.
//
// A TDatabase names an alias (the driver and its settings) and is known to queries by its
// DatabaseName, as in a session: a TQuery whose DatabaseName matches runs through that
// component and opens it when needed. A query runs either as one with a result set (Open) or as
// one without (ExecSQL, which reports the affected rows, -1 when the driver reports none).
// Every failure is an error text: the database's own text for database errors.
#pragma once

#include "Aliases.h"
#include "Result.h"

#include <QObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStringList>

#include <optional>

namespace remotesql {

// The database's own text for an error; a value too large to hold is the size text.
QString databaseErrorText(const QSqlError &error);

class TDatabase : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString AliasName READ AliasName WRITE setAliasName)
    Q_PROPERTY(QString DatabaseName READ DatabaseName WRITE setDatabaseName)
    Q_PROPERTY(QString SessionName READ SessionName WRITE setSessionName)

public:
    explicit TDatabase(QObject *owner = nullptr);
    ~TDatabase() override;

    QString AliasName() const { return m_aliasName; }
    void setAliasName(const QString &name);
    QString DatabaseName() const { return m_databaseName; }
    void setDatabaseName(const QString &name);
    QString SessionName() const { return m_sessionName; }
    void setSessionName(const QString &name) { m_sessionName = name; }

    // Connects unless connected. The built-in sample is created on first use.
    Status Open();
    void Close();
    bool Connected() const;
    // The alias's settings, once opened (what may be shown of them: AliasConfig::describe()).
    const std::optional<AliasConfig> &alias() const { return m_alias; }
    QSqlDatabase connection() const;

    // The open-able component of that DatabaseName in the default session, if any.
    static TDatabase *byName(const QString &databaseName);

private:
    QString m_aliasName;
    QString m_databaseName;
    QString m_sessionName = QStringLiteral("Default");
    QString m_connectionName;
    std::optional<AliasConfig> m_alias;
};

class TQuery : public QObject
{
    Q_OBJECT
public:
    explicit TQuery(QObject *owner = nullptr);
    ~TQuery() override;

    QString DatabaseName;
    // The statement, one entry per line.
    QStringList SQL;

    // The statement as it runs: every line followed by carriage return and line feed.
    QString text() const;

    // Runs the statement as a query; its rows are then read through result().
    Status Open();
    // Runs the statement without a result set; the affected rows, -1 when unknown.
    Result<qint64> ExecSQL();
    void Close();
    bool Active() const { return m_query.has_value() && m_query->isActive(); }
    QSqlQuery &result() { return *m_query; }

private:
    Result<QString> prepare();

    std::optional<QSqlQuery> m_query;
};

} // namespace remotesql
