/*
 * Asks PostgreSQL in one query which roles with reach over the server the session's user belongs
 * to, and returns them as readable names.
 */
#include "ServerRole.h"

#include <QSqlError>
#include <QSqlQuery>

namespace remotesql {

Result<QStringList> serverReachingRights(const QSqlDatabase &connection)
{
    using R = Result<QStringList>;
    // SET ROLE does not change session_user, so the answer still covers the role that logged in.
    QSqlQuery q(connection);
    // Membership (not only inherited use) counts: a member may SET ROLE to it.
    if (!q.exec(QStringLiteral(
                "select r.rolname, r.rolsuper from pg_roles r "
                "where pg_has_role(session_user, r.oid, 'MEMBER') and (r.rolsuper or r.rolname in "
                "('pg_execute_server_program', 'pg_read_server_files', 'pg_write_server_files')) "
                "union all "
                "select 'CREATEROLE', false from pg_roles r where r.rolname = session_user and r.rolcreaterole "
                "and current_setting('server_version_num')::int < 160000 "
                "order by 1")))
        return R::failure(QStringLiteral("cannot read the role's rights: %1").arg(q.lastError().text()));
    QStringList rights;
    while (q.next()) {
        const QString name = q.value(0).toString();
        // A superuser role postgres gives "superuser (postgres)"; the CREATEROLE row carries
        // false, so it stays a bare word.
        rights << (q.value(1).toBool() ? QStringLiteral("superuser (%1)").arg(name) : name);
    }
    return rights;
}

} // namespace remotesql
