// Command-line options for the channel settings, shared by the programs.
#pragma once

#include "ChannelSettings.h"

#include <QCommandLineParser>
#include <QString>

#include <optional>

namespace remotesql {

// Adds --bind, --port, --timeout and --allow to the parser.
void addChannelOptions(QCommandLineParser &parser);
// Reads them back; nullopt with *error set on a bad value.
std::optional<ChannelSettings> channelSettings(const QCommandLineParser &parser, QString *error);

} // namespace remotesql
