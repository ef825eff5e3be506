/*
 * Turns an alias name into the driver and connection settings a statement runs with. findAlias()
 * locates the INI file through aliasesFilePath(), parses it and builds an AliasConfig from the
 * matching section; the built-in sample is used only when no section matches. The file is read
 * afresh at each lookup, so an edit takes effect with the next one. The one state kept between
 * lookups is the list of aliases already warned about.
 */
#include "Aliases.h"

#include "IniText.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QLoggingCategory>
#include <QMutex>
#include <QSet>
#include <QStandardPaths>

namespace remotesql {

Q_LOGGING_CATEGORY(lcAliases, "remotesql.sql.aliases", QtWarningMsg)

QString AliasConfig::describe() const
{
    // Leaves the password out. A full alias reads "QPSQL sales on db:5432 as clerk"; host and user
    // are dropped when empty, and the port when it is not above 0.
    QString text = QStringLiteral("%1 %2").arg(driver, databaseName);
    if (!host.isEmpty())
        text += QStringLiteral(" on %1%2").arg(host, port > 0 ? QStringLiteral(":%1").arg(port)
                                                              : QString());
    if (!user.isEmpty())
        text += QStringLiteral(" as %1").arg(user);
    return text;
}

QString xdgFolder(const char *variable, const char *fallbackUnderHome)
{
    const QString set = qEnvironmentVariable(variable);
    // A relative path is ignored: XDG_CONFIG_HOME=conf still gives the folder under home.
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
    // Taken as it stands, even when relative, unlike the XDG variables.
    const QString set = qEnvironmentVariable("REMOTESQL_ALIASES");
    if (!set.isEmpty())
        return set;
    return xdgFolder("XDG_CONFIG_HOME", ".config") + QStringLiteral("/remotesql/aliases.ini");
}

namespace {
// A misspelt setting (read-only=yes) would be ignored in silence: it is named, once per alias
// and process, since an alias is looked up for every statement.
void warnUnknownKeys(const IniSection &alias, const QString &file)
{
    // A setting newly read in findAlias() must be added here too, or its users are told that it is
    // not read.
    static const QStringList known{
            QStringLiteral("driver"),  QStringLiteral("database"),          QStringLiteral("host"),
            QStringLiteral("port"),    QStringLiteral("user"),              QStringLiteral("password"),
            QStringLiteral("options"), QStringLiteral("statement_timeout"), QStringLiteral("read_only"),
            QStringLiteral("allow_superuser"), QStringLiteral("parameters")};
    const QStringList unknown = unknownKeys(alias, known);
    if (unknown.isEmpty())
        return;
    // Guards the set below, which all threads share.
    static QMutex mutex;
    static QSet<QString> said;
    {
        const QMutexLocker lock(&mutex);
        // The null character keeps file and alias apart: "a" with "bc" and "ab" with "c" give
        // different entries.
        const QString id = file + QLatin1Char('\0') + alias.name;
        // The limit bounds the set's growth: after 64 different aliases no further one is
        // reported.
        if (said.contains(id) || said.size() >= 64)
            return;
        said.insert(id);
    }
    qCWarning(lcAliases).noquote() << QStringLiteral("alias %1 in %2: unknown setting %3 is not read (known: %4)")
                                              .arg(alias.name, file, unknown.join(QLatin1String(", ")),
                                                   known.join(QLatin1String(", ")));
}
} // namespace

Result<AliasConfig> findAlias(const QString &name)
{
    using R = Result<AliasConfig>;
    const QString file = aliasesFilePath();
    QFile in(file);
    const bool exists = in.exists();
    if (exists) {
        if (!in.open(QIODevice::ReadOnly))
            return R::failure(QStringLiteral("Cannot read the aliases file %1: %2").arg(file, in.errorString()));
        const Result<QList<IniSection>> sections = parseIni(QString::fromUtf8(in.readAll()));
        // A file that exists but cannot be opened or parsed fails the lookup for the built-in
        // sample too, rather than passing over a section that may redefine it.
        if (!sections)
            return R::failure(QStringLiteral("The aliases file %1, %2").arg(file, sections.errorString()));
        const IniSection *found = nullptr;
        // Names must match exactly, including case. The loop does not stop at a match, so the last
        // of several would count.
        for (const IniSection &section : sections.value()) {
            if (section.name == name)
                found = &section;
        }
        if (found) {
            // The fallback stands in for a missing key only. A key with an empty value gives the
            // empty text, so an empty port is refused below.
            const auto value = [&](const char *key, const QString &fallback = {}) {
                return found->values.value(QString::fromLatin1(key), fallback);
            };
            AliasConfig a;
            a.name = name;
            a.driver = value("driver");
            a.databaseName = value("database");
            a.host = value("host");
            bool ok = true;
            a.port = value("port", QStringLiteral("-1")).toInt(&ok);
            if (!ok)
                return R::failure(QStringLiteral("Alias %1 in %2: port is not a number").arg(name, file));
            a.user = value("user");
            a.password = value("password");
            a.options = value("options");
            a.statementTimeoutMs = value("statement_timeout", QStringLiteral("0")).toInt();
            // Case does not matter, so "Yes" counts. Other text, or no entry, means no.
            const auto yes = [&](const char *key) {
                const QString v = value(key).toLower();
                return v == QLatin1String("true") || v == QLatin1String("yes") || v == QLatin1String("on")
                        || v == QLatin1String("1");
            };
            a.readOnly = yes("read_only");
            a.allowSuperuser = yes("allow_superuser");
            // PostgreSQL's casts (::int) and slices ([1:2]) are everyday text there, and no
            // statement from the network can bind a value: its markers are off unless asked for.
            const QString markersByDefault = a.driver == QLatin1String("QPSQL") ? QStringLiteral("off") : QStringLiteral("on");
            // With no entry, QPSQL gets "off" and thus false, while QSQLITE gets "on" and thus
            // true.
            a.parameterMarkers = value("parameters", markersByDefault).toLower() != QLatin1String("off");
            if (a.driver.isEmpty())
                return R::failure(QStringLiteral("Alias %1 in %2 names no driver").arg(name, file));
            warnUnknownKeys(*found, file);
            // Either bit is enough: mode 640 brings the warning, 600 does not. The alias is still
            // returned.
            if (!a.password.isEmpty() && (in.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther)))
                qCWarning(lcAliases).noquote()
                        << "the aliases file" << file << "holds a password and is readable by others; "
                           "chmod 600 it, or use the PostgreSQL password file (see docs/databases.md)";
            return a;
        }
    }
    if (name == QLatin1String(SampleAlias)) {
        AliasConfig a;
        a.name = name;
        a.driver = QStringLiteral("QSQLITE");
        a.databaseName = sampleDatabasePath();
        // Set only here, so a DBDEMOS section in the file yields an alias without this mark.
        a.isBuiltInSample = true;
        return a;
    }
    // The wording tells a name missing from the file from a file that is not there.
    return R::failure(exists ? QStringLiteral("Unknown database alias: %1 (not in %2)").arg(name, file)
                             : QStringLiteral("Unknown database alias: %1 (no aliases file %2)").arg(name, file));
}

} // namespace remotesql
