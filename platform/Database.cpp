#include "Database.h"

#include "RemoteSQLHeader.h"
#include "SampleDatabase.h"
#include "SqlText.h"

#include <QHash>
#include <QLoggingCategory>
#include <QPointer>
#include <QSqlDriver>
#include <QSqlError>
#include <QUuid>

Q_LOGGING_CATEGORY(lcSql, "remotesql.sql", QtWarningMsg)

namespace remotesql {

namespace {
QHash<QString, QPointer<TDatabase>> &session()
{
    thread_local QHash<QString, QPointer<TDatabase>> byName; // a connection serves one thread
    return byName;
}

} // namespace

QString databaseErrorText(const QSqlError &e)
{
    // SQLITE_TOOBIG: a value over the connection's length limit.
    if (e.nativeErrorCode() == QLatin1String("18"))
        return tooLargeText();
    const QString own = e.databaseText().trimmed();
    return own.isEmpty() ? e.text().trimmed() : own;
}

TDatabase::TDatabase(QObject *owner)
    : QObject(owner),
      m_connectionName(QStringLiteral("remotesql-") + QUuid::createUuid().toString(QUuid::Id128))
{
}

TDatabase::~TDatabase()
{
    Close();
    if (session().value(m_databaseName) == this)
        session().remove(m_databaseName);
    QSqlDatabase::removeDatabase(m_connectionName);
}

void TDatabase::setAliasName(const QString &name)
{
    Close();
    m_aliasName = name;
}

void TDatabase::setDatabaseName(const QString &name)
{
    if (session().value(m_databaseName) == this)
        session().remove(m_databaseName);
    m_databaseName = name;
    if (!name.isEmpty())
        session().insert(name, this);
}

TDatabase *TDatabase::byName(const QString &databaseName)
{
    return session().value(databaseName);
}

QSqlDatabase TDatabase::connection() const
{
    return QSqlDatabase::database(m_connectionName, false);
}

bool TDatabase::Connected() const
{
    return connection().isOpen();
}

Status TDatabase::Open()
{
    if (Connected())
        return success();
    Result<AliasConfig> alias = findAlias(m_aliasName);
    if (!alias)
        return Status::failure(alias.errorString());
    if (alias->isBuiltInSample) {
        if (Status s = ensureSampleDatabase(alias->databaseName); !s)
            return s;
    }
    if (!QSqlDatabase::isDriverAvailable(alias->driver))
        return Status::failure(QStringLiteral("Database driver %1 is not installed").arg(alias->driver));

    QSqlDatabase db = QSqlDatabase::contains(m_connectionName)
            ? QSqlDatabase::database(m_connectionName, false)
            : QSqlDatabase::addDatabase(alias->driver, m_connectionName);
    db.setDatabaseName(alias->databaseName);
    db.setHostName(alias->host);
    db.setPort(alias->port);
    db.setUserName(alias->user);
    db.setPassword(alias->password);
    db.setConnectOptions(alias->options);
    if (!db.open()) {
        const QString error = databaseErrorText(db.lastError());
        db.setPassword(QString());
        return Status::failure(error);
    }
    if (alias->isBuiltInSample) {
        // Readers and a writer at once: a serving process runs statements on several
        // connections, and with a rollback journal an update waits (sleeping) for every reader.
        QSqlQuery wal(db);
        if (!wal.exec(QStringLiteral("PRAGMA journal_mode=WAL")))
            qCWarning(lcSql) << "sample database stays in rollback journal mode:" << databaseErrorText(wal.lastError());
    }
    qCInfo(lcSql).noquote() << "opened" << m_aliasName << "(" << alias->describe() << ")";
    m_alias = std::move(alias).value();
    return success();
}

void TDatabase::Close()
{
    if (QSqlDatabase::contains(m_connectionName)) {
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        db.close();
    }
}

TQuery::TQuery(QObject *owner) : QObject(owner) { }

TQuery::~TQuery()
{
    Close();
}

QString TQuery::text() const
{
    return joinLines(SQL);
}

void TQuery::Close()
{
    m_query.reset();
}

Result<QString> TQuery::prepare()
{
    using R = Result<QString>;
    Close();
    const PreparedSql sql = prepareSql(text());
    if (sql.text.trimmed().isEmpty())
        return R::failure(QStringLiteral("No SQL statement available"));
    // Values are never given: a marker can only fail.
    if (!sql.parameters.isEmpty())
        return R::failure(QStringLiteral("No value for parameter '%1'").arg(sql.parameters.first()));
    TDatabase *db = TDatabase::byName(DatabaseName);
    if (!db)
        return R::failure(QStringLiteral("Unknown database: %1").arg(DatabaseName));
    if (Status s = db->Open(); !s)
        return R::failure(s.errorString());
    m_query.emplace(db->connection());
    m_query->setForwardOnly(true);
    // Exact numbers stay exact where the server has them (PostgreSQL's numeric comes as text);
    // SQLite would turn even its binary floats into text.
    if (db->connection().driver()->dbmsType() == QSqlDriver::PostgreSQL)
        m_query->setNumericalPrecisionPolicy(QSql::HighPrecision);
    return sql.text;
}

Status TQuery::Open()
{
    const Result<QString> sql = prepare();
    if (!sql)
        return Status::failure(sql.errorString());
    if (!m_query->exec(sql.value()))
        return Status::failure(databaseErrorText(m_query->lastError()));
    if (!m_query->isSelect())
        return Status::failure(QStringLiteral("The statement returned no result set"));
    return success();
}

Result<qint64> TQuery::ExecSQL()
{
    const Result<QString> sql = prepare();
    if (!sql)
        return Result<qint64>::failure(sql.errorString());
    if (!m_query->exec(sql.value()))
        return Result<qint64>::failure(databaseErrorText(m_query->lastError()));
    return qint64(m_query->numRowsAffected());
}

} // namespace remotesql
