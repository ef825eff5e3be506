// Command-line options for the channel settings, shared by the programs.
#pragma once

#include "ChannelSettings.h"

#include <QCommandLineParser>
#include <QHash>
#include <QString>

#include <optional>

namespace remotesql {

// Adds --bind, --port, --timeout, --allow, --key-file and --allow-plain to the parser.
void addChannelOptions(QCommandLineParser &parser);
// --alias NAME, the database a program answers against (default: the built-in sample).
QCommandLineOption aliasOption(const QString &description);

// --max-result-mb MB, the requester's window (ChannelSettings::maxResultBytes), for the
// programs that hold results; REMOTESQL_MAX_RESULT_MB when the option is not given.
inline constexpr qint64 MaxResultWindowMb = 1024 * 1024; // a terabyte: beyond it, a typo
QCommandLineOption resultWindowOption();
// The window the option or the environment sets, in bytes (the default when neither does);
// nullopt with *error set on a value that is not a whole number of MiB from 1 to
// MaxResultWindowMb.
std::optional<qint64> resultWindow(const QCommandLineParser &parser, QString *error);

// The channel's settings file: $REMOTESQL_SETTINGS, else $XDG_CONFIG_HOME/remotesql/channel.ini.
// Its [channel] section may hold key_file=FILE, next_key_file=FILE (a rotation) and
// allow_plain=CIDR,...; an option or REMOTESQL_KEY_FILE takes precedence over them.
//
//   [channel]
//   key_file=/etc/remotesql/network.key
QString channelSettingsFilePath();
inline constexpr qint64 MaxSettingsFileBytes = 65536;
// The [channel] values of the file; empty when there is no file.
Result<QHash<QString, QString>> readChannelSettingsFile(const QString &path);

// The keys in `files` (at most two: current, next), or the first file's failure.
Result<std::vector<SecretKey>> loadKeys(const QStringList &files);

// Reads them back; nullopt with *error set on a bad value. Without --key-file, the key file
// named by REMOTESQL_KEY_FILE is used, if any; key files are read here, so a key file open to
// others stops the program before it starts.
std::optional<ChannelSettings> channelSettings(const QCommandLineParser &parser, QString *error);
// --bind, --port, --timeout and --allow alone, checked the same way; no file is read.
std::optional<ChannelSettings> channelOptionValues(const QCommandLineParser &parser, QString *error);

} // namespace remotesql
