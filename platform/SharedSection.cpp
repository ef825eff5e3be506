/*
 * Opens named POSIX shared memory, checks the descriptor before anything is mapped, and hands the
 * mapping to a move-only owner that unmaps it on destruction. Both ways of opening take the same
 * path: shm_open, checkOwned, then map. Unmapping leaves the name in place; that goes only through
 * unlink.
 */
#include "SharedSection.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace remotesql {

namespace {
QByteArray posixName(const QString &name)
{
    return '/' + QFile::encodeName(name);
}

// Ours alone, of at least `size` bytes (growing it when `grow`).
Status checkOwned(int fd, const QString &name, qsizetype size, bool grow)
{
    struct stat st = {};
    if (::fstat(fd, &st) != 0)
        return Status::failure(osErrorText("cannot inspect the shared section", errno));
    // The mask covers all group and other bits: 0600 passes, 0640 leaves 040 and is refused with
    // the same text as a foreign owner.
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return Status::failure(QStringLiteral("The shared section %1 belongs to another user").arg(name));
    // Touching mapped pages past the object's end raises SIGBUS, so a short section is grown or
    // refused here. A longer one is never shrunk.
    if (st.st_size < size) {
        if (!grow)
            return Status::failure(QStringLiteral("The shared section %1 is too small").arg(name));
        if (::ftruncate(fd, size) != 0)
            return Status::failure(osErrorText("cannot size the shared section", errno));
    }
    return success();
}
} // namespace

SharedSection::SharedSection(SharedSection &&other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)),
      m_size(std::exchange(other.m_size, 0)),
      m_writable(other.m_writable)
{
}

SharedSection &SharedSection::operator=(SharedSection &&other) noexcept
{
    // Without this test, self-assignment would unmap the section it is meant to keep.
    if (this != &other) {
        release();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_writable = other.m_writable;
    }
    return *this;
}

SharedSection::~SharedSection()
{
    release();
}

void SharedSection::release()
{
    // Clearing the pointer makes a second call harmless; m_size must still hold the mapped length
    // here.
    if (m_data)
        ::munmap(std::exchange(m_data, nullptr), size_t(m_size));
    m_size = 0;
}

Result<SharedSection> SharedSection::map(FileDescriptor fd, qsizetype size, bool writable)
{
    // The mapping outlives the descriptor, which need not stay open.
    void *data = ::mmap(nullptr, size_t(size), writable ? PROT_READ | PROT_WRITE : PROT_READ,
                        MAP_SHARED, fd.get(), 0);
    if (data == MAP_FAILED)
        return Result<SharedSection>::failure(osErrorText("cannot map the shared section", errno));
    SharedSection s;
    s.m_data = data;
    s.m_size = size;
    s.m_writable = writable;
    return Result<SharedSection>(std::move(s));
}

Result<SharedSection> SharedSection::createOrOpen(const QString &name, qsizetype size)
{
    using R = Result<SharedSection>;
    const QByteArray native = posixName(name);
    // The mode applies only on creation; an existing section keeps its own, hence the check below.
    FileDescriptor fd(::shm_open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid())
        return R::failure(osErrorText("cannot open the shared section", errno));
    if (Status s = checkOwned(fd.get(), name, size, true); !s)
        return R::failure(s.errorString());
    return map(std::move(fd), size, true);
}

Result<SharedSection> SharedSection::openReadOnly(const QString &name, qsizetype size)
{
    using R = Result<SharedSection>;
    const QByteArray native = posixName(name);
    FileDescriptor fd(::shm_open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0));
    if (!fd.valid())
        return R::failure(osErrorText("cannot open the shared section", errno));
    if (Status s = checkOwned(fd.get(), name, size, false); !s)
        return R::failure(s.errorString());
    // mmap rejects a length of zero, so this succeeds with an unmapped section whose isValid() is
    // false.
    if (size == 0)
        return SharedSection();
    return map(std::move(fd), size, false);
}

void SharedSection::unlink(const QString &name)
{
    ::shm_unlink(posixName(name).constData());
}

} // namespace remotesql
