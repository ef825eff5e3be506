#include "TempSpace.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>

namespace remotesql::tempspace {

namespace {
std::atomic<qint64> g_limit{DefaultLimitBytes};
std::atomic<qint64> g_used{0};
std::atomic<qint64> g_peak{0};
std::atomic<bool> g_exceeded{false};

sqlite3_vfs *g_real = nullptr;
sqlite3_vfs g_bounded;

// A temporary file: the real one follows this header in the same block.
struct BoundedFile {
    sqlite3_file base;
    sqlite3_file *real;
    sqlite3_int64 extent; // bytes counted for it: the end of its furthest write
};

BoundedFile *bounded(sqlite3_file *f)
{
    return reinterpret_cast<BoundedFile *>(f);
}

void release(BoundedFile *f, sqlite3_int64 bytes)
{
    g_used.fetch_sub(bytes);
    f->extent -= bytes;
}

int xClose(sqlite3_file *f)
{
    BoundedFile *b = bounded(f);
    release(b, b->extent);
    return b->real->pMethods->xClose(b->real);
}
int xRead(sqlite3_file *f, void *buffer, int amount, sqlite3_int64 offset)
{
    return bounded(f)->real->pMethods->xRead(bounded(f)->real, buffer, amount, offset);
}
int xWrite(sqlite3_file *f, const void *buffer, int amount, sqlite3_int64 offset)
{
    BoundedFile *b = bounded(f);
    const sqlite3_int64 end = offset + amount;
    if (end > b->extent) {
        const qint64 grow = end - b->extent;
        const qint64 now = g_used.fetch_add(grow) + grow;
        if (now > g_limit.load()) {
            g_used.fetch_sub(grow);
            g_exceeded.store(true);
            return SQLITE_FULL;
        }
        b->extent = end;
        qint64 peak = g_peak.load();
        while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
        }
    }
    return b->real->pMethods->xWrite(b->real, buffer, amount, offset);
}
int xTruncate(sqlite3_file *f, sqlite3_int64 size)
{
    BoundedFile *b = bounded(f);
    if (size < b->extent)
        release(b, b->extent - size);
    return b->real->pMethods->xTruncate(b->real, size);
}
int xSync(sqlite3_file *f, int flags)
{
    return bounded(f)->real->pMethods->xSync(bounded(f)->real, flags);
}
int xFileSize(sqlite3_file *f, sqlite3_int64 *size)
{
    return bounded(f)->real->pMethods->xFileSize(bounded(f)->real, size);
}
int xLock(sqlite3_file *f, int level)
{
    return bounded(f)->real->pMethods->xLock(bounded(f)->real, level);
}
int xUnlock(sqlite3_file *f, int level)
{
    return bounded(f)->real->pMethods->xUnlock(bounded(f)->real, level);
}
int xCheckReservedLock(sqlite3_file *f, int *out)
{
    return bounded(f)->real->pMethods->xCheckReservedLock(bounded(f)->real, out);
}
int xFileControl(sqlite3_file *f, int op, void *arg)
{
    return bounded(f)->real->pMethods->xFileControl(bounded(f)->real, op, arg);
}
int xSectorSize(sqlite3_file *f)
{
    return bounded(f)->real->pMethods->xSectorSize(bounded(f)->real);
}
int xDeviceCharacteristics(sqlite3_file *f)
{
    return bounded(f)->real->pMethods->xDeviceCharacteristics(bounded(f)->real);
}

// Version 1: temporary files are never shared-memory or memory-mapped.
const sqlite3_io_methods BoundedMethods = {
        1, xClose, xRead, xWrite, xTruncate, xSync, xFileSize, xLock, xUnlock, xCheckReservedLock,
        xFileControl, xSectorSize, xDeviceCharacteristics, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

int xOpen(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags)
{
    constexpr int Temporary = SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_SUBJOURNAL
            | SQLITE_OPEN_TRANSIENT_DB;
    if (!(flags & Temporary))
        return g_real->xOpen(g_real, name, file, flags, outFlags);
    BoundedFile *b = bounded(file);
    b->real = reinterpret_cast<sqlite3_file *>(b + 1);
    b->real->pMethods = nullptr;
    b->extent = 0;
    const int rc = g_real->xOpen(g_real, name, b->real, flags, outFlags);
    if (rc != SQLITE_OK) {
        if (b->real->pMethods)
            b->real->pMethods->xClose(b->real);
        b->base.pMethods = nullptr;
        return rc;
    }
    b->base.pMethods = &BoundedMethods;
    return SQLITE_OK;
}
} // namespace

Status install(qint64 limitBytes)
{
    g_limit.store(limitBytes);
    if (g_real)
        return success();
    sqlite3_vfs *real = sqlite3_vfs_find(nullptr);
    if (!real)
        return Status::failure(QStringLiteral("SQLite has no file system layer"));
    static_assert(sizeof(BoundedFile) % 8 == 0, "the real file follows, aligned");
    g_bounded = *real;
    g_bounded.zName = "remotesql-bounded-temp";
    g_bounded.szOsFile = int(sizeof(BoundedFile)) + real->szOsFile;
    g_bounded.xOpen = xOpen;
    g_bounded.pNext = nullptr;
    g_real = real;
    if (sqlite3_vfs_register(&g_bounded, 1) != SQLITE_OK) {
        g_real = nullptr;
        return Status::failure(QStringLiteral("SQLite refused the bounded file system layer"));
    }
    return success();
}

qint64 inUse()
{
    return g_used.load();
}
qint64 peak()
{
    return g_peak.load();
}
bool exceeded()
{
    return g_exceeded.load();
}
void clearExceeded()
{
    g_exceeded.store(false);
}

QString exceededText(qint64 limitBytes)
{
    return QStringLiteral("The statement needed more than %1 MB of temporary space (for sorting, grouping or "
                          "intermediate results) and was stopped; nothing it did was kept")
            .arg(limitBytes / (1024 * 1024));
}

} // namespace remotesql::tempspace
