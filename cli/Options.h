// Command-line options shared by the programs: the channel settings and the database alias.
#pragma once

#include "ChannelSettings.h"

#include <QCommandLineParser>
#include <QString>

#include <optional>

namespace remotesql::cli {

// Adds --bind, --port, --timeout and --allow to the parser.
void addChannelOptions(QCommandLineParser &parser);
// Reads them back; nullopt with *error set on a bad value.
std::optional<ChannelSettings> channelSettings(const QCommandLineParser &parser, QString *error);

} // namespace remotesql::cli
