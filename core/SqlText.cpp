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
} // namespace

PreparedSql prepareSql(const QString &sqlText, bool markers)
{
    PreparedSql out;
    out.text.reserve(sqlText.size());
    const QStringView text(sqlText);
    bool pieceHasContent = false;
    const auto endPiece = [&] {
        if (pieceHasContent)
            ++out.statements;
        pieceHasContent = false;
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const QChar next = i + 1 < text.size() ? text.at(i + 1) : QChar();
        // Passed over whole: literals and comments (to the end of the text when unterminated).
        qsizetype last = -1; // their last character
        const qsizetype final = text.size() - 1;
        if (c == u'\'' || c == u'"') {
            const qsizetype e = text.indexOf(c, i + 1);
            last = e >= 0 ? e : final;
            pieceHasContent = true;
        } else if (c == u'-' && next == u'-') {
            const qsizetype e = text.indexOf(u'\n', i + 2);
            last = e >= 0 ? e : final;
        } else if (c == u'/' && next == u'*') {
            const qsizetype e = text.indexOf(QStringLiteral("*/"), i + 2);
            last = e >= 0 ? e + 1 : final;
        } else if (c == u'$') {
            if (const QStringView tag = dollarTag(text, i); !tag.isEmpty()) {
                const qsizetype e = text.indexOf(tag, i + tag.size());
                last = e >= 0 ? e + tag.size() - 1 : final;
                pieceHasContent = true;
            }
        }
        if (last >= 0) {
            out.text += text.sliced(i, last - i + 1);
            i = last;
            continue;
        }
        if (c == u';') {
            endPiece();
            out.text += c;
            continue;
        }
        if (c.unicode() > 32)
            pieceHasContent = true;
        if (markers && c == u':' && !next.isNull()) {
            if (next == u':') {
                out.text += u':';
                ++i;
                continue;
            }
            if (isNameChar(next)) {
                qsizetype j = i + 1;
                while (j < text.size() && isNameChar(text.at(j)))
                    ++j;
                out.parameters.append(text.sliced(i + 1, j - i - 1).toString());
                out.text += text.sliced(i, j - i);
                i = j - 1;
                continue;
            }
        }
        out.text += c;
    }
    endPiece();
    return out;
}

} // namespace remotesql

namespace remotesql {

QList<ScriptStatement> splitStatements(QStringView text)
{
    QList<ScriptStatement> out;
    int line = 1;
    qsizetype start = -1;  // first character of the current statement; -1: none yet
    int startLine = 0;
    qsizetype end = -1;    // one past its last character that is neither blank nor comment
    const auto countBreaks = [&](qsizetype from, qsizetype to) {
        for (qsizetype k = from; k < to; ++k) {
            if (text.at(k) == u'\n' || (text.at(k) == u'\r' && (k + 1 >= text.size() || text.at(k + 1) != u'\n')))
                ++line;
        }
    };
    const auto content = [&](qsizetype from, qsizetype last) {
        if (start < 0) {
            start = from;
            startLine = line;
        }
        end = last + 1;
    };
    const auto finish = [&](bool terminated) {
        if (start >= 0)
            out.append({text.sliced(start, end - start).toString(), startLine, terminated});
        start = end = -1;
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const QChar next = i + 1 < text.size() ? text.at(i + 1) : QChar();
        const qsizetype final = text.size() - 1;
        qsizetype last = -1;
        bool isContent = true;
        if (c == u'\'' || c == u'"') {
            const qsizetype e = text.indexOf(c, i + 1);
            last = e >= 0 ? e : final;
        } else if (c == u'-' && next == u'-') {
            const qsizetype e = text.indexOf(u'\n', i + 2);
            // The line break ends the comment but is counted below as any other.
            last = e >= 0 ? e - 1 : final;
            isContent = false;
        } else if (c == u'/' && next == u'*') {
            const qsizetype e = text.indexOf(QStringLiteral("*/"), i + 2);
            last = e >= 0 ? e + 1 : final;
            isContent = false;
        } else if (c == u'$') {
            if (const QStringView tag = dollarTag(text, i); !tag.isEmpty()) {
                const qsizetype e = text.indexOf(tag, i + tag.size());
                last = e >= 0 ? e + tag.size() - 1 : final;
            }
        }
        if (last >= 0) {
            if (isContent)
                content(i, last);
            countBreaks(i, last + 1);
            i = last;
            continue;
        }
        if (c == u';') {
            finish(true);
            continue;
        }
        if (c.unicode() <= 32) {
            countBreaks(i, i + 1);
            continue;
        }
        content(i, i);
    }
    finish(false);
    return out;
}

} // namespace remotesql
