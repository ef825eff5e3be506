#include "SqlText.h"

namespace remotesql {

QStringList loadLines(QByteArrayView utf8)
{
    const qsizetype nul = utf8.indexOf('\0');
    if (nul >= 0)
        utf8 = utf8.first(nul);
    const QString text = QString::fromUtf8(utf8);
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c != u'\r' && c != u'\n')
            continue;
        lines.append(text.mid(start, i - start));
        if (c == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n')
            ++i;
        start = i + 1;
    }
    if (start < text.size())
        lines.append(text.mid(start));
    return lines;
}

QString joinLines(const QStringList &lines)
{
    QString text;
    for (const QString &line : lines) {
        text += line;
        text += QLatin1String("\r\n");
    }
    return text;
}

bool isQuery(const QString &sqlText)
{
    qsizetype begin = 0;
    qsizetype end = sqlText.size();
    while (begin < end && sqlText.at(begin).unicode() <= 32)
        ++begin;
    while (end > begin && sqlText.at(end - 1).unicode() <= 32)
        --end;
    static const QLatin1String select("SELECT");
    if (end - begin < select.size())
        return false;
    for (qsizetype i = 0; i < select.size(); ++i) {
        char16_t c = sqlText.at(begin + i).unicode();
        if (c >= u'a' && c <= u'z')
            c = char16_t(c - u'a' + u'A');
        if (c != char16_t(select.at(i).unicode()))
            return false;
    }
    return true;
}

static bool isNameChar(QChar c)
{
    return c.isLetterOrNumber() || c == u'_';
}

namespace {
// The dollar-quote tag starting at `at` ("$$" or "$name$"), or an empty view.
QStringView dollarTag(QStringView text, qsizetype at)
{
    qsizetype j = at + 1;
    while (j < text.size() && (text.at(j).isLetter() || text.at(j) == u'_'
                               || (j > at + 1 && text.at(j).isDigit())))
        ++j;
    if (j < text.size() && text.at(j) == u'$')
        return text.sliced(at, j - at + 1);
    return {};
}

// What a piece of statement text is, as the database reads it.
enum class Span { Literal, Comment, Word, Semicolon, Blank, Other };

// The span that starts at `i`: its kind and its last character. Literals ('...', "...",
// PostgreSQL's E'...' with backslash escapes and $tag$...$tag$) and comments (-- to the end of
// the line, /* ... */) run to the end of the text when unterminated; a line comment's line break
// is not its own.
std::pair<Span, qsizetype> spanAt(QStringView text, qsizetype i)
{
    const QChar c = text.at(i);
    const QChar next = i + 1 < text.size() ? text.at(i + 1) : QChar();
    const qsizetype final = text.size() - 1;
    if ((c == u'E' || c == u'e') && next == u'\'' && (i == 0 || !isNameChar(text.at(i - 1)))) {
        // An escape string: a backslash takes the next character with it, a quote included.
        for (qsizetype j = i + 2; j < text.size(); ++j) {
            if (text.at(j) == u'\\')
                ++j;
            else if (text.at(j) == u'\'')
                return {Span::Literal, j};
        }
        return {Span::Literal, final};
    }
    if (c == u'\'' || c == u'"') {
        const qsizetype e = text.indexOf(c, i + 1);
        return {Span::Literal, e >= 0 ? e : final};
    }
    if (c == u'-' && next == u'-') {
        const qsizetype e = text.indexOf(u'\n', i + 2);
        return {Span::Comment, e >= 0 ? e - 1 : final};
    }
    if (c == u'/' && next == u'*') {
        const qsizetype e = text.indexOf(QStringLiteral("*/"), i + 2);
        return {Span::Comment, e >= 0 ? e + 1 : final};
    }
    if (c == u'$') {
        if (const QStringView tag = dollarTag(text, i); !tag.isEmpty()) {
            const qsizetype e = text.indexOf(tag, i + tag.size());
            return {Span::Literal, e >= 0 ? e + tag.size() - 1 : final};
        }
    }
    if (c == u';')
        return {Span::Semicolon, i};
    if (c.unicode() <= 32)
        return {Span::Blank, i};
    if (isNameChar(c)) {
        qsizetype j = i;
        while (j + 1 < text.size() && isNameChar(text.at(j + 1)))
            ++j;
        return {Span::Word, j};
    }
    return {Span::Other, i};
}

// Whether a ';' ends the statement it is in. It does, except inside a body that holds
// statements of its own: an SQLite trigger's BEGIN ... END and PostgreSQL's BEGIN ATOMIC ... END
// (CASE ... END nests within them).
class StatementEnds
{
public:
    void word(QStringView w)
    {
        const auto is = [&](const char *k) { return w.compare(QLatin1String(k), Qt::CaseInsensitive) == 0; };
        // The leading words say whether this is a trigger: CREATE [OR REPLACE] [TEMP|TEMPORARY]
        // TRIGGER.
        if (m_leading >= 0) {
            if (m_leading == 0 ? is("CREATE") : (is("OR") || is("REPLACE") || is("TEMP") || is("TEMPORARY")))
                ++m_leading;
            else if (m_leading > 0 && is("TRIGGER")) {
                m_trigger = true;
                m_leading = -1;
            } else {
                m_leading = -1;
            }
        }
        if (m_afterBegin && is("ATOMIC"))
            ++m_depth;
        m_afterBegin = false;
        if (is("BEGIN")) {
            if (m_trigger || m_depth > 0)
                ++m_depth;
            else
                m_afterBegin = true;
        } else if (m_depth > 0 && is("CASE")) {
            ++m_depth;
        } else if (m_depth > 0 && is("END")) {
            --m_depth;
        }
    }
    void other() { m_afterBegin = false; if (m_leading >= 0) m_leading = -1; }
    // A ';': whether it ends the statement (and the tracking starts again for the next).
    bool semicolon()
    {
        m_afterBegin = false;
        if (m_depth > 0)
            return false;
        *this = StatementEnds();
        return true;
    }

private:
    int m_leading = 0; // leading words matched so far; -1: not a trigger's
    bool m_trigger = false;
    bool m_afterBegin = false; // the last word was a BEGIN that opened nothing (yet)
    int m_depth = 0;
};
} // namespace

