// Where in a statement the database found its error, shown as psql shows it under the error's
// text: the statement's line that holds the place, and a caret under the character there.
//
//   LINE 2: where nmae = 'x'
//                 ^
//
// The place is a byte offset into the statement as UTF-8, which is what SQLite reports
// (sqlite3_error_offset) and what the statement travels as. The line is shown as a terminal
// shows it: tabs stop every TabStop columns, wide characters take two columns, control
// characters show as \xNN; a line wider than ShownColumns is cut around the place, a "..."
// where it was cut, keeping RightContext columns after the caret when the line goes on.
#pragma once

#include <QString>
#include <QStringView>

#include <optional>

namespace remotesql::cli {

struct StatementPosition {
    static constexpr int ShownColumns = 60;
    static constexpr int RightContext = 10;
    static constexpr int TabStop = 8;
};

// The two lines (each ending in a line feed) that point at `utf8Offset` in `statement`; empty
// when the offset lies outside the statement (an offset at its very end points after its last
// character).
QString positionLines(QStringView statement, qint64 utf8Offset);

// Where SQLite's own text for a failed statement says it failed, found in the statement itself
// (what the channel carries back is that text alone): the token it quotes (`near "X": syntax
// error`, `unrecognized token: "X"`) or the name it could not find (`no such column: X`, `no
// such table: X`, `no such function: X`), when that stands in the statement exactly once as a
// whole token outside literals and comments. A byte offset into the statement as UTF-8, as
// positionLines takes it; nullopt when the text names no place, or the place could be more than
// one (a caret that may point at the wrong place is worse than none).
std::optional<qint64> errorOffsetFromText(QStringView statement, QStringView errorText);

} // namespace remotesql::cli
