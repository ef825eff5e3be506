/*
 * Collects a descriptor's bytes until end of file, so that a caller gets a whole script or an
 * error and never a part; readScript() picks the descriptor and puts the source's name before the
 * reason that readToEnd() gives.
 */
#include "ScriptInput.h"

#include "FileDescriptor.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace remotesql::cli {

Result<QByteArray> readToEnd(int fd, qint64 limit)
{
    constexpr qsizetype Piece = 64 * 1024;
    QByteArray bytes;
    for (;;) {
        const qsizetype have = bytes.size();
        bytes.resize(have + Piece);
        const ssize_t n = ::read(fd, bytes.data() + have, size_t(Piece));
        if (n < 0) {
            // Drops the unused room again, so that a resumed read appends right after the bytes
            // already held.
            bytes.resize(have);
            if (errno == EINTR)
                continue;
            return Result<QByteArray>::failure(osErrorText("read", errno));
        }
        bytes.resize(have + n);
        if (n == 0)
            return bytes;
        // Checked after the read, so a script of exactly `limit` bytes passes: its next read
        // returns 0 and ends the loop first.
        if (bytes.size() > limit)
            return Result<QByteArray>::failure(QStringLiteral("the script is larger than %1 bytes").arg(limit));
    }
}

Result<QByteArray> readScript(const QString &name, qint64 limit)
{
    if (name == QLatin1String("-")) {
        Result<QByteArray> bytes = readToEnd(STDIN_FILENO, limit);
        if (!bytes)
            return Result<QByteArray>::failure(QStringLiteral("cannot read standard input: %1").arg(bytes.errorString()));
        return bytes;
    }
    int fd;
    // open() can be interrupted as well, for instance on a FIFO that waits for its writer.
    do {
        fd = ::open(QFile::encodeName(name).constData(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return Result<QByteArray>::failure(QStringLiteral("cannot read %1: %2").arg(name, osErrorText("open", errno)));
    const FileDescriptor file(fd);
    Result<QByteArray> bytes = readToEnd(file.get(), limit);
    if (!bytes)
        return Result<QByteArray>::failure(QStringLiteral("cannot read %1: %2").arg(name, bytes.errorString()));
    return bytes;
}

} // namespace remotesql::cli