PreparedSql prepareSql(const QString &sqlText, bool markers)
{
    PreparedSql out;
    out.text.reserve(sqlText.size());
    const QStringView text(sqlText);
    bool pieceHasContent = false;
    StatementEnds ends;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const auto [span, last] = spanAt(text, i);
        const QChar c = text.at(i);
        const QChar next = i + 1 < text.size() ? text.at(i + 1) : QChar();
        switch (span) {
        case Span::Literal:
            pieceHasContent = true;
            ends.other();
            break;
        case Span::Comment:
        case Span::Blank:
            break;
        case Span::Word:
            pieceHasContent = true;
            ends.word(text.sliced(i, last - i + 1));
            break;
        case Span::Semicolon:
            if (ends.semicolon()) {
                out.statements += pieceHasContent ? 1 : 0;
                pieceHasContent = false;
            }
            break;
        case Span::Other:
            pieceHasContent = true;
            ends.other();
            if (markers && c == u':' && next == u':') {
                out.text += u':';
                ++i;
                continue;
            }
            if (markers && c == u':' && !next.isNull() && isNameChar(next)) {
                const qsizetype nameLast = spanAt(text, i + 1).second;
                out.parameters.append(text.sliced(i + 1, nameLast - i).toString());
                out.text += text.sliced(i, nameLast - i + 1);
                i = nameLast;
                continue;
            }
            break;
        }
        out.text += text.sliced(i, last - i + 1);
        i = last;
    }
    out.statements += pieceHasContent ? 1 : 0;
    return out;
}

QList<ScriptStatement> splitStatements(QStringView text)
{
    QList<ScriptStatement> out;
    int line = 1;
    qsizetype start = -1;  // first character of the current statement; -1: none yet
    int startLine = 0;
    qsizetype end = -1;    // one past its last character that is neither blank nor comment
    StatementEnds ends;
    const auto countBreaks = [&](qsizetype from, qsizetype to) {
        for (qsizetype k = from; k < to; ++k) {
            if (text.at(k) == u'\n' || (text.at(k) == u'\r' && (k + 1 >= text.size() || text.at(k + 1) != u'\n')))
                ++line;
        }
    };
    const auto finish = [&](bool terminated) {
        if (start >= 0)
            out.append({text.sliced(start, end - start).toString(), startLine, terminated});
        start = end = -1;
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const auto [span, last] = spanAt(text, i);
        if (span == Span::Semicolon && ends.semicolon()) {
            finish(true);
            continue;
        }
        if (span == Span::Word)
            ends.word(text.sliced(i, last - i + 1));
        else if (span == Span::Literal || span == Span::Other)
            ends.other();
        if (span != Span::Comment && span != Span::Blank) {
            if (start < 0) {
                start = i;
                startLine = line;
            }
            end = last + 1;
        }
        countBreaks(i, last + 1);
        i = last;
    }
    finish(false);
    return out;
}

std::optional<QStringList> splitQualifiedName(QStringView text)
{
    const QStringView t = text.trimmed();
    QStringList parts;
    qsizetype i = 0;
    while (i <= t.size()) {
        QString part;
        if (i < t.size() && t[i] == QLatin1Char('"')) {
            bool closed = false;
            for (++i; i < t.size(); ++i) {
                if (t[i] == QLatin1Char('"')) {
                    if (i + 1 < t.size() && t[i + 1] == QLatin1Char('"')) {
                        part += QLatin1Char('"');
                        ++i;
                        continue;
                    }
                    closed = true;
                    ++i;
                    break;
                }
                part += t[i];
            }
            if (!closed)
                return std::nullopt;
        } else {
            while (i < t.size() && t[i] != QLatin1Char('.')) {
                if (t[i].isSpace() || t[i] == QLatin1Char('"'))
                    return std::nullopt;
                part += t[i++];
            }
        }
        if (part.isEmpty())
            return std::nullopt;
        parts.append(part);
        if (i == t.size())
            break;
        if (t[i] != QLatin1Char('.'))
            return std::nullopt;
        ++i;
        if (i == t.size())
            return std::nullopt; // a name may not end with its dot
    }
    if (parts.isEmpty() || parts.size() > 2)
        return std::nullopt;
    return parts;
}

} // namespace remotesql
