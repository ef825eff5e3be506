// How `remotesql exec` prints a result set.
//
//   table  aligned columns for people, as psql does: widths by display width, numbers on the
//          right, NULL shown as --null's text (default "(null)", unlike any string only when
//          set so), and a row count at the end. Nothing from the far end reaches the terminal
//          as a control character, and every row stays one line: a line break inside a value
//          shows as "↵", a carriage return as "␍", a tab as "→" (so a literal backslash-n stays
//          "\n" and cannot be taken for one), any other control character as "\xNN".
//          Expanded: a record at a time, one "column | value" line per column, for rows
//          wider than the terminal.
//   csv    RFC 4180 with CR LF: NULL is an empty field (or --null's text), the empty string is
//          "" (as sqlite3)
//   tsv    tab-separated: tabs, line breaks and backslashes escaped as \t \n \r \\; NULL is \N
//          (or --null's text)
//   json   {"columns": [{"name": ..., "type": ...}], "rows": [[...], ...]}: column order and
//          repeated names kept; bytes as base64 in a column typed "bytes"; NaN and infinities
//          as the strings "NaN", "Infinity", "-Infinity" in a "float" column; NULL as null
//   ndjson one JSON array per row and line, values as in json (for streaming readers: jq -c)
#pragma once

#include "DataPacket.h"

#include <QString>

#include <optional>

namespace remotesql::cli {

enum class Format { Table, Csv, Tsv, Json, Ndjson };

struct FormatOptions {
    Format format = Format::Table;
    bool header = true;   // --no-header / -t: rows only (table, csv, tsv)
    bool expanded = false; // table: a record at a time
    // How NULL shows in the text formats; unset: "(null)" in a table, an empty field in csv,
    // \N in tsv.
    std::optional<QString> null;
};

std::optional<Format> parseFormat(const QString &name);
QString formatTable(const DataTable &table, const FormatOptions &options);
// A non-query's answer in the JSON formats: {"rows_affected": N}.
QString formatRowsAffected(qint64 rows);
// The widest line of a text, in terminal columns.
int widestLine(const QString &text);

// A value as plain text, the same on every machine: ISO dates, shortest round-trip numbers.
QString plainText(const QVariant &value, DataType type);
// Columns a string takes on a terminal (East Asian wide characters and emoji two, combining
// marks none).
int displayWidth(QStringView text);

} // namespace remotesql::cli
