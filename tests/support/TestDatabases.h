// Databases for the tests: a throwaway SQLite file, and the PostgreSQL server that the test
// script starts (named by REMOTESQL_TEST_PG as "host=... port=... dbname=... user=..."), each
// reachable through an alias in an aliases file of the test's own.
#pragma once

#include <QString>
#include <QTemporaryDir>

namespace remotesql::test {

// Why PostgreSQL tests cannot run here, or empty when they can.
QString postgresUnavailable();
// One setting of the test server ("host", "port", "dbname", "user"), from REMOTESQL_TEST_PG.
QString postgresSetting(const QString &key);

class TestAliases
{
public:
    // Writes an aliases file with "sqlitetest" (a file in the temporary folder) and, where a
    // server is up, "pgtest" (an ordinary role) and, where the test script names the server's
    // superuser (REMOTESQL_TEST_PG_SUPERUSER), "pgsuper" and "pgsuperallowed" (the same with
    // allow_superuser=yes); points REMOTESQL_ALIASES and XDG_DATA_HOME into the folder.
    TestAliases();
    QString aliasesFile() const;
    QString dataHome() const;
    QString sqliteFile() const;

private:
    QTemporaryDir m_dir;
};

} // namespace remotesql::test
