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
//
// A result too large for one packet comes in pages; PagedResultWriter writes each page as it
// comes, so that nothing accumulates across pages (see there).
#pragma once

#include "DataPacket.h"
#include "Result.h"
#include "TextWidth.h"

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

// A value as plain text, the same on every machine: ISO dates, shortest round-trip numbers.
QString plainText(const QVariant &value, DataType type);

// A result that comes in pages, written page by page: page() gives the text for one page as it
// arrives, finish() the text that ends a complete result. Each page is formatted by its own
// columns' types (a page settles them from its own rows, so a column may be text in one page
// and integer in the next).
//
//   csv, tsv, ndjson  the rows of every page as formatTable() writes them, the header line once:
//                     the same bytes as one packet holding all the rows would give
//   json              the document opened with the first page's columns (their names and
//                     types), the rows as they come, closed by finish(); the same bytes as one
//                     packet would give when no page types a column otherwise
//   table             held back up to TableBufferRows rows (fewer when they are wide: at most
//                     TableBufferCells values): a result within it is printed at its end as one
//                     aligned table. Past it, the rows held are printed with the column widths
//                     they need (at least one column each) and every later row as it comes, in
//                     the same widths: a value wider than its column is cut to it and ends with
//                     "…", so that every line stays aligned with the header.
//
// maxRows (--max-rows) keeps only the first rows: full() says when no more are wanted (the call
// can be cancelled), and cut() whether rows were left out.
class PagedResultWriter
{
public:
    static constexpr qsizetype TableBufferRows = 10000;
    static constexpr qsizetype TableBufferCells = 4 * packet::MaxCells;

    // `terminalColumns`: for a table in automatic expanded mode, the width beyond which it is
    // printed a record at a time.
    explicit PagedResultWriter(FormatOptions options, std::optional<qint64> maxRows = {},
                               std::optional<int> terminalColumns = {});

    // The text for the next page (empty while a table is held back). Fails when the page's
    // columns (count and names) are not the first page's.
    Result<QString> page(const DataTable &page);
    // The text that ends a complete result (or one stopped by maxRows): json's close, a
    // table's rows held and its row count. Not for a result that failed midway: its end stays
    // open (a json reader sees the document is cut short).
    QString finish();

    // maxRows rows have been written: the rest is not wanted.
    bool full() const { return m_maxRows && m_rows >= *m_maxRows; }
    // Rows of a page were left out for maxRows.
    bool cut() const { return m_cut; }
    qint64 rows() const { return m_rows; }
    // A table still held back: nothing has been written yet.
    bool holding() const { return m_options.format == Format::Table && !m_streaming; }

private:
    QString tableText(bool last);
    QString tableRows(const DataTable &page);

    FormatOptions m_options;
    std::optional<qint64> m_maxRows;
    std::optional<int> m_terminalColumns;
    QList<DataColumn> m_columns; // the first page's
    bool m_started = false;
    bool m_cut = false;
    qint64 m_rows = 0;
    // table: the pages held back, then the widths the rows are printed with
    QList<DataTable> m_held;
    qsizetype m_heldCells = 0;
    bool m_streaming = false;
    bool m_expanded = false;
    QStringList m_names;
    QList<int> m_widths;
    int m_nameWidth = 0;
    qint64 m_shown = 0; // rows printed as table lines or records
};

} // namespace remotesql::cli
