// Rules for statement text: how received bytes become the lines of a query, how those lines are
// joined into the text that runs, which statements are queries, and parameter markers.
#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <optional>

namespace remotesql {

// Splits text into lines the way a string list loads it: the text ends at its first NUL; a
// carriage return, a line feed, or a carriage return followed by a line feed ends a line (a line
// feed followed by a carriage return makes two breaks). A final line break adds no empty line.
QStringList loadLines(QByteArrayView utf8);
// Every line, the last included, followed by carriage return and line feed; no lines, empty.
QString joinLines(const QStringList &lines);

// A query is a statement whose text, with ASCII letters upper-cased and characters 0 to 32
// trimmed from both ends, begins with SELECT. Everything else runs without a result set.
bool isQuery(const QString &sqlText);

struct PreparedSql {
    QString text;           // doubled colons outside literals and comments made single
    QStringList parameters; // names of the markers found, in order
    int statements = 0;     // statements in the text: pieces between semicolons that hold more
                            // than blanks and comments
};

// Reads a statement's text as the database will: quoted literals ('...', "...", PostgreSQL's
// escape strings E'...' where a backslash takes the next character, and $tag$...$tag$) and
// comments (-- to the end of the line, /* ... */) are passed over. Outside them, with `markers`,
// a colon followed by a name (letters, digits, underscore) is a parameter marker and a doubled
// colon stands for one colon; without, the text is left as it is. A ';' ends a statement, except
// inside a body of statements: an SQLite trigger's BEGIN ... END (CREATE [TEMP] TRIGGER) and
// PostgreSQL's BEGIN ATOMIC ... END, with CASE ... END nested in them.
PreparedSql prepareSql(const QString &sqlText, bool markers = true);

// One statement of a script, as a requester sends it on its own.
struct ScriptStatement {
    QString text; // from its first character that is neither blank nor comment, to before its ';'
    int line = 0; // 1-based line of that first character in the script
    bool terminated = false; // ended by a ';' (else the script ended first)
};

// Cuts a script into the statements prepareSql counts, with the same rules for literals,
// comments and bodies of statements: a ';' that ends a statement there ends one here, and pieces
// holding only blanks and comments are dropped, so each statement holds exactly one of
// prepareSql's (a trigger goes whole, its body's ';' included). Line breaks are counted as
// loadLines does (CR, LF or CR LF).
QList<ScriptStatement> splitStatements(QStringView script);

// A table's name as a person types it after \d: NAME or SCHEMA.NAME, each part bare or in
// double quotes (where "" stands for one quote). The parts as the database names them, the
// schema first when given; nullopt for anything else (an empty part, an open quote, three
// parts, a blank inside a bare part).
std::optional<QStringList> splitQualifiedName(QStringView text);

} // namespace remotesql
