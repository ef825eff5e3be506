// Where in a statement a database found its error, carried after the error's text in a message
// text (kind 2), for a requester that shows it (a caret under the statement, as psql does).
//
// The payload is then the text, a NUL byte, "position=" and the place in decimal: the count of
// the statement's UTF-8 bytes, as the statement travelled, before the first byte of the
// character the database points at (what SQLite's sqlite3_error_offset() gives). Every reader
// of a message text takes the text up to its first NUL (loadLines), so a reader that knows
// nothing of the position never sees it; and a database's own texts hold no NUL (SQLite's and
// PostgreSQL's are C strings), which withErrorPosition() makes sure of for any text.
#pragma once

#include "RemoteSQLHeader.h"

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

namespace remotesql {

// A position lies within a statement, which is never longer than a transfer.
inline constexpr qint64 MaxErrorPosition = SharedSectionSize;

// The payload of a message text that says where: `utf8Text` (each NUL in it made U+FFFD), then
// the position. The text alone when the position is outside 0..MaxErrorPosition, or when the
// two would not fit in one transfer (a text cut to the largest transfer has no room for it).
QByteArray withErrorPosition(QByteArray utf8Text, qint64 position);
// The position a message text's payload carries after its first NUL, if it is one: exactly
// "position=" and at most six digits, within MaxErrorPosition.
std::optional<qint64> errorPositionIn(QByteArrayView payload);

} // namespace remotesql
