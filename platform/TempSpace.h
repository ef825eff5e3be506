// A bound on the temporary files SQLite makes in this process (sorts, groupings, intermediate
// results, statement journals): the bytes they hold at once are counted as they are written,
// and a write past the bound fails with SQLITE_FULL, so the statement ends with "database or
// disk is full" instead of filling the disk (or, on tmpfs, the machine's shared memory).
// Installed as SQLite's default file system layer before the first connection opens; it
// counts only temporary files: the database, its journal and its write-ahead log are passed
// through as they are.
#pragma once

#include "Result.h"

#include <QString>

namespace remotesql::tempspace {

// One statement's temporary files, at most.
inline constexpr qint64 DefaultLimitBytes = 256LL * 1024 * 1024;

Status install(qint64 limitBytes = DefaultLimitBytes);
// The bytes temporary files hold now, and the most they held since start.
qint64 inUse();
qint64 peak();
// Whether a write was refused for the bound since the last clearExceeded().
bool exceeded();
void clearExceeded();
// What the requester is told when the bound stopped its statement.
QString exceededText(qint64 limitBytes = DefaultLimitBytes);

} // namespace remotesql::tempspace
