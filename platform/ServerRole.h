// What a PostgreSQL role may do beyond the databases it serves: a superuser, or a member of
// pg_execute_server_program, pg_read_server_files or pg_write_server_files, runs programs and
// reads and writes files as the server's operating-system user (`copy ... to program`,
// `pg_read_file`, `pg_ls_dir`); before version 16 a role with CREATEROLE may grant itself those
// roles. Served to the network, every allowed peer would have that reach.
#pragma once

#include "Result.h"

#include <QSqlDatabase>
#include <QStringList>

namespace remotesql {

// The rights of the connection's session role (held directly or through membership) that reach
// beyond its databases; empty when it has none.
Result<QStringList> serverReachingRights(const QSqlDatabase &connection);

} // namespace remotesql
