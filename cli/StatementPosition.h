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

} // namespace remotesql::cli
