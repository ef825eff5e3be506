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
