/*
 * Builds the fallback settings for exec from an ini file and then from environment variables.
 * execDefaults() finds the file through execConfigPath(), turns its port, timeout and format into
 * option text, and appends the environment's options after them, so that a later repeat overrides
 * an earlier one. The file's port and timeout and the environment's options go through
 * validChannelOptions() as separate groups, so an error can be reworded to name the source the
 * user has to edit. The first bad value ends the work with nullopt and *error set.
 */
#include "ExecDefaults.h"

#include "Aliases.h"
#include "ChannelOptions.h"
#include "IniText.h"

#include <QFile>
#include <QLoggingCategory>

namespace remotesql::cli {

namespace {
Q_LOGGING_CATEGORY(lcConfig, "remotesql.config", QtWarningMsg)

// Whether the options parse as the channel's with valid values; *error says which was wrong.
bool validChannelOptions(const QStringList &options, QString *error)
{
    QCommandLineParser check;
    addChannelOptions(check);
    // parse() takes the first entry for the program's name and skips it, so without this filler
    // the first option would go unchecked.
    if (!check.parse(QStringList{QStringLiteral("remotesql")} + options)) {
        *error = check.errorText();
        return false;
    }
    // parse() matches names and sees that a value is present; whether the value is usable is
    // decided here.
    return channelOptionValues(check, error).has_value();
}
} // namespace

QString execConfigPath()
{
    const QString set = qEnvironmentVariable("REMOTESQL_CONFIG");
    // Set but empty counts as not set.
    if (!set.isEmpty())
        return set;
    return xdgFolder("XDG_CONFIG_HOME", ".config") + QStringLiteral("/remotesql/remotesql.conf");
}

QString hostFromUrl(const QString &text)
{
    static const QString scheme = QStringLiteral("remotesql://");
    if (!text.startsWith(scheme, Qt::CaseInsensitive))
        return text;
    QString host = text.mid(scheme.size());
    while (host.endsWith(QLatin1Char('/')))
        host.chop(1);
    return host;
}

std::optional<ExecDefaults> execDefaults(QString *error)
{
    ExecDefaults defaults;

    // The file first: what the environment and the command line say comes after it and wins.
    const QString path = execConfigPath();
    QFile file(path);
    // A missing file is no error: the environment alone then supplies the defaults.
    if (file.exists()) {
        // Refused before reading, because the capped read() below would otherwise cut a longer
        // file short without a word. Exactly 65536 bytes still passes.
        if (file.size() > MaxExecConfigBytes) {
            *error = QStringLiteral("%1 is larger than %2 bytes: no settings file").arg(path).arg(MaxExecConfigBytes);
            return std::nullopt;
        }
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
            return std::nullopt;
        }
        const Result<QList<IniSection>> sections = parseIni(QString::fromUtf8(file.read(MaxExecConfigBytes)));
        if (!sections) {
            *error = QStringLiteral("%1, %2").arg(path, sections.errorString());
            return std::nullopt;
        }
        static const QStringList known{QStringLiteral("host"), QStringLiteral("port"), QStringLiteral("timeout"),
                                       QStringLiteral("format"), QStringLiteral("key_file")};
        QStringList fromFile;
        for (const IniSection &section : sections.value()) {
            if (section.name != QLatin1String("exec")) {
                qCWarning(lcConfig).noquote() << QStringLiteral("%1: section [%2] is not read (only [exec] is)")
                                                         .arg(path, section.name);
                continue;
            }
            for (const QString &key : unknownKeys(section, known))
                qCWarning(lcConfig).noquote() << QStringLiteral("%1: unknown setting '%2' in [exec] is not read "
                                                                "(known: %3)").arg(path, key, known.join(QLatin1String(", ")));
            // A missing key and an empty value look the same here, so "port =" leaves the port
            // unset.
            const auto value = [&](const char *key) { return section.values.value(QLatin1String(key)); };
            if (!value("host").isEmpty())
                defaults.host = value("host");
            if (!value("key_file").isEmpty())
                defaults.keyFile = value("key_file");
            // Held in fromFile until all sections are read, then checked together: port = 2267
            // becomes "--port" "2267".
            for (const char *key : {"port", "timeout"}) {
                if (!value(key).isEmpty())
                    fromFile << QStringLiteral("--") + QLatin1String(key) << value(key);
            }
            if (const QString format = value("format"); !format.isEmpty()) {
                static const QStringList formats{QStringLiteral("table"), QStringLiteral("csv"), QStringLiteral("tsv"),
                                                 QStringLiteral("json"), QStringLiteral("ndjson")};
                // The format does not pass through validChannelOptions(), so it is checked here;
                // the match is case-sensitive and "CSV" is refused.
                if (!formats.contains(format)) {
                    *error = QStringLiteral("%1: format: table, csv, tsv, json or ndjson, not '%2'").arg(path, format);
                    return std::nullopt;
                }
                defaults.options << QStringLiteral("--format") << format;
            }
        }
        if (!validChannelOptions(fromFile, error)) {
            error->prepend(path + QStringLiteral(": "));
            // The file's keys have no dashes, so "--port:" in the message becomes "port:".
            error->replace(QStringLiteral("--port:"), QStringLiteral("port:"));
            error->replace(QStringLiteral("--timeout:"), QStringLiteral("timeout:"));
            return std::nullopt;
        }
        defaults.options += fromFile;
    }

    QStringList fromEnvironment;
    static const std::pair<const char *, const char *> variables[] = {
            {"REMOTESQL_BIND", "--bind"}, {"REMOTESQL_PORT", "--port"}, {"REMOTESQL_TIMEOUT", "--timeout"}};
    for (const auto &[variable, option] : variables) {
        // An empty variable is skipped, which lets the file's value stand.
        if (!qEnvironmentVariableIsEmpty(variable))
            fromEnvironment << QString::fromLatin1(option) << qEnvironmentVariable(variable);
    }
    if (!validChannelOptions(fromEnvironment, error)) {
        for (const auto &[variable, option] : variables)
            error->replace(QString::fromLatin1(option) + QLatin1Char(':'), QString::fromLatin1(variable) + QLatin1Char(':'));
        return std::nullopt;
    }
    // With port = 2267 in the file and REMOTESQL_PORT=3000, the list holds --port 2267 --port
    // 3000, and the parser's value() returns the last.
    defaults.options += fromEnvironment;
    if (const QString host = qEnvironmentVariable("REMOTESQL_HOST"); !host.isEmpty())
        defaults.host = host;
    return defaults;
}

} // namespace remotesql::cli
