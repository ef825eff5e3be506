// How `remotesql exec` prints a result set.
//
//   table  aligned columns for people, as psql does: widths by display width, numbers on the
//          right, NULL shown as --null's text (default "(null)", unlike any string only when
//          set so), control characters escaped, a line break inside a value shown as "\n"
//          so rows stay one line each, and a row count at the end
//   csv    RFC 4180 with CR LF: NULL is an empty field, the empty string is "" (as sqlite3)
//   tsv    tab-separated: tabs, line breaks and backslashes escaped as \t \n \r \\; NULL is \N
//   json   {"columns": [{"name": ..., "type": ...}], "rows": [[...], ...]}: column order and
//          repeated names kept; bytes as base64 in a column typed "bytes"; NaN and infinities
//          as the strings "NaN", "Infinity", "-Infinity" in a "float" column; NULL as null
#pragma once

#include "DataPacket.h"

#include <QString>

#include <optional>

namespace remotesql::cli {

enum class Format { Table, Csv, Tsv, Json };

struct FormatOptions {
    Format format = Format::Table;
    bool header = true;                  // --no-header / -t: rows only (table, csv, tsv)
    QString null = QStringLiteral("(null)"); // table: how NULL shows
};

std::optional<Format> parseFormat(const QString &name);
QString formatTable(const DataTable &table, const FormatOptions &options);

// A value as plain text, the same on every machine: ISO dates, shortest round-trip numbers.
QString plainText(const QVariant &value, DataType type);
// Columns a string takes on a terminal (East Asian wide characters and emoji two, combining
// marks none).
int displayWidth(QStringView text);

} // namespace remotesql::cli
