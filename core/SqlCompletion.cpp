/*
 * Completes the word at the end of the text before the cursor, from SQL keywords and supplied
 * names or, at a line's start, from backslash commands. completeWord walks back to the word's
 * beginning, gives up inside quotes and comments, then gathers, sorts and deduplicates matches and
 * works out how far they agree. It keeps no state between calls, since the scan for open quotes
 * runs from the start of the text each time.
 */
#include "SqlCompletion.h"

#include <algorithm>

namespace remotesql {

// The list is built on the first call and shared afterwards. Entries must be upper case, because
// completeWord lowers them but never raises them; their order is free, as matches are sorted
// later.
const QStringList &sqlKeywords()
{
    static const QStringList keywords = [] {
        QStringList k = QString::fromLatin1(
                "ABORT ADD ALL ALTER ANALYZE AND AS ASC ATTACH AUTOINCREMENT BEGIN BETWEEN BY CASCADE CASE "
                "CAST CHECK COLLATE COLUMN COMMIT CONFLICT CONSTRAINT COUNT CREATE CROSS CURRENT_DATE "
                "CURRENT_TIME CURRENT_TIMESTAMP DATABASE DEFAULT DELETE DESC DETACH DISTINCT DO DROP EACH ELSE "
                "END ESCAPE EXCEPT EXISTS EXPLAIN FALSE FOREIGN FROM FULL GLOB GROUP HAVING IF ILIKE IN INDEX "
                "INNER INSERT INTERSECT INTO IS JOIN KEY LEFT LIKE LIMIT NATURAL NOT NOTHING NULL NULLS OFFSET "
                "ON OR ORDER OUTER OVER PARTITION PRAGMA PRIMARY RECURSIVE REFERENCES RELEASE RENAME REPLACE "
                "RETURNING RIGHT ROLLBACK ROW SAVEPOINT SCHEMA SELECT SET TABLE TEMP TEMPORARY THEN TO "
                "TRANSACTION TRIGGER TRUE TRUNCATE UNION UNIQUE UPDATE USING VACUUM VALUES VIEW WHEN WHERE "
                "WINDOW WITH")
                .split(QLatin1Char(' '), Qt::SkipEmptyParts);
        return k;
    }();
    return keywords;
}

namespace {
bool isWordCharacter(QChar c)
{
    // The dot keeps a qualified name such as main.us one word, so it matches only names supplied
    // with their qualifier.
    return c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('$') || c == QLatin1Char('.');
}

// Whether the end of `text` lies inside a quoted literal or identifier, or a comment.
bool endsInsideQuoteOrComment(QStringView text)
{
    QChar quote;
    bool lineComment = false, blockComment = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        const QChar next = i + 1 < text.size() ? text[i + 1] : QChar();
        if (lineComment) {
            lineComment = c != QLatin1Char('\n');
        } else if (blockComment) {
            if (c == QLatin1Char('*') && next == QLatin1Char('/')) {
                blockComment = false;
                ++i;
            }
        } else if (!quote.isNull()) {
            if (c == quote)
                quote = QChar(); // a doubled quote closes and opens again
        } else if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            quote = c;
        } else if (c == QLatin1Char('-') && next == QLatin1Char('-')) {
            lineComment = true;
            ++i;
        } else if (c == QLatin1Char('/') && next == QLatin1Char('*')) {
            blockComment = true;
            ++i;
        }
    }
    return !quote.isNull() || lineComment || blockComment;
}
} // namespace

Completion completeWord(QStringView beforeCursor, const QStringList &names, const QStringList &commands)
{
    Completion c;
    qsizetype start = beforeCursor.size();
    while (start > 0 && isWordCharacter(beforeCursor[start - 1]))
        --start;
    const qsizetype lineStart = beforeCursor.lastIndexOf(QLatin1Char('\n')) + 1;
    const bool command = start > lineStart && beforeCursor[start - 1] == QLatin1Char('\\')
            && beforeCursor.mid(lineStart, start - 1 - lineStart).trimmed().isEmpty();
    // The backslash joins the word, so entries in `commands` must carry it, and a lone backslash
    // is a non-empty word.
    if (command)
        --start;
    c.wordStart = start;
    const QStringView word = beforeCursor.mid(start);
    c.common = word.toString();
    if (word.isEmpty() || (!command && endsInsideQuoteOrComment(beforeCursor.left(start))))
        return c;

    if (command) {
        for (const QString &name : commands) {
            if (name.startsWith(word))
                c.candidates.append(name);
        }
    } else {
        // The second test demands a cased letter: SEL gives SELECT, while Sel or a bare underscore
        // counts as lower case.
        const bool upper = word.toString().toUpper() == word && word.toString().toLower() != word;
        for (const QString &keyword : sqlKeywords()) {
            if (keyword.startsWith(word, Qt::CaseInsensitive))
                c.candidates.append(upper ? keyword : keyword.toLower());
        }
        for (const QString &name : names) {
            if (name.startsWith(word, Qt::CaseInsensitive))
                c.candidates.append(name);
        }
    }
    std::sort(c.candidates.begin(), c.candidates.end());
    // unique drops only adjacent equals, hence the sort first; spellings that differ in case both
    // stay.
    c.candidates.erase(std::unique(c.candidates.begin(), c.candidates.end()), c.candidates.end());
    if (c.candidates.isEmpty())
        return c;
    // The shared beginning past the word typed, compared without regard to case, written as the
    // first candidate writes it; what was typed stays as it is.
    qsizetype shared = c.candidates.first().size();
    // Each candidate can only shorten `shared`: for CUR, CURRENT_DATE against CURRENT_TIME cuts 12
    // to 8, giving CURRENT_.
    for (const QString &candidate : std::as_const(c.candidates)) {
        qsizetype n = 0;
        while (n < shared && n < candidate.size()
               && c.candidates.first()[n].toCaseFolded() == candidate[n].toCaseFolded())
            ++n;
        shared = n;
    }
    // The floor of 0 matters because mid() takes a negative length as everything to the end.
    c.common = word.toString() + c.candidates.first().mid(word.size(), std::max<qsizetype>(0, shared - word.size()));
    return c;
}

} // namespace remotesql
