// Completion of the word before the cursor at the shell's prompt: SQL keywords, the names the
// far end's catalogue gave (tables, views, columns), and the shell's backslash commands at the
// start of a line. Pure text: the shell asks the catalogue and edits the line.
#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

namespace remotesql {

struct Completion {
    qsizetype wordStart = 0; // where the word being completed starts in the text before the cursor
    QStringList candidates;  // whole words that begin with the word typed, sorted, each once
    QString common;          // the longest beginning every candidate shares (the word typed, at least)
};

// The keywords offered, upper case.
const QStringList &sqlKeywords();

// The candidates for the word that ends at the end of `beforeCursor`: a word of letters,
// digits, '_', '$' and '.'; or, alone on its line, a backslash command from `commands`. Keywords
// come in the case of what was typed (lower unless it is all upper case); names and commands as
// they are, matched without regard to case. Nothing inside a quoted literal or identifier or a
// comment, and nothing for an empty word.
Completion completeWord(QStringView beforeCursor, const QStringList &names, const QStringList &commands);

} // namespace remotesql
