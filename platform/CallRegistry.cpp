#include "CallRegistry.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace remotesql {

namespace {
constexpr char Prefix[] = "calls-";
constexpr size_t TableBytes = size_t(CallRegistry::MaxCalls) * sizeof(quint64);
// Other processes' tables kept mapped at once; past it they are mapped again as needed.
constexpr size_t MaxMappings = 256;

constexpr quint64 Used = quint64(1) << 63;
// Every call of this process takes a small result inline (an earlier program's table lacks it).
constexpr quint64 TakesInline = quint64(1) << 62;

quint64 slotValue(quint16 request, quint32 destination)
{
    return Used | TakesInline | (quint64(destination) << 16) | request;
}

// A process that is gone for good: no signal can reach it.
bool processGone(quint32 id)
{
    return id != 0 && ::kill(pid_t(id), 0) != 0 && errno == ESRCH;
}
} // namespace

struct CallRegistry::Mapping {
    const quint64 *slots = nullptr;
    dev_t device = 0;
    ino_t inode = 0;

    ~Mapping()
    {
        if (slots)
            ::munmap(const_cast<quint64 *>(slots), TableBytes);
    }
};

QString CallRegistry::fileName(const QString &dir, quint32 id)
{
    return dir + QLatin1Char('/') + QLatin1String(Prefix) + QString::number(id);
}

CallRegistry::CallRegistry(const QString &dir, quint32 id)
    : m_dir(dir), m_path(fileName(dir, id)), m_id(id), m_own(new quint64[MaxCalls]()), m_slots(m_own.get())
{
}

Status CallRegistry::share()
{
    if (shared())
        return success();
    // Tables that processes killed outright left behind.
    const QStringList names = QDir(m_dir).entryList({QLatin1String(Prefix) + QLatin1Char('*')}, QDir::Files);
    for (const QString &name : names) {
        bool isId = false;
        const quint32 other = name.mid(int(sizeof Prefix) - 1).toUInt(&isId);
        if (isId && other != m_id && processGone(other))
            ::unlink(QFile::encodeName(m_dir + QLatin1Char('/') + name).constData());
    }
    const QByteArray path = QFile::encodeName(m_path);
    // A table left by an earlier process with our id goes: a reader mapped to it sees it is
    // another file than ours.
    ::unlink(path.constData());
    FileDescriptor fd(::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid())
        return Status::failure(osErrorText("cannot create the table of waiting calls", errno));
    const auto fail = [&](const char *what) {
        const int error = errno;
        ::unlink(path.constData());
        return Status::failure(osErrorText(what, error));
    };
    if (::ftruncate(fd.get(), off_t(TableBytes)) != 0)
        return fail("cannot size the table of waiting calls");
    void *mapped = ::mmap(nullptr, TableBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (mapped == MAP_FAILED)
        return fail("cannot map the table of waiting calls");
    auto *slots = static_cast<quint64 *>(mapped);
    // The calls that wait already are in the file before anyone can look for them there.
    for (int i = 0; i < MaxCalls; ++i)
        __atomic_store_n(&slots[i], m_own[size_t(i)], __ATOMIC_RELEASE);
    m_slots = slots;
    m_own.reset();
    m_fd = std::move(fd);
    return success();
}

CallRegistry::~CallRegistry()
{
    m_others.clear();
    if (shared()) {
        ::munmap(m_slots, TableBytes);
        ::unlink(QFile::encodeName(m_path).constData());
    }
}

bool CallRegistry::add(quint16 request, quint32 destination)
{
    const std::pair<quint16, quint32> key{request, destination};
    if (m_slotOf.count(key))
        return true;
    if (int(m_slotOf.size()) >= MaxCalls)
        return false;
    for (int tried = 0; tried < MaxCalls; ++tried) {
        const int slot = (m_nextFree + tried) % MaxCalls;
        if (__atomic_load_n(&m_slots[slot], __ATOMIC_RELAXED) != 0)
            continue;
        // Released before the statement leaves: whoever reads the slot after the answer came
        // sees all of it.
        __atomic_store_n(&m_slots[slot], slotValue(request, destination), __ATOMIC_RELEASE);
        m_slotOf.emplace(key, slot);
        m_nextFree = (slot + 1) % MaxCalls;
        return true;
    }
    return false;
}

void CallRegistry::remove(quint16 request, quint32 destination)
{
    const auto it = m_slotOf.find({request, destination});
    if (it == m_slotOf.end())
        return;
    __atomic_store_n(&m_slots[it->second], quint64(0), __ATOMIC_RELEASE);
    m_slotOf.erase(it);
}

CallRegistry::Mapping *CallRegistry::mappingOf(quint32 id)
{
    const QByteArray path = QFile::encodeName(fileName(m_dir, id));
    struct stat st = {};
    // (The user this process runs as does not change.)
    static const uid_t user = ::geteuid();
    if (::stat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != user
        || size_t(st.st_size) != TableBytes) {
        m_others.erase(id);
        return nullptr;
    }
    const auto it = m_others.find(id);
    if (it != m_others.end() && it->second->device == st.st_dev && it->second->inode == st.st_ino)
        return it->second.get();
    m_others.erase(id);
    const FileDescriptor fd(::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid())
        return nullptr;
    struct stat opened = {};
    if (::fstat(fd.get(), &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev)
        return nullptr;
    void *mapped = ::mmap(nullptr, TableBytes, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    if (m_others.size() >= MaxMappings)
        m_others.clear();
    auto mapping = std::make_unique<Mapping>();
    mapping->slots = static_cast<const quint64 *>(mapped);
    mapping->device = opened.st_dev;
    mapping->inode = opened.st_ino;
    return m_others.emplace(id, std::move(mapping)).first->second.get();
}

bool CallRegistry::waits(quint32 id, quint16 request, const std::function<bool(quint32 destination)> &matches,
                         bool *takesInline)
{
    const Mapping *m = mappingOf(id);
    if (!m)
        return false;
    for (int i = 0; i < MaxCalls; ++i) {
        const quint64 v = __atomic_load_n(&m->slots[i], __ATOMIC_ACQUIRE);
        if ((v & Used) == 0)
            continue;
        const quint16 r = quint16(v & 0xFFFF);
        const quint32 destination = quint32((v >> 16) & 0xFFFFFFFFu);
        if ((request == 0 || r == request) && matches(destination)) {
            if (takesInline)
                *takesInline = (v & TakesInline) != 0;
            return true;
        }
    }
    return false;
}

} // namespace remotesql
