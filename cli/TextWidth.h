// How much room text takes on a terminal, and text made to fit a given room: what keeps a
// table's columns and an error's caret lined up whatever the characters (East Asian wide
// characters and emoji take two columns, combining marks none).
#pragma once

#include <QString>
#include <QStringView>

namespace remotesql::cli {

// The code point that starts at `at` (a lone surrogate stands for itself), and where the next
// one starts.
struct CodePoint {
    char32_t value;
    qsizetype next;
};
CodePoint codePointAt(QStringView text, qsizetype at);

// Columns one code point takes on a terminal: 0, 1 or 2 (a control character counts one: the
// callers show none of them as it is).
int codePointWidth(char32_t c);
// Columns a string takes on a terminal.
int displayWidth(QStringView text);
// The widest line of a text, in terminal columns.
int widestLine(const QString &text);

// The text if it takes at most `width` columns; else its longest beginning that leaves room
// for a closing "…", then the "…": never wider than `width` (a wide character that would
// straddle the edge is left out, so the result may be a column narrower). A width below one
// gives an empty text.
QString fitToWidth(const QString &text, int width);

} // namespace remotesql::cli
