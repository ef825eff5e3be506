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

struct sqlite3;

namespace remotesql {

// The database's own text for an error; a value too large to hold is the size text.
QString databaseErrorText(const QSqlError &error);
// The SQLite connection behind a driver; null for any other database.
sqlite3 *sqliteHandle(const QSqlDriver *driver);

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
    // Opened read-only (besides an alias's read_only): SQLite opens the file read-only,
    // PostgreSQL makes every transaction read-only. Takes effect at the next Open().
    void setReadOnly(bool readOnly) { m_readOnly = readOnly; }
    bool readOnly() const { return m_readOnly || (m_alias && m_alias->readOnly); }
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
    bool m_readOnly = false;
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
    // Set, it runs instead of SQL, exactly as it is.
    std::optional<QString> Text;

    // The statement as it runs: Text, else every line of SQL followed by carriage return and
    // line feed.
    QString text() const;

    // Runs the statement as a query; its rows are then read through result().
    Status Open();
    // Runs the statement without a result set; the affected rows, -1 when unknown.
    Result<qint64> ExecSQL();
    // Runs the statement, whatever it is: true when it produced a result set (read through
    // result()), false otherwise (see RowsChanged). A text holding more than one statement is
    // refused before anything runs.
    Result<bool> Execute();
    // After Execute() without a result set: the rows that statement inserted, updated or
    // deleted; 0 for any other statement.
    qint64 RowsChanged = 0;
    // After a statement the database refused: where in it the database found the error, as the
    // count of the statement's UTF-8 bytes (text(), as it came) before the character there;
    // nullopt when it did not say (PostgreSQL, an error while running, any other failure).
    std::optional<qint64> ErrorOffset;
    void Close();
    bool Active() const { return m_query.has_value() && m_query->isActive(); }
    QSqlQuery &result() { return *m_query; }

private:
    Result<QString> prepare();
    // The database's text for the failure of `prepared`, with ErrorOffset set from it.
    QString failure(const QString &prepared);

    std::optional<QSqlQuery> m_query;
};

} // namespace remotesql
