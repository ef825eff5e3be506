#include "StatementPosition.h"

#include "TextWidth.h"

#include <QList>
#include <QRegularExpression>

#include <algorithm>

namespace remotesql::cli {

namespace {

// Bytes a code point takes as UTF-8 (a lone surrogate is written as U+FFFD).
int utf8Length(char32_t c)
{
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

bool isLineBreak(QChar c)
{
    return c == u'\n' || c == u'\r';
}

// One character of the line as the terminal shows it, from column `start`.
struct Shown {
    QString text;
    int start = 0;
    int width = 0;
};

} // namespace

QString positionLines(QStringView statement, qint64 utf8Offset)
{
    if (utf8Offset < 0)
        return QString();
    // The character the offset falls in (or the end), and the line that holds it.
    qsizetype at = 0;
    qint64 bytes = 0;
    int line = 1;
    qsizetype lineStart = 0;
    while (at < statement.size()) {
        const CodePoint c = codePointAt(statement, at);
        const int length = utf8Length(c.value);
        if (bytes + length > utf8Offset)
            break;
        bytes += length;
        // A CR LF pair is one line break, and so is either alone.
        if (c.value == u'\n' || (c.value == u'\r' && (c.next == statement.size() || statement.at(c.next) != u'\n'))) {
            ++line;
            lineStart = c.next;
        }
        at = c.next;
    }
    if (at == statement.size() && bytes < utf8Offset)
        return QString();
    qsizetype lineEnd = lineStart;
    while (lineEnd < statement.size() && !isLineBreak(statement.at(lineEnd)))
        ++lineEnd;
    // A place on the line break itself (or on a line break that ends the statement) is after
    // the line's last character.
    at = std::min(at, lineEnd);

    QList<Shown> shown;
    int column = 0;
    int caret = 0;
    for (qsizetype i = lineStart; i < lineEnd;) {
        if (i == at)
            caret = column;
        const CodePoint c = codePointAt(statement, i);
        Shown s;
        s.start = column;
        if (c.value == u'\t') {
            s.width = StatementPosition::TabStop - column % StatementPosition::TabStop;
            s.text = QString(s.width, QLatin1Char(' '));
        } else if (c.value < 0x20 || c.value == 0x7F || (c.value >= 0x80 && c.value < 0xA0)) {
            s.text = QStringLiteral("\\x%1").arg(uint(c.value), 2, 16, QLatin1Char('0'));
            s.width = int(s.text.size());
        } else {
            s.text = statement.mid(i, c.next - i).toString();
            s.width = codePointWidth(c.value);
        }
        column += s.width;
        shown << s;
        i = c.next;
    }
    if (at == lineEnd)
        caret = column;

    // Too wide: the columns around the caret, with room after it where the line goes on.
    const int total = column;
    int from = 0;
    int to = total;
    if (total > StatementPosition::ShownColumns) {
        to = std::min(total, std::max(StatementPosition::ShownColumns, caret + 1 + StatementPosition::RightContext));
        from = to - StatementPosition::ShownColumns;
    }
    const QString head = QStringLiteral("LINE %1: ").arg(line);
    QString text = head;
    if (from > 0)
        text += QLatin1String("...");
    const int indent = int(text.size());
    int firstShown = -1;
    for (const Shown &s : std::as_const(shown)) {
        // Only whole characters: one that straddles an edge is left out.
        if (s.start < from || s.start + s.width > to)
            continue;
        if (firstShown < 0)
            firstShown = s.start;
        text += s.text;
    }
    if (to < total)
        text += QLatin1String("...");
    if (firstShown < 0)
        firstShown = caret;
    return text + QLatin1Char('\n') + QString(indent + caret - firstShown, QLatin1Char(' ')) + QLatin1String("^\n");
}

std::optional<qint64> errorOffsetFromText(QStringView statement, QStringView errorText)
{
    // SQLite writes the token as it stands in the statement, between quotes, or the name as the
    // statement spells it.
    static const QRegularExpression named[] = {
            QRegularExpression(QStringLiteral("near \"(.+)\": syntax error")),
            QRegularExpression(QStringLiteral("unrecognized token: \"(.+)\"")),
            QRegularExpression(QStringLiteral("no such (?:column|table|function): ([^\\s]+)")),
    };
    QString token;
    for (const QRegularExpression &re : named) {
        const QRegularExpressionMatch m = re.match(errorText);
        if (m.hasMatch()) {
            token = m.captured(1);
            break;
        }
    }
    if (token.isEmpty())
        return std::nullopt;

    const auto isWordChar = [](QChar c) { return c.isLetterOrNumber() || c == u'_' || c == u'$' || c.unicode() >= 0x80; };
    // Where code stands (not inside a literal, a quoted name or a comment; a quote that opens
    // one is code), and where the token stands there as a whole token.
    enum class In { Code, Single, Double, Bracket, Backtick, Line, Block } in = In::Code;
    qsizetype found = -1;
    int count = 0;
    for (qsizetype i = 0; i < statement.size(); ++i) {
        const QChar c = statement.at(i);
        const QChar next = i + 1 < statement.size() ? statement.at(i + 1) : QChar();
        if (in == In::Code) {
            if (statement.mid(i).startsWith(token) && (i == 0 || !isWordChar(token.front()) || !isWordChar(statement.at(i - 1)))) {
                const qsizetype end = i + token.size();
                if (end == statement.size() || !isWordChar(token.back()) || !isWordChar(statement.at(end))) {
                    found = i;
                    ++count;
                }
            }
            if (c == u'\'')
                in = In::Single;
            else if (c == u'"')
                in = In::Double;
            else if (c == u'[')
                in = In::Bracket;
            else if (c == u'`')
                in = In::Backtick;
            else if (c == u'-' && next == u'-')
                in = In::Line;
            else if (c == u'/' && next == u'*') {
                in = In::Block;
                ++i;
            }
            continue;
        }
        const bool ends = (in == In::Single && c == u'\'') || (in == In::Double && c == u'"')
                || (in == In::Bracket && c == u']') || (in == In::Backtick && c == u'`')
                || (in == In::Line && (c == u'\n' || c == u'\r'));
        if (in == In::Block && c == u'*' && next == u'/') {
            in = In::Code;
            ++i;
        } else if (ends) {
            in = In::Code;
        }
    }
    if (count != 1)
        return std::nullopt;
    return qint64(statement.left(found).toUtf8().size());
}

} // namespace remotesql::cli
