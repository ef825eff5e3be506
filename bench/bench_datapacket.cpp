// Data packet size and speed for the sample `orders` table, against a CSV rendering of the same
// rows and against the time SQLite takes to produce them, all measured in this run.
#include "BenchTiming.h"
#include "ClientDataSet.h"
#include "Database.h"
#include "DataPacket.h"
#include "RemoteSQLHeader.h"
#include "ResultSetReader.h"
#include "SampleDatabase.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>

using namespace remotesql;
using bench::medianMicros;

namespace {

// Builds the plain rendering that packet sizes are compared with: a line of column names, then one
// line per row, each ended by CR LF. A table without rows still gives the name line.
QByteArray csv(const DataTable &t)
{
    QByteArray out;
    for (qsizetype i = 0; i < t.columns.size(); ++i)
        out += (i ? "," : "") + t.columns[i].name.toUtf8();
    out += "\r\n";
    for (const QVariantList &row : t.rows) {
        for (qsizetype i = 0; i < row.size(); ++i) {
            if (i)
                out += ',';
            // An invalid value adds no text, but its comma is already written, so the later fields
            // keep their column positions.
            if (row[i].isValid())
                out += row[i].toString().toUtf8();
        }
        out += "\r\n";
    }
    return out;
}

DataTable slice(const DataTable &t, qsizetype rows)
{
    DataTable s;
    s.columns = t.columns;
    s.rows = t.rows.mid(0, rows);
    return s;
}

// Largest number of leading rows whose packet fits in one transfer.
qsizetype largestFit(const DataTable &t, Compression c)
{
    // Binary search that keeps the answer within lo..hi. Zero rows are taken to fit without a
    // test, and the search relies on packets growing with the number of rows.
    qsizetype lo = 0, hi = t.rows.size();
    while (lo < hi) {
        // Rounds up so that the range shrinks on each pass: with lo = 4 and hi = 5, mid is 5,
        // while rounding down would give 4 and lo = mid would loop forever.
        const qsizetype mid = (lo + hi + 1) / 2;
        if (encodePacket(slice(t, mid), c).size() <= SharedSectionSize)
            lo = mid;
        else
            hi = mid - 1;
    }
    // Equals the table's row count when everything fits, so a caller can't tell from it how many
    // more rows would have fitted.
    return lo;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Declared before db and so destroyed after it: the directory is removed only once the
    // database object is gone.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("orders.sqlite"));
    if (!ensureSampleDatabase(path)) {
        std::fprintf(stderr, "cannot create the sample database\n");
        return 1;
    }
    qputenv("REMOTESQL_ALIASES", dir.filePath(QStringLiteral("aliases.ini")).toUtf8());
    {
        // The inner scope destroys the QFile, which flushes and closes the alias file before
        // db.Open() needs it.
        QFile ini(dir.filePath(QStringLiteral("aliases.ini")));
        ini.open(QIODevice::WriteOnly);
        ini.write("[bench]\ndriver=QSQLITE\ndatabase=" + path.toUtf8() + "\n");
    }
    TDatabase db;
    db.setAliasName(QStringLiteral("bench"));
    db.setDatabaseName(QStringLiteral("bench"));
    if (!db.Open()) {
        std::fprintf(stderr, "cannot open the sample database\n");
        return 1;
    }

    // Baseline: SQLite stepping through the rows and handing out every value.
    const double sqliteMicros = medianMicros(21, [&] {
        QSqlQuery q(db.connection());
        // Keeps QSqlQuery from caching rows for backward moves, which would add to the baseline
        // time.
        q.setForwardOnly(true);
        q.exec(QStringLiteral("select * from orders"));
        const int width = q.record().count();
        qsizetype cells = 0;
        while (q.next()) {
            for (int i = 0; i < width; ++i)
                cells += q.value(i).isValid();
        }
        // A failed query or an empty table leaves the count at zero. Stopping here keeps a
        // meaningless baseline out of the later ratios, which divide by it.
        if (cells == 0)
            std::abort();
    });
    DataTable orders;
    // Each run opens a new query, as the baseline does, so both include its setup. The table of
    // the last run stays in orders and feeds all later measurements.
    const double readMicros = medianMicros(21, [&] {
        TQuery q;
        q.DatabaseName = QStringLiteral("bench");
        q.SQL = QStringList{QStringLiteral("select * from orders")};
        q.Open();
        orders = readResultSet(q.result()).value();
    });
    const QByteArray csvBytes = csv(orders);
    std::printf("baseline: SQLite produces the %lld orders rows in %.0f us; CSV of them: %lld bytes\n",
                qlonglong(orders.rows.size()), sqliteMicros, qlonglong(csvBytes.size()));
    std::printf("reading them into a typed table (query, types, conversion): %.0f us\n\n", readMicros);

    std::printf("%-34s %9s %8s %10s %10s %9s %12s\n", "packet", "rows", "bytes", "vs CSV",
                "encode us", "decode us", "(enc+dec)/SQL");
    for (const Compression c : {Compression::Auto, Compression::None}) {
        const char *kind = c == Compression::Auto ? "compressed" : "uncompressed";
        const qsizetype fit = largestFit(orders, c);
        for (const auto &[label, rows] : {std::pair{"all orders", orders.rows.size()},
                                          std::pair{"largest slice in 204800 B", fit}}) {
            // Sliced outside the timed calls, so the copying is not counted as encoding.
            const DataTable t = slice(orders, rows);
            QByteArray packet;
            const double enc = medianMicros(21, [&] { packet = encodePacket(t, c); });
            // Decodes the packet left by the last encoding run, so the encoding has to be measured
            // first.
            const double dec = medianMicros(21, [&] { (void)decodePacket(packet); });
            // Rendered from the same slice, so the ratio compares equal rows.
            const double csvSize = double(csv(t).size());
            char name[64];
            std::snprintf(name, sizeof name, "%s, %s", label, kind);
            std::printf("%-34s %9lld %8lld %9.3fx %10.0f %9.0f %11.2fx\n", name, qlonglong(rows),
                        qlonglong(packet.size()), packet.size() / csvSize, enc, dec,
                        (enc + dec) / sqliteMicros);
        }
        // Averaged over the whole table, even if its packet is larger than one transfer, so fixed
        // packet overhead is spread over all rows.
        const double perRow = double(encodePacket(orders, c).size()) / double(orders.rows.size());
        // If all rows fit, the search stopped at the table's end and the capacity is only
        // estimated: at 50 bytes a row, 204800 / 50 gives about 4096 rows.
        if (fit < orders.rows.size())
            std::printf("  rows per 204800-byte packet, %s: %lld (%.1f bytes a row)\n", kind,
                        qlonglong(fit), perRow);
        else
            std::printf("  rows per 204800-byte packet, %s: all %lld fit; at %.1f bytes a row about %.0f would\n",
                        kind, qlonglong(fit), perRow, double(SharedSectionSize) / perRow);
    }
    // What a serving process spends on a result: its rows read and packed, against SQLite's own
    // time for the same rows; and what the requester spends decoding it.
    {
        QByteArray packet;
        const double packMicros = medianMicros(21, [&] { packet = encodePacket(orders); });
        const double decodeMicros = medianMicros(21, [&] { (void)decodePacket(packet); });
        std::printf("\nall orders read and packed: %.0f us = %.2fx SQLite's time; decoded: %.0f us = %.2fx\n",
                    readMicros + packMicros, (readMicros + packMicros) / sqliteMicros, decodeMicros,
                    decodeMicros / sqliteMicros);
    }
    const qsizetype full = encodePacket(orders).size();
    // Adding LargestChunk - 1 rounds the division up, so a partly filled last datagram counts:
    // with chunks of 1000 bytes, 2001 bytes give 3000 / 1000 = 3.
    std::printf("\ndatagrams for all orders: packet %lld, CSV %lld\n",
                qlonglong((full + LargestChunk - 1) / LargestChunk),
                qlonglong((csvBytes.size() + LargestChunk - 1) / LargestChunk));
    return 0;
}
