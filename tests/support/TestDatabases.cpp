/*
 * Turns the settings in REMOTESQL_TEST_PG into sections of a generated aliases file. The
 * TestAliases constructor writes the SQLite section regardless, but PostgreSQL sections only if
 * postgresUnavailable() managed to open a connection. It then publishes the paths through the
 * process environment, so the object has to exist before a program that should inherit them
 * starts, and to outlive it, since the temporary folder goes with the object.
 */
#include "TestDatabases.h"

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QUuid>

namespace remotesql::test {

QString postgresSetting(const QString &key)
{
    const QStringList parts = qEnvironmentVariable("REMOTESQL_TEST_PG").split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString &p : parts) {
        // The '=' is part of the match, so a key can't match a longer name that begins with it.
        // For "port", the part "port=5433" gives mid(5), "5433".
        if (p.startsWith(key + QLatin1Char('=')))
            return p.mid(key.size() + 1);
    }
    return {};
}

QString postgresUnavailable()
{
    // A static initialised by the lambda: the connection is tried once per process, and later
    // calls return that first outcome even if the server has come or gone since.
    static const QString why = [] {
        if (qEnvironmentVariableIsEmpty("REMOTESQL_TEST_PG"))
            return QStringLiteral("no PostgreSQL server: REMOTESQL_TEST_PG is not set (scripts/test.sh starts one)");
        if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL")))
            return QStringLiteral("the Qt PostgreSQL driver is not installed");
        const QString name = QUuid::createUuid().toString();
        QString error;
        {
            // The handle has a block of its own because removeDatabase() expects no QSqlDatabase
            // to be using the connection any more; the error text is taken out before the block
            // ends.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
            db.setHostName(postgresSetting(QStringLiteral("host")));
            db.setPort(postgresSetting(QStringLiteral("port")).toInt());
            db.setDatabaseName(postgresSetting(QStringLiteral("dbname")));
            db.setUserName(postgresSetting(QStringLiteral("user")));
            if (!db.open())
                error = QStringLiteral("PostgreSQL server not reachable: ") + db.lastError().text();
        }
        QSqlDatabase::removeDatabase(name);
        return error;
    }();
    return why;
}

TestAliases::TestAliases()
{
    QFile ini(aliasesFile());
    ini.open(QIODevice::WriteOnly);
    QByteArray text = "[sqlitetest]\ndriver=QSQLITE\ndatabase=" + QFile::encodeName(sqliteFile()) + "\n";
    if (postgresUnavailable().isEmpty()) {
        text += "[pgtest]\ndriver=QPSQL\nhost=" + postgresSetting(QStringLiteral("host")).toUtf8()
                + "\nport=" + postgresSetting(QStringLiteral("port")).toUtf8()
                + "\ndatabase=" + postgresSetting(QStringLiteral("dbname")).toUtf8()
                + "\nuser=" + postgresSetting(QStringLiteral("user")).toUtf8() + "\n";
        if (const QByteArray super = qgetenv("REMOTESQL_TEST_PG_SUPERUSER"); !super.isEmpty()) {
            for (const char *name : {"pgsuper", "pgsuperallowed"}) {
                text += "[" + QByteArray(name) + "]\ndriver=QPSQL\nhost=" + postgresSetting(QStringLiteral("host")).toUtf8()
                        + "\nport=" + postgresSetting(QStringLiteral("port")).toUtf8()
                        + "\ndatabase=" + postgresSetting(QStringLiteral("dbname")).toUtf8() + "\nuser=" + super + "\n";
                // The two sections differ only in name and in this last line.
                if (QByteArray(name) == "pgsuperallowed")
                    text += "allow_superuser=yes\n";
            }
        }
    }
    ini.write(text);
    ini.close();
    qputenv("REMOTESQL_ALIASES", aliasesFile().toUtf8());
    qputenv("XDG_DATA_HOME", dataHome().toUtf8());
    QDir().mkpath(dataHome());
}

QString TestAliases::aliasesFile() const { return m_dir.filePath(QStringLiteral("aliases.ini")); }
QString TestAliases::dataHome() const { return m_dir.filePath(QStringLiteral("data")); }
QString TestAliases::sqliteFile() const { return m_dir.filePath(QStringLiteral("test.sqlite")); }

} // namespace remotesql::test
