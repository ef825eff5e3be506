// A named section of shared memory (POSIX shared memory, mode 0600), mapped into the process.
//
// The serving process of a machine leaves each result for a requesting process in the section
// named after the requester, and keeps the section (and its mapping) until it ends; the
// requester opens it read-only, copies the result out, and lets go. A section that exists but
// belongs to another user, or is open to others, is refused: it is never read or written.
#pragma once

#include "FileDescriptor.h"
#include "Result.h"

#include <QByteArrayView>
#include <QString>

namespace remotesql {

class SharedSection
{
public:
    SharedSection() = default;
    SharedSection(SharedSection &&other) noexcept;
    SharedSection &operator=(SharedSection &&other) noexcept;
    SharedSection(const SharedSection &) = delete;
    SharedSection &operator=(const SharedSection &) = delete;
    ~SharedSection();

    // Opens the section, creating it with `size` bytes when it does not exist yet.
    static Result<SharedSection> createOrOpen(const QString &name, qsizetype size);
    // Opens an existing section for reading; it must hold at least `size` bytes.
    static Result<SharedSection> openReadOnly(const QString &name, qsizetype size);
    // Removes the name; mappings that exist stay valid until they go.
    static void unlink(const QString &name);

    bool isValid() const { return m_data != nullptr; }
    qsizetype size() const { return m_size; }
    const char *constData() const { return static_cast<const char *>(m_data); }
    char *data() { return m_writable ? static_cast<char *>(m_data) : nullptr; }

private:
    static Result<SharedSection> map(FileDescriptor fd, qsizetype size, bool writable);
    void release();

    void *m_data = nullptr;
    qsizetype m_size = 0;
    bool m_writable = false;
};

} // namespace remotesql
