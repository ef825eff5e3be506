// Command-line options for the channel settings, shared by the programs.
#pragma once

#include "ChannelSettings.h"

#include <QCommandLineParser>
#include <QString>

#include <optional>

namespace remotesql {

// Adds --bind, --port, --timeout and --allow to the parser.
void addChannelOptions(QCommandLineParser &parser);
// --alias NAME, the database a program answers against (default: the built-in sample).
QCommandLineOption aliasOption(const QString &description);

// Reads them back; nullopt with *error set on a bad value.
std::optional<ChannelSettings> channelSettings(const QCommandLineParser &parser, QString *error);

} // namespace remotesql
