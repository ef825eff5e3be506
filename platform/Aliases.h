// Database aliases: a name that stands for a Qt SQL driver and its connection settings.
//
// "DBDEMOS" is built in: an SQLite file in the user's data folder, filled with the sample
// database on first use. Other aliases come from an INI file, one section per alias:
//
//   [sales]
//   driver=QPSQL
//   host=db.example.lan
//   port=5432
//   database=sales
//   user=clerk
//   ; password=...   (better: the PostgreSQL password file, see docs/databases.md)
//   options=service=sales
//   statement_timeout=10000   ; milliseconds a served statement may run (default: the time-out)
//   read_only=true            ; served so that no statement can change it
//   parameters=on             ; ":name" is a marker and "::" one colon (default: on for
//                             ; SQLite, off for PostgreSQL, where text goes as written)
//   allow_superuser=yes       ; serve even when the role may run programs or files as the
//                             ; server (see docs/databases.md)
//
// The file is $REMOTESQL_ALIASES, else $XDG_CONFIG_HOME/remotesql/aliases.ini. A section of
// the file may also redefine DBDEMOS.
#pragma once

#include "Result.h"

#include <QString>

namespace remotesql {

struct AliasConfig {
    QString name;
    QString driver;       // QSQLITE, QPSQL, or any installed Qt SQL driver
    QString databaseName; // file for SQLite, database for servers
    QString host;
    int port = -1;
    QString user;
    QString password;     // never printed or logged
    QString options;      // the driver's connect options
    int statementTimeoutMs = 0; // statement_timeout=MS: a statement running longer is cancelled
    bool readOnly = false;      // read_only=true: no statement can change the database
    bool parameterMarkers = true; // off: ":name" and "::" are left to the database
    bool allowSuperuser = false;  // allow_superuser=yes: serve a role with the server's own reach
    bool isBuiltInSample = false;

    // Driver, database, host and user: what may be shown of the alias.
    QString describe() const;
};

inline constexpr char SampleAlias[] = "DBDEMOS";

// The file the built-in sample database lives in.
// One of the user's XDG folders: $VARIABLE when it is an absolute path, else
// ~/fallbackUnderHome (".config", ".local/share", ".local/state").
QString xdgFolder(const char *variable, const char *fallbackUnderHome);

QString sampleDatabasePath();
QString aliasesFilePath();
Result<AliasConfig> findAlias(const QString &name);

} // namespace remotesql
