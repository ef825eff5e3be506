#include "FuzzTargets.h"

#include "DataPacket.h"
#include "TransferTable.h"

#include <QString>

#include <cstdlib>

using namespace remotesql;

int fuzzDatagrams(const uint8_t *data, size_t size)
{
    TransferTable table({SharedSectionSize, 8, 1000});
    static const QString sources[] = {QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2"),
                                      QStringLiteral("10.0.0.9")};
    qint64 now = 0;
    size_t at = 0;
    while (at + 2 <= size) {
        const size_t length = size_t(data[at]) * 40; // up to 10200 bytes: past the buffer too
        const QString &source = sources[data[at + 1] % 3];
        now += data[at + 1] >> 4;
        at += 2;
        const size_t take = std::min(length, size - at);
        const auto out = table.feed(source, QByteArrayView(reinterpret_cast<const char *>(data + at), qsizetype(take)), now * 100);
        if (out.verdict == TransferTable::Verdict::Complete && out.payload.size() != qsizetype(out.header.Size))
            std::abort();
        if (table.size() > 8 || table.bufferedBytes() > 8 * SharedSectionSize)
            std::abort();
        at += take;
    }
    return 0;
}

int fuzzDataPacket(const uint8_t *data, size_t size)
{
    const Result<DataTable> table = decodePacket(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
    if (!table)
        return 0;
    for (const QVariantList &row : table->rows) {
        if (row.size() != table->columns.size())
            std::abort();
        for (qsizetype i = 0; i < row.size(); ++i) {
            if (!valueFits(row[i], table->columns[i].type))
                std::abort();
        }
    }
    const Result<DataTable> again = decodePacket(encodePacket(table.value()));
    if (!again || again->rows.size() != table->rows.size())
        std::abort();
    return 0;
}
