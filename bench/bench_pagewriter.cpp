// The requester's share of a paged result: 1,000,000 rows x 4 columns arriving as pages, each
// decoded and written as csv to /dev/null by exec's writer, against the whole `sqlite3 -csv`
// process making the same rows, measured in the same run (median of a few runs each). The
// network and the serving side are not in it: this says whether exec's own work per page keeps
// within the 2x the whole process is allowed.
#include "BenchTiming.h"
#include "DataPacket.h"
#include "ResultFormat.h"

#include <QCoreApplication>
#include <QProcess>

#include <cstdio>

using namespace remotesql;
using bench::medianMicros;

namespace {
constexpr qint64 Rows = 1000000;
constexpr qsizetype PageRows = 16384; // 65,536 values a page, within a packet's limits

const char *const Query =
        "with recursive n(i) as (select 1 union all select i + 1 from n where i < 1000000) "
        "select i as id, 'name ' || i as name, i * 7 % 1000 as bucket, "
        "case when i % 10 = 0 then null else 'x,\"' || i || '\"' end as note from n";

QList<QByteArray> makePages()
{
    QList<QByteArray> pages;
    const QList<DataColumn> columns{{QStringLiteral("id"), DataType::Integer},
                                    {QStringLiteral("name"), DataType::Text},
                                    {QStringLiteral("bucket"), DataType::Integer},
                                    {QStringLiteral("note"), DataType::Text}};
    for (qint64 from = 1; from <= Rows; from += PageRows) {
        DataTable page{columns, {}};
        for (qint64 i = from; i < from + PageRows && i <= Rows; ++i)
            page.rows << QVariantList{i, QStringLiteral("name %1").arg(i), i * 7 % 1000,
                                      i % 10 == 0 ? QVariant() : QVariant(QStringLiteral("x,\"%1\"").arg(i))};
        pages << encodePacket(page);
        if (pages.last().size() > packet::MaxPacketBytes) {
            std::fprintf(stderr, "a page of %lld bytes is over a packet\n", qlonglong(pages.last().size()));
            std::exit(1);
        }
    }
    return pages;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QList<QByteArray> pages = makePages();
    FILE *null = std::fopen("/dev/null", "w");
    if (!null)
        return 1;
    qint64 bytes = 0;
    const double writer = medianMicros(3, [&] {
        cli::FormatOptions options;
        options.format = cli::Format::Csv;
        cli::PagedResultWriter w(options);
        bytes = 0;
        for (const QByteArray &packet : pages) {
            const Result<DataTable> table = decodePacket(packet);
            const QByteArray text = w.page(table.value()).value().toUtf8();
            bytes += text.size();
            std::fwrite(text.constData(), 1, size_t(text.size()), null);
            std::fflush(null);
        }
    });
    std::fclose(null);
    const double decodeOnly = medianMicros(3, [&] {
        for (const QByteArray &packet : pages)
            (void)decodePacket(packet);
    });
    const double sqlite = medianMicros(3, [] {
        QProcess p;
        p.setStandardOutputFile(QProcess::nullDevice());
        p.start(QStringLiteral("sqlite3"), {QStringLiteral("-csv"), QStringLiteral("-header"), QStringLiteral(":memory:"),
                                            QString::fromLatin1(Query)});
        p.waitForFinished(-1);
    });
    std::printf("%-46s %10.1f ms\n", "pages decoded and written as csv (exec's part)", writer / 1000);
    QList<DataTable> decoded;
    for (const QByteArray &packet : pages)
        decoded << decodePacket(packet).value();
    QString text;
    const double formatOnly = medianMicros(3, [&] {
        cli::FormatOptions options;
        options.format = cli::Format::Csv;
        for (const DataTable &t : decoded)
            text = cli::formatTable(t, options);
    });
    std::printf("%-46s %10.1f ms\n", "  of which decoding the pages", decodeOnly / 1000);
    std::printf("%-46s %10.1f ms\n", "  of which formatting the rows", formatOnly / 1000);
    std::printf("%-46s %10.1f ms\n", "sqlite3 -csv, whole process", sqlite / 1000);
    std::printf("%-46s %10.2fx  (%d pages, %.1f MB of csv)\n", "ratio", writer / sqlite, int(pages.size()),
                double(bytes) / 1e6);
    return 0;
}
