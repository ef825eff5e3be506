#include "Aliases.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace remotesql {

QString AliasConfig::describe() const
{
    QString text = QStringLiteral("%1 %2").arg(driver, databaseName);
    if (!host.isEmpty())
        text += QStringLiteral(" on %1%2").arg(host, port > 0 ? QStringLiteral(":%1").arg(port)
                                                              : QString());
    if (!user.isEmpty())
        text += QStringLiteral(" as %1").arg(user);
    return text;
}

static QString xdgFolder(const char *variable, const char *fallbackUnderHome)
{
    const QString set = qEnvironmentVariable(variable);
    if (!set.isEmpty() && QDir::isAbsolutePath(set))
        return set;
    return QDir::homePath() + QLatin1Char('/') + QLatin1String(fallbackUnderHome);
}

QString sampleDatabasePath()
{
    return xdgFolder("XDG_DATA_HOME", ".local/share") + QStringLiteral("/remotesql/dbdemos.sqlite");
}

QString aliasesFilePath()
{
    const QString set = qEnvironmentVariable("REMOTESQL_ALIASES");
    if (!set.isEmpty())
        return set;
    return xdgFolder("XDG_CONFIG_HOME", ".config") + QStringLiteral("/remotesql/aliases.ini");
}

Result<AliasConfig> findAlias(const QString &name)
{
    using R = Result<AliasConfig>;
    const QString file = aliasesFilePath();
    if (QFileInfo::exists(file)) {
        QSettings ini(file, QSettings::IniFormat);
        if (ini.status() != QSettings::NoError)
            return R::failure(QStringLiteral("Cannot read the aliases file %1").arg(file));
        if (ini.childGroups().contains(name)) {
            ini.beginGroup(name);
            AliasConfig a;
            a.name = name;
            a.driver = ini.value(QStringLiteral("driver")).toString();
            a.databaseName = ini.value(QStringLiteral("database")).toString();
            a.host = ini.value(QStringLiteral("host")).toString();
            a.port = ini.value(QStringLiteral("port"), -1).toInt();
            a.user = ini.value(QStringLiteral("user")).toString();
            a.password = ini.value(QStringLiteral("password")).toString();
            a.options = ini.value(QStringLiteral("options")).toString();
            a.statementTimeoutMs = ini.value(QStringLiteral("statement_timeout"), 0).toInt();
            a.readOnly = ini.value(QStringLiteral("read_only"), false).toBool();
            a.parameterMarkers = ini.value(QStringLiteral("parameters"), QStringLiteral("on")).toString()
                    != QLatin1String("off");
            if (a.driver.isEmpty())
                return R::failure(QStringLiteral("Alias %1 in %2 names no driver").arg(name, file));
            return a;
        }
    }
    if (name == QLatin1String(SampleAlias)) {
        AliasConfig a;
        a.name = name;
        a.driver = QStringLiteral("QSQLITE");
        a.databaseName = sampleDatabasePath();
        a.isBuiltInSample = true;
        return a;
    }
    return R::failure(QStringLiteral("Unknown database alias: %1").arg(name));
}

} // namespace remotesql
