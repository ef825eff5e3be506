/*
 * Copies bytes into an anonymous memory file and freezes it; on the other side, checks the freeze
 * before copying the bytes out. Both functions use the same seal mask, so the reader demands every
 * seal the writer set. The reader leaves the descriptor open for its caller.
 */
#include "SealedMemory.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace remotesql {

namespace {
constexpr int RequiredSeals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
} // namespace

Result<FileDescriptor> createSealedMemory(const QString &name, QByteArrayView bytes)
{
    using R = Result<FileDescriptor>;
    // Without MFD_ALLOW_SEALING the file could take no seals later.
    FileDescriptor fd(::memfd_create(QFile::encodeName(name).constData(),
                                     MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd.valid())
        return R::failure(osErrorText("cannot create shared memory", errno));
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + written, size_t(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        // A write that returns zero sets no errno, so EIO is reported for it.
        if (n <= 0)
            return R::failure(osErrorText("cannot fill shared memory", n < 0 ? errno : EIO));
        written += n;
    }
    // Sealing comes last, since F_SEAL_WRITE would refuse the writes above.
    if (::fcntl(fd.get(), F_ADD_SEALS, RequiredSeals) != 0)
        return R::failure(osErrorText("cannot seal shared memory", errno));
    return R(std::move(fd));
}

Result<QByteArray> readSealedMemory(int fd, qsizetype maxBytes)
{
    using R = Result<QByteArray>;
    const int seals = ::fcntl(fd, F_GET_SEALS);
    // Checked before the size: with these seals the length read next can no longer change.
    if (seals < 0 || (seals & RequiredSeals) != RequiredSeals)
        return R::failure(QStringLiteral("The shared memory is not sealed"));
    struct stat st = {};
    if (::fstat(fd, &st) != 0)
        return R::failure(osErrorText("cannot inspect shared memory", errno));
    if (st.st_size < 0 || st.st_size > maxBytes)
        return R::failure(QStringLiteral("The shared memory holds %1 bytes, more than %2")
                                  .arg(qlonglong(st.st_size)).arg(maxBytes));
    QByteArray bytes(qsizetype(st.st_size), Qt::Uninitialized);
    qsizetype got = 0;
    while (got < bytes.size()) {
        // Reads at an explicit offset, because a passed descriptor shares the writer's file
        // position, which filling left at the end.
        const ssize_t n = ::pread(fd, bytes.data() + got, size_t(bytes.size() - got), got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return R::failure(osErrorText("cannot read shared memory", n < 0 ? errno : EIO));
        got += n;
    }
    return R(std::move(bytes));
}

} // namespace remotesql
