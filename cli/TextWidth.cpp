#include "TextWidth.h"

#include <QList>

#include <algorithm>
#include <cwchar>

namespace remotesql::cli {

namespace {
bool printableAscii(QStringView text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= 0x20 && c.unicode() < 0x7F; });
}
} // namespace

CodePoint codePointAt(QStringView text, qsizetype at)
{
    const QChar c = text.at(at);
    if (c.isHighSurrogate() && at + 1 < text.size() && text.at(at + 1).isLowSurrogate())
        return {QChar::surrogateToUcs4(c, text.at(at + 1)), at + 2};
    return {c.unicode(), at + 1};
}

int codePointWidth(char32_t c)
{
    const int w = ::wcwidth(wchar_t(c));
    if (w >= 0)
        return w;
    // Not known to the C library's tables (or the locale is not UTF-8): East Asian wide
    // ranges and emoji take two columns, combining marks none, anything else one.
    const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF)
            || (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF)
            || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60)
            || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1FAFF)
            || (c >= 0x20000 && c <= 0x3FFFD);
    const bool combining = (c >= 0x0300 && c <= 0x036F) || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F);
    return combining ? 0 : wide ? 2 : 1;
}

int displayWidth(QStringView text)
{
    // Printable ASCII, the common case, is one column a character.
    if (printableAscii(text))
        return int(text.size());
    int width = 0;
    for (qsizetype at = 0; at < text.size();) {
        const CodePoint c = codePointAt(text, at);
        width += codePointWidth(c.value);
        at = c.next;
    }
    return width;
}

int widestLine(const QString &text)
{
    int widest = 0;
    for (const QStringView line : QStringView(text).split(u'\n'))
        widest = std::max(widest, displayWidth(line));
    return widest;
}

QString fitToWidth(const QString &text, int width)
{
    if (width < 1)
        return QString();
    if (displayWidth(text) <= width)
        return text;
    // Code point by code point up to the room left beside the mark; combining marks stay with
    // the character they follow.
    const int room = width - 1;
    int used = 0;
    qsizetype end = 0;
    for (qsizetype at = 0; at < text.size();) {
        const CodePoint c = codePointAt(text, at);
        const int w = codePointWidth(c.value);
        if (used + w > room)
            break;
        used += w;
        end = at = c.next;
    }
    return text.left(end) + QChar(0x2026); // …
}

} // namespace remotesql::cli
