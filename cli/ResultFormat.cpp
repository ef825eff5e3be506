#include "ResultFormat.h"

#include <QDate>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QTime>

namespace remotesql::cli {

std::optional<Format> parseFormat(const QString &name)
{
    if (name == QLatin1String("table"))
        return Format::Table;
    if (name == QLatin1String("csv"))
        return Format::Csv;
    if (name == QLatin1String("json"))
        return Format::Json;
    return std::nullopt;
}

QString plainText(const QVariant &value, DataType type)
{
    switch (type) {
    case DataType::Integer:
        return QString::number(value.toLongLong());
    case DataType::Float:
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    case DataType::Bytes:
        return QString::fromLatin1(value.toByteArray().toHex());
    case DataType::Boolean:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case DataType::Date:
        return value.toDate().toString(Qt::ISODate);
    case DataType::Time: {
        const QTime t = value.toTime();
        return t.toString(t.msec() ? QStringLiteral("HH:mm:ss.zzz") : QStringLiteral("HH:mm:ss"));
    }
    case DataType::DateTime: {
        // A time without zone travels as UTC and is shown as written; one with a zone keeps it.
        const QDateTime dt = value.toDateTime();
        if (dt.timeSpec() != Qt::UTC)
            return dt.toString(Qt::ISODateWithMs);
        return dt.toString(dt.time().msec() ? QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")
                                            : QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    }
    case DataType::Decimal:
    case DataType::Text:
        return value.toString();
    }
    return value.toString();
}

namespace {

bool rightAligned(DataType t)
{
    return t == DataType::Integer || t == DataType::Float || t == DataType::Decimal;
}

QString csvField(const QString &text)
{
    if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"'))
        && !text.contains(QLatin1Char('\n')) && !text.contains(QLatin1Char('\r')))
        return text;
    QString quoted = text;
    quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QJsonValue jsonValue(const QVariant &value, DataType type)
{
    if (!value.isValid())
        return QJsonValue::Null;
    switch (type) {
    case DataType::Integer:
        return QJsonValue(value.toLongLong());
    case DataType::Float:
        return QJsonValue(value.toDouble());
    case DataType::Boolean:
        return QJsonValue(value.toBool());
    default:
        return QJsonValue(plainText(value, type));
    }
}

} // namespace

QString formatTable(const DataTable &table, Format format)
{
    const qsizetype width = table.columns.size();
    QString out;
    switch (format) {
    case Format::Csv: {
        QStringList header;
        for (const DataColumn &c : table.columns)
            header << csvField(c.name);
        out += header.join(QLatin1Char(',')) + QLatin1String("\r\n");
        for (const QVariantList &row : table.rows) {
            QStringList fields;
            for (qsizetype i = 0; i < width; ++i)
                fields << (row[i].isValid() ? csvField(plainText(row[i], table.columns[i].type)) : QString());
            out += fields.join(QLatin1Char(',')) + QLatin1String("\r\n");
        }
        return out;
    }
    case Format::Json: {
        QJsonArray rows;
        for (const QVariantList &row : table.rows) {
            QJsonObject object;
            for (qsizetype i = 0; i < width; ++i)
                object.insert(table.columns[i].name, jsonValue(row[i], table.columns[i].type));
            rows.append(object);
        }
        return QString::fromUtf8(QJsonDocument(rows).toJson(QJsonDocument::Indented));
    }
    case Format::Table: {
        QList<QStringList> cells;
        QList<qsizetype> widths;
        for (const DataColumn &c : table.columns)
            widths << c.name.size();
        for (const QVariantList &row : table.rows) {
            QStringList line;
            for (qsizetype i = 0; i < width; ++i) {
                line << (row[i].isValid() ? plainText(row[i], table.columns[i].type) : QStringLiteral("NULL"));
                widths[i] = std::max(widths[i], line.last().size());
            }
            cells << line;
        }
        auto emitLine = [&](const QStringList &line, bool header) {
            QStringList padded;
            for (qsizetype i = 0; i < width; ++i) {
                const bool right = !header && rightAligned(table.columns[i].type);
                padded << (right ? line[i].rightJustified(widths[i]) : line[i].leftJustified(widths[i]));
            }
            QString text = padded.join(QLatin1String(" | "));
            while (text.endsWith(QLatin1Char(' ')))
                text.chop(1);
            out += text + QLatin1Char('\n');
        };
        QStringList names;
        for (const DataColumn &c : table.columns)
            names << c.name;
        emitLine(names, true);
        QStringList rules;
        for (qsizetype w : widths)
            rules << QString(w, QLatin1Char('-'));
        out += rules.join(QLatin1String("-+-")) + QLatin1Char('\n');
        for (const QStringList &line : cells)
            emitLine(line, false);
        out += QStringLiteral("(%1 row%2)\n").arg(table.rows.size()).arg(table.rows.size() == 1 ? "" : "s");
        return out;
    }
    }
    return out;
}

} // namespace remotesql::cli
