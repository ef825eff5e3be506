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

PreparedSql prepareSql(const QString &sqlText)
{
    PreparedSql out;
    out.text.reserve(sqlText.size());
    QChar quote;
    for (qsizetype i = 0; i < sqlText.size(); ++i) {
        const QChar c = sqlText.at(i);
        if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
            out.text += c;
            continue;
        }
        if (c == u'\'' || c == u'"') {
            quote = c;
            out.text += c;
            continue;
        }
        if (c == u':' && i + 1 < sqlText.size()) {
            const QChar next = sqlText.at(i + 1);
            if (next == u':') {
                out.text += u':';
                ++i;
                continue;
            }
            if (isNameChar(next)) {
                qsizetype j = i + 1;
                while (j < sqlText.size() && isNameChar(sqlText.at(j)))
                    ++j;
                out.parameters.append(sqlText.mid(i + 1, j - i - 1));
                out.text += sqlText.mid(i, j - i);
                i = j - 1;
                continue;
            }
        }
        out.text += c;
    }
    return out;
}

} // namespace remotesql
