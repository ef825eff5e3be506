/*
 * Turns INI text into a list of sections, and checks one section's keys against a known set.
 * parseIni() goes line by line, adds each key to the section opened last and stops at the first
 * line it can't read, so a caller gets either the whole list or an error. unquote() settles each
 * value before it is stored.
 */
#include "IniText.h"

namespace remotesql {

namespace {
// The value as written: quotes taken off (with their escapes) when the whole value is quoted.
Result<QString> unquote(const QString &raw, int line)
{
    if (raw.size() < 2 || !raw.startsWith(QLatin1Char('"')) || !raw.endsWith(QLatin1Char('"')))
        return raw;
    QString out;
    for (qsizetype i = 1; i < raw.size() - 1; ++i) {
        QChar c = raw.at(i);
        // A backslash before any other character stays, so "C:\dir" in quotes gives C:\dir. One
        // right before the closing quote has nothing to escape and is kept too.
        if (c == u'\\' && i + 1 < raw.size() - 1) {
            c = raw.at(++i);
            if (c != u'"' && c != u'\\')
                out += u'\\';
        } else if (c == u'"') {
            return Result<QString>::failure(QStringLiteral("line %1: a quote inside a quoted value must be written \\\"").arg(line));
        }
        out += c;
    }
    return out;
}
} // namespace

Result<QList<IniSection>> parseIni(const QString &text)
{
    using R = Result<QList<IniSection>>;
    QList<IniSection> sections;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (qsizetype n = 0; n < lines.size(); ++n) {
        QString line = lines.at(n);
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char(';')) || trimmed.startsWith(QLatin1Char('#')))
            continue;
        if (trimmed.startsWith(QLatin1Char('['))) {
            if (!trimmed.endsWith(QLatin1Char(']')) || trimmed.size() < 3)
                return R::failure(QStringLiteral("line %1: a section name goes between [ and ]").arg(n + 1));
            // A repeated name opens a second entry; it isn't merged with the first.
            sections.append(IniSection{trimmed.mid(1, trimmed.size() - 2).trimmed(), {}});
            continue;
        }
        const qsizetype eq = trimmed.indexOf(QLatin1Char('='));
        // Zero means an empty key, -1 no '=' at all; both are refused.
        if (eq <= 0)
            return R::failure(QStringLiteral("line %1: expected key=value, [section] or a comment").arg(n + 1));
        if (sections.isEmpty())
            return R::failure(QStringLiteral("line %1: a key before any [section]").arg(n + 1));
        const Result<QString> value = unquote(trimmed.mid(eq + 1).trimmed(), int(n + 1));
        if (!value)
            return R::failure(value.errorString());
        sections.last().values.insert(trimmed.left(eq).trimmed(), value.value());
    }
    return sections;
}

QStringList unknownKeys(const IniSection &section, const QStringList &known)
{
    // QMap iterates in key order, so the result is sorted by key, not by place in the file.
    QStringList unknown;
    for (auto it = section.values.keyBegin(); it != section.values.keyEnd(); ++it) {
        if (!known.contains(*it))
            unknown.append(*it);
    }
    return unknown;
}

} // namespace remotesql
