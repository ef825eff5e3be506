/*
 * Turns command-line options, environment variables and an INI file into the settings a program
 * opens its channel with, stopping at the first value it cannot accept. A program registers the
 * options, lets the parser process its arguments, and only then asks for the settings, because
 * they are looked up in the parser by name. Network values are checked first, then the settings
 * file is read, then the keys are chosen and loaded. File and key failures travel as Result and
 * end up as nullopt with *error filled, so callers must pass a valid error pointer. The result
 * window takes a separate path that never touches the settings file.
 */
#include "ChannelOptions.h"

#include "Aliases.h"
#include "ClientDataSet.h"
#include "IniText.h"
#include "KeyFile.h"

#include <QFile>
#include <QLoggingCategory>

namespace remotesql {

// The threshold is Warning, so the notes about ignored sections and settings appear without
// logging rules being set.
Q_LOGGING_CATEGORY(lcSettings, "remotesql.settings", QtWarningMsg)

void addChannelOptions(QCommandLineParser &parser)
{
    // The option names are repeated as strings where the values are read, so a rename must be made
    // in both places. No default is registered with the parser: an option left out keeps what a
    // new ChannelSettings holds.
    parser.addOption({QStringLiteral("bind"),
                      QStringLiteral("Bind both endpoints to ADDRESS (default: all interfaces)."),
                      QStringLiteral("ADDRESS")});
    parser.addOption({QStringLiteral("port"),
                      QStringLiteral("UDP port of the channel (default: %1).").arg(DefaultPort),
                      QStringLiteral("N")});
    parser.addOption({QStringLiteral("timeout"),
                      QStringLiteral("Time-out in milliseconds (default: %1).")
                              .arg(DefaultReceiveTimeoutMs),
                      QStringLiteral("MS")});
    parser.addOption({QStringLiteral("allow"),
                      QStringLiteral("Networks the serving endpoint accepts besides loopback: "
                                     "CIDR[,CIDR...] or 'any' (default: this machine's "
                                     "subnets)."),
                      QStringLiteral("CIDR")});
    // Repeated uses are collected in the order given, and that order decides which key is the
    // current one and which the next.
    parser.addOption({QStringLiteral("key-file"),
                      QStringLiteral("The network's key (32 bytes, hex or base64; 'remotesql "
                                     "keygen' makes one): every datagram is sealed, and only "
                                     "holders of the key are answered. Given twice: the second "
                                     "key is accepted too (rotation). Default: "
                                     "$REMOTESQL_KEY_FILE."),
                      QStringLiteral("FILE")});
    parser.addOption({QStringLiteral("allow-plain"),
                      QStringLiteral("With a key: sources whose unkeyed statements still run "
                                     "(peers of the base protocol): CIDR[,CIDR...]."),
                      QStringLiteral("CIDR")});
}

QString channelSettingsFilePath()
{
    // A variable that is set but empty counts as not set.
    const QString set = qEnvironmentVariable("REMOTESQL_SETTINGS");
    if (!set.isEmpty())
        return set;
    return xdgFolder("XDG_CONFIG_HOME", ".config") + QStringLiteral("/remotesql/channel.ini");
}

Result<QHash<QString, QString>> readChannelSettingsFile(const QString &path)
{
    using R = Result<QHash<QString, QString>>;
    QFile in(path);
    // A missing file is a normal case and gives no values; only a file that exists and cannot be
    // used is a failure.
    if (!in.exists())
        return QHash<QString, QString>{};
    // A file of exactly 65536 bytes is still read, one of 65537 is refused. The read below is
    // capped too, so no more than that is taken even if the file grows after this check.
    if (in.size() > MaxSettingsFileBytes || !in.open(QIODevice::ReadOnly))
        return R::failure(QStringLiteral("cannot read the settings file %1").arg(path));
    const Result<QList<IniSection>> sections = parseIni(QString::fromUtf8(in.read(MaxSettingsFileBytes)));
    if (!sections)
        return R::failure(QStringLiteral("the settings file %1, %2").arg(path, sections.errorString()));
    // A misspelt key or section would leave the key unused without a word: each is named.
    static const QStringList known{QStringLiteral("key_file"), QStringLiteral("next_key_file"),
                                   QStringLiteral("allow_plain")};
    QHash<QString, QString> values;
    for (const IniSection &section : sections.value()) {
        // The comparison is case-sensitive. Other sections are reported and skipped, so they
        // cannot stop a program from starting.
        if (section.name != QLatin1String("channel")) {
            qCWarning(lcSettings).noquote() << QStringLiteral("the settings file %1: section [%2] is not read "
                                                              "(only [channel] is)").arg(path, section.name);
            continue;
        }
        for (const QString &key : unknownKeys(section, known))
            qCWarning(lcSettings).noquote() << QStringLiteral("the settings file %1: unknown setting '%2' in "
                                                              "[channel] is not read (known: %3)")
                                                       .arg(path, key, known.join(QLatin1String(", ")));
        // If the list holds several [channel] sections they are merged, and a later value replaces
        // an earlier one of the same name.
        for (auto it = section.values.begin(); it != section.values.end(); ++it)
            values.insert(it.key(), it.value());
    }
    return values;
}

Result<std::vector<SecretKey>> loadKeys(const QStringList &files)
{
    // Checked before a file is opened. An empty list passes and gives an empty vector, which means
    // a channel without a key.
    if (files.size() > 2)
        return Result<std::vector<SecretKey>>::failure(
                QStringLiteral("at most two keys: the current one and the next"));
    std::vector<SecretKey> keys;
    for (const QString &file : files) {
        // The order of the files is kept. A failure on the second file gives up the first key as
        // well, so callers get the whole set or none.
        Result<SecretKey> key = loadKeyFile(file);
        if (!key)
            return Result<std::vector<SecretKey>>::failure(key.errorString());
        keys.push_back(key.value());
    }
    return keys;
}

QCommandLineOption aliasOption(const QString &description)
{
    // Here the default is registered with the parser, so value("alias") yields the sample's name
    // when the option is absent.
    return QCommandLineOption(QStringLiteral("alias"),
                              QStringLiteral("%1 (default: %2).").arg(description, QLatin1String(SampleAlias)),
                              QStringLiteral("NAME"), QLatin1String(SampleAlias));
}

// The two constants come from separate headers; changing just one of them stops the build here.
static_assert(DefaultMaxResultBytes == DefaultResultWindowBytes, "a data set's window is the channel's");

QCommandLineOption resultWindowOption()
{
    return QCommandLineOption(QStringLiteral("max-result-mb"),
                              QStringLiteral("The most of one result held in memory, in MiB (estimated; default: %1, "
                                             "or $REMOTESQL_MAX_RESULT_MB). A result that would pass it stops with "
                                             "a text saying so; the rows before it stay.")
                                      .arg(DefaultMaxResultBytes / (1024 * 1024)),
                              QStringLiteral("MB"));
}

std::optional<qint64> resultWindow(const QCommandLineParser &parser, QString *error)
{
    // Remembers where the text came from, so that the error names the option or the variable the
    // user has to correct.
    QString source = QStringLiteral("--max-result-mb");
    QString text;
    if (parser.isSet(QStringLiteral("max-result-mb"))) {
        // The option wins outright: a bad value here is an error and does not fall back to the
        // environment.
        text = parser.value(QStringLiteral("max-result-mb"));
    } else if (!qEnvironmentVariableIsEmpty("REMOTESQL_MAX_RESULT_MB")) {
        source = QStringLiteral("REMOTESQL_MAX_RESULT_MB");
        text = qEnvironmentVariable("REMOTESQL_MAX_RESULT_MB");
    } else {
        return DefaultMaxResultBytes;
    }
    bool ok = false;
    const qint64 mb = text.toLongLong(&ok);
    // toLongLong accepts a leading plus sign, hence the extra test: "64" passes, while "+64", "0"
    // and "1.5" are refused. The user's text is filled in last, so a "%2" inside it is not taken
    // for a place marker.
    if (!ok || mb < 1 || mb > MaxResultWindowMb || text.startsWith(QLatin1Char('+'))) {
        *error = QStringLiteral("%1: not a number of MiB from 1 to %2: '%3'").arg(source).arg(MaxResultWindowMb).arg(text);
        return std::nullopt;
    }
    // 64 becomes 67108864 bytes. The upper limit of 1048576 MiB gives 2^40 bytes, so the product
    // cannot overflow qint64.
    return mb * 1024 * 1024;
}

std::optional<ChannelSettings> channelOptionValues(const QCommandLineParser &parser, QString *error)
{
    ChannelSettings s;
    if (parser.isSet(QStringLiteral("bind"))) {
        const QString text = parser.value(QStringLiteral("bind"));
        // setAddress also accepts IPv6, so "::1" gets past the first test and is refused by the
        // second. Host names fail the first.
        if (!s.bindAddress.setAddress(text)
            || s.bindAddress.protocol() != QAbstractSocket::IPv4Protocol) {
            *error = QStringLiteral("--bind: not an IPv4 address: '%1'").arg(text);
            return std::nullopt;
        }
    }
    if (parser.isSet(QStringLiteral("port"))) {
        bool ok = false;
        const uint port = parser.value(QStringLiteral("port")).toUInt(&ok);
        // The range is tested before the value is narrowed: 70000 fits a uint, but as a quint16 it
        // would silently become port 4464.
        if (!ok || port == 0 || port > 65535) {
            *error = QStringLiteral("--port: not a port number: '%1'")
                             .arg(parser.value(QStringLiteral("port")));
            return std::nullopt;
        }
        s.port = quint16(port);
    }
    if (parser.isSet(QStringLiteral("timeout"))) {
        bool ok = false;
        const int ms = parser.value(QStringLiteral("timeout")).toInt(&ok);
        // Zero is refused along with negative numbers, and toInt fails on values beyond the range
        // of int.
        if (!ok || ms <= 0) {
            *error = QStringLiteral("--timeout: not a positive number of milliseconds: '%1'")
                             .arg(parser.value(QStringLiteral("timeout")));
            return std::nullopt;
        }
        s.receiveTimeoutMs = ms;
    }
    if (parser.isSet(QStringLiteral("allow"))) {
        QString why;
        s.allow = PeerPolicy::parse(parser.value(QStringLiteral("allow")), &why);
        if (!s.allow) {
            *error = QStringLiteral("--allow: %1").arg(why);
            return std::nullopt;
        }
    }
    return s;
}

std::optional<ChannelSettings> channelSettings(const QCommandLineParser &parser, QString *error)
{
    std::optional<ChannelSettings> values = channelOptionValues(parser, error);
    if (!values)
        return std::nullopt;
    ChannelSettings &s = *values;
    // Read even when the options already give everything it could hold, so an unreadable or
    // malformed settings file stops the program in that case too.
    const Result<QHash<QString, QString>> file = readChannelSettingsFile(channelSettingsFilePath());
    if (!file) {
        *error = file.errorString();
        return std::nullopt;
    }
    // The option first, then the environment, then the settings file.
    s.keyFiles = parser.values(QStringLiteral("key-file"));
    // The sources replace one another and are not merged: with one --key-file, both the variable
    // and the file's next_key_file are ignored. The variable can name one file only.
    if (s.keyFiles.isEmpty() && !qEnvironmentVariableIsEmpty("REMOTESQL_KEY_FILE"))
        s.keyFiles.append(qEnvironmentVariable("REMOTESQL_KEY_FILE"));
    if (s.keyFiles.isEmpty()) {
        // The order matters, since the current key must come before the next one. Names absent
        // from the file give an empty string and are skipped.
        for (const char *name : {"key_file", "next_key_file"}) {
            const QString value = file->value(QLatin1String(name));
            if (!value.isEmpty())
                s.keyFiles.append(value);
        }
    }
    Result<std::vector<SecretKey>> keys = loadKeys(s.keyFiles);
    if (!keys) {
        *error = keys.errorString();
        return std::nullopt;
    }
    s.keys = std::move(keys).value();
    // The test is whether the option was given, not whether it has text, so an empty --allow-plain
    // switches off the file's allow_plain for one run.
    const QString allowPlain = parser.isSet(QStringLiteral("allow-plain"))
            ? parser.value(QStringLiteral("allow-plain"))
            : file->value(QStringLiteral("allow_plain"));
    if (!allowPlain.isEmpty()) {
        // This has to follow the loading of the keys. It applies to a value from the settings file
        // as well: allow_plain without a key is an error, not a setting that is ignored.
        if (s.keys.empty()) {
            *error = QStringLiteral("--allow-plain: only with a key (--key-file)");
            return std::nullopt;
        }
        QString why;
        s.allowPlain = PeerPolicy::parse(allowPlain, &why);
        if (!s.allowPlain) {
            *error = QStringLiteral("--allow-plain: %1").arg(why);
            return std::nullopt;
        }
    }
    return s;
}

} // namespace remotesql
