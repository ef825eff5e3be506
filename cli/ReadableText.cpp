#include "ReadableText.h"

#include "RemoteSQLHeader.h"

#include <QCoreApplication>
#include <QLocale>
#include <QPointer>
#include <QRegularExpression>
#include <QTranslator>

namespace remotesql {

namespace {
// A printf format of the channel as a pattern that takes its %d and %s back out.
QRegularExpression formatPattern(const char *format)
{
    const QString text = QString::fromUtf8(format);
    QString pattern = QStringLiteral("^");
    qsizetype at = 0;
    while (at < text.size()) {
        const qsizetype d = text.indexOf(QLatin1String("%d"), at);
        const qsizetype s = text.indexOf(QLatin1String("%s"), at);
        const qsizetype next = d < 0 ? s : s < 0 ? d : std::min(d, s);
        if (next < 0) {
            pattern += QRegularExpression::escape(text.mid(at));
            break;
        }
        pattern += QRegularExpression::escape(text.mid(at, next - at));
        pattern += next == d ? QStringLiteral("(-?[0-9]+)") : QStringLiteral("(.*)");
        at = next + 2;
    }
    pattern += QLatin1Char('$');
    return QRegularExpression(pattern, QRegularExpression::DotMatchesEverythingOption);
}

// The text without the line ends the wire puts after every line.
QString withoutWireEnds(const QString &wireText)
{
    QString text = wireText;
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    while (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text;
}

QString tr(const char *source, int n = -1)
{
    // Loaded the first time a text is shown: a run that only prints rows never pays for it.
    installTranslation();
    return QCoreApplication::translate("remotesql", source, nullptr, n);
}
} // namespace

namespace {
bool g_installed = false;
}

void installTranslation(const QLocale &locale)
{
    static QPointer<QTranslator> current;
    if (!QCoreApplication::instance())
        return;
    g_installed = true;
    if (current) {
        QCoreApplication::removeTranslator(current);
        delete current;
    }
    auto *translator = new QTranslator(QCoreApplication::instance());
    // English carries only the plural forms; a locale without a translation gets it too.
    if (translator->load(locale, QStringLiteral("remotesql"), QStringLiteral("_"), QStringLiteral(":/i18n"))
        || translator->load(QStringLiteral("remotesql_en"), QStringLiteral(":/i18n"))) {
        QCoreApplication::installTranslator(translator);
        current = translator;
    } else {
        delete translator;
    }
}

void installTranslation()
{
    if (!g_installed)
        installTranslation(QLocale());
}

std::optional<qint64> rowsAffected(const QString &wireText)
{
    return rowsAffectedIn(wireText);
}

namespace {
// One of the channel's texts, whole, for a person; nullopt when the text is none of them.
std::optional<QString> readableKnownText(const QString &text)
{
    static const QRegularExpression noAnswer = formatPattern(texts::NoAnswer);
    static const QRegularExpression tooLarge = formatPattern(texts::TooLarge);
    static const QRegularExpression ownAddress = formatPattern(texts::OwnAddress);
    static const QRegularExpression sharedMemory = formatPattern(texts::SharedMemory);
    static const QRegularExpression unreachable(
            QStringLiteral("^(.*) port ([0-9]+) cannot be reached: (.*)$"),
            QRegularExpression::DotMatchesEverythingOption);
    // A requester's own text: a paged result that passed the window of the data set holding it.
    static const QRegularExpression windowFull(
            QStringLiteral("^The result is larger than the window of ([0-9.e+-]+) MiB: ([0-9]+) rows taken\\. "
                           "Raise it with --max-result-mb or REMOTESQL_MAX_RESULT_MB, or narrow the statement\\.$"));
    if (const std::optional<qint64> rows = rowsAffected(text))
        return tr("SQL done: %n row(s) affected.", int(std::clamp<qint64>(*rows, INT_MIN, INT_MAX)));
    if (const QRegularExpressionMatch m = noAnswer.match(text); m.hasMatch())
        return tr("No answer from the other machine after %n second(s).", m.captured(1).toInt());
    if (const QRegularExpressionMatch m = tooLarge.match(text); m.hasMatch())
        return tr("The data is larger than %1 bytes.").arg(m.captured(1));
    if (const QRegularExpressionMatch m = ownAddress.match(text); m.hasMatch())
        return tr("The destination (%1) cannot be this machine (%2).").arg(m.captured(1), m.captured(2));
    if (const QRegularExpressionMatch m = sharedMemory.match(text); m.hasMatch())
        return tr("Shared memory %1 could not be used.").arg(m.captured(1));
    if (const QRegularExpressionMatch m = unreachable.match(text); m.hasMatch())
        return tr("%1 port %2 cannot be reached: %3").arg(m.captured(1), m.captured(2), m.captured(3));
    if (const QRegularExpressionMatch m = windowFull.match(text); m.hasMatch())
        return tr("The result is larger than the window of %1 MiB: %n row(s) taken. Raise it with --max-result-mb or "
                  "REMOTESQL_MAX_RESULT_MB, or narrow the statement.",
                  int(std::clamp<qint64>(m.captured(2).toLongLong(), 0, INT_MAX)))
                .arg(m.captured(1));
    return std::nullopt;
}
} // namespace

QString readableText(const QString &wireText)
{
    const QString text = withoutWireEnds(wireText);
    if (std::optional<QString> known = readableKnownText(text))
        return *known;
    // A text of several lines may be one of ours followed by a notice (rows affected, then
    // that the transaction left open was rolled back): each line is read on its own.
    if (!text.contains(QLatin1Char('\n')))
        return text;
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines)
        line = readableKnownText(line).value_or(line);
    return lines.join(QLatin1Char('\n'));
}

} // namespace remotesql
