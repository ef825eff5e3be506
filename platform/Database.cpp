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

#include <sqlite3.h>

#include <algorithm>

Q_DECLARE_LOGGING_CATEGORY(lcSql)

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
    const bool readOnly = m_readOnly || alias->readOnly;
    const bool sqlite = alias->driver == QLatin1String("QSQLITE");
    QString options = alias->options;
    if (readOnly && sqlite)
        options += (options.isEmpty() ? QString() : QStringLiteral(";")) + QStringLiteral("QSQLITE_OPEN_READONLY");
    db.setConnectOptions(options);
    if (!db.open()) {
        QString error = databaseErrorText(db.lastError());
        if (sqlite)
            error += QStringLiteral(" (%1)").arg(alias->databaseName); // which file
        db.setPassword(QString());
        return Status::failure(error);
    }
    if (readOnly && db.driver()->dbmsType() == QSqlDriver::PostgreSQL) {
        // Every transaction read-only. A statement may set it back: an alias that must never
        // change its database names a role that may only read.
        QSqlQuery set(db);
        if (!set.exec(QStringLiteral("SET default_transaction_read_only = on"))) {
            const QString error = databaseErrorText(set.lastError());
            db.close();
            return Status::failure(error);
        }
    }
    if (alias->isBuiltInSample && !readOnly) {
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
    return Text ? *Text : joinLines(SQL);
}

void TQuery::Close()
{
    m_query.reset();
}

QString TQuery::failure(const QString &prepared)
{
    // SQLite counts in the text it was given, which holds a single colon for every doubled one
    // outside literals (prepareSql); up to the first of them it is the statement as it came.
    // (SQLite stops at such a colon anyway: alone it is no token.)
    sqlite3 *lite = sqliteHandle(m_query->driver());
    const int offset = lite ? sqlite3_error_offset(lite) : -1;
    if (offset >= 0) {
        const QString original = text();
        const auto [same, _] = std::mismatch(original.begin(), original.end(), prepared.begin(), prepared.end());
        if (offset <= QStringView(original).left(same - original.begin()).toUtf8().size())
            ErrorOffset = offset;
    }
    return databaseErrorText(m_query->lastError());
}

Result<QString> TQuery::prepare()
{
    using R = Result<QString>;
    Close();
    ErrorOffset.reset();
    TDatabase *db = TDatabase::byName(DatabaseName);
    if (!db)
        return R::failure(QStringLiteral("Unknown database: %1").arg(DatabaseName));
    if (Status s = db->Open(); !s)
        return R::failure(s.errorString());
    const PreparedSql sql = prepareSql(text(), db->alias()->parameterMarkers);
    if (sql.statements == 0)
        return R::failure(QStringLiteral("No SQL statement available"));
    if (sql.statements > 1)
        return R::failure(QStringLiteral("One statement at a time: this text holds %1 statements "
                                         "separated by semicolons; none was run")
                                  .arg(sql.statements));
    // Values are never given: a marker can only fail.
    if (!sql.parameters.isEmpty())
        return R::failure(QStringLiteral("No value for parameter '%1'").arg(sql.parameters.first()));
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
        return Status::failure(failure(sql.value()));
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
        return Result<qint64>::failure(failure(sql.value()));
    return qint64(m_query->numRowsAffected());
}

Result<bool> TQuery::Execute()
{
    using R = Result<bool>;
    const Result<QString> sql = prepare();
    if (!sql)
        return R::failure(sql.errorString());
    sqlite3 *lite = sqliteHandle(m_query->driver());
    // SQLite's count of changed rows is that of the last insert, update or delete, whatever ran
    // since: only a change of the connection's total says this statement changed rows.
    const qint64 totalBefore = lite ? sqlite3_total_changes64(lite) : 0;
    if (!m_query->exec(sql.value()))
        return R::failure(failure(sql.value()));
    if (m_query->isSelect())
        return true;
    if (lite)
        RowsChanged = sqlite3_total_changes64(lite) == totalBefore ? 0 : sqlite3_changes64(lite);
    else
        RowsChanged = std::max(0, m_query->numRowsAffected());
    return false;
}

sqlite3 *sqliteHandle(const QSqlDriver *driver)
{
    if (!driver)
        return nullptr;
    const QVariant handle = driver->handle();
    if (handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0)
        return *static_cast<sqlite3 *const *>(handle.constData());
    return nullptr;
}

} // namespace remotesql
