// Where a serving process keeps the floor of its replay guard (ReplayFloor) for the process that
// holds the port after it: one small file in the machine's runtime folder, per port. Written
// whole or not at all (a temporary file renamed over it), read without following a link or
// waiting on anything that is not a regular file.
#pragma once

#include "KeyedEnvelope.h"
#include "Result.h"

#include <QString>

namespace remotesql {

class ReplayFloorFile
{
public:
    // The file for `port` in `runtimeDir`.
    ReplayFloorFile(const QString &runtimeDir, quint16 port);

    const QString &path() const { return m_path; }
    // The floor written last; nullopt when there is none or it cannot be read.
    std::optional<qint64> load() const;
    // Before acting on a datagram stamped `stampMs`: writes a floor past it unless the one
    // written covers it.
    Status cover(qint64 stampMs);

private:
    Status store(qint64 floorMs) const;

    QString m_path;
    ReplayFloor m_floor;
};

} // namespace remotesql
