// Owns one file descriptor and closes it exactly once.
#pragma once

#include <unistd.h>
#include <utility>

namespace remotesql {

// Moving hands the descriptor on and leaves -1, which means none is held, so the destructor of a
// moved-from object closes nothing.
class FileDescriptor
{
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : m_fd(fd) { }
    FileDescriptor(FileDescriptor &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) { }
    FileDescriptor &operator=(FileDescriptor &&other) noexcept
    {
        // Moving an object onto itself would otherwise close its descriptor and leave -1.
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    ~FileDescriptor() { reset(); }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    void reset()
    {
        // Descriptor 0 counts as held; m_fd is already -1 when close() runs, so a repeated reset()
        // does nothing.
        if (m_fd >= 0)
            ::close(std::exchange(m_fd, -1));
    }

private:
    int m_fd = -1;
};

} // namespace remotesql
