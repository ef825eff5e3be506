/*
 * Keeps one number per port in a small file, so that a later process can read what an earlier one
 * stored. cover() asks m_floor whether a stamp calls for a new floor, and only then does store()
 * write. load() only returns the number and leaves m_floor as it is.
 */
#include "ReplayFloorFile.h"

#include "FileDescriptor.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace remotesql {

namespace {
// A floor is one decimal number and a line end.
constexpr qsizetype MaxFloorFileBytes = 32;
} // namespace

// Port 4000 gives keyed-floor.4000. The folder must exist before the first write, as store() does
// not create it.
ReplayFloorFile::ReplayFloorFile(const QString &runtimeDir, quint16 port)
    : m_path(runtimeDir + QStringLiteral("/keyed-floor.%1").arg(port))
{
}

std::optional<qint64> ReplayFloorFile::load() const
{
    const QByteArray name = QFile::encodeName(m_path);
    // O_NONBLOCK keeps a FIFO from blocking the open, and O_NOFOLLOW refuses a symbolic link. The
    // checks then use the open descriptor, so they concern the very file that is read.
    FileDescriptor fd(::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > MaxFloorFileBytes)
        return std::nullopt;
    char buffer[MaxFloorFileBytes];
    ssize_t n;
    do {
        n = ::read(fd.get(), buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return std::nullopt;
    bool ok = false;
    const qint64 floor = QByteArray(buffer, qsizetype(n)).trimmed().toLongLong(&ok);
    return ok ? std::optional<qint64>(floor) : std::nullopt;
}

Status ReplayFloorFile::cover(qint64 stampMs)
{
    const std::optional<qint64> floor = m_floor.cover(stampMs);
    if (!floor)
        return success();
    // Remembered as written even when the write fails: one failing write per step, not one
    // per datagram (the guard's floor from the start of the process still holds).
    m_floor.written(*floor);
    return store(*floor);
}

Status ReplayFloorFile::store(qint64 floorMs) const
{
    const QByteArray name = QFile::encodeName(m_path);
    // The process id keeps two processes from writing the same temporary file. It lies beside the
    // target because rename() replaces a file in one step only within a filesystem: a reader finds
    // the old number or the new one, not a part.
    const QByteArray temporary = name + ".tmp." + QByteArray::number(qint64(::getpid()));
    const QByteArray text = QByteArray::number(floorMs) + '\n';
    {
        FileDescriptor fd(::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd.valid())
            return Status::failure(osErrorText("cannot write the replay floor", errno));
        ssize_t n;
        do {
            n = ::write(fd.get(), text.constData(), size_t(text.size()));
        } while (n < 0 && errno == EINTR);
        if (n != ssize_t(text.size())) {
            // A short write sets no errno, so it is reported as a full disk. The error is saved
            // first because unlink() may change errno.
            const int error = n < 0 ? errno : ENOSPC;
            ::unlink(temporary.constData());
            return Status::failure(osErrorText("cannot write the replay floor", error));
        }
    }
    if (::rename(temporary.constData(), name.constData()) != 0) {
        const int error = errno;
        ::unlink(temporary.constData());
        return Status::failure(osErrorText("cannot write the replay floor", error));
    }
    return success();
}

} // namespace remotesql
