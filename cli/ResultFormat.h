// How `remotesql exec` prints a result set: an aligned table, CSV (RFC 4180) or JSON.
#pragma once

#include "DataPacket.h"

#include <QString>

#include <optional>

namespace remotesql::cli {

enum class Format { Table, Csv, Json };

std::optional<Format> parseFormat(const QString &name);
QString formatTable(const DataTable &table, Format format);

// A value as plain text, the same on every machine: ISO dates, shortest round-trip numbers.
QString plainText(const QVariant &value, DataType type);

} // namespace remotesql::cli
