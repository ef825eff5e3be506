#include "MessageBus.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QLoggingCategory>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcRelay, "remotesql.relay", QtWarningMsg)

namespace remotesql {

namespace {
constexpr char SocketSuffix[] = ".sock";
constexpr qsizetype ShortMessageBytes = 16;
constexpr qsizetype ResultMessageBytes = 24; // without the page words
constexpr qsizetype MessageBytes = 36;
// Notifications read with one call.
constexpr unsigned ReadBatch = 8;

bool fillAddress(const QString &path, sockaddr_un *address)
{
    const QByteArray native = QFile::encodeName(path);
    if (native.size() >= qsizetype(sizeof address->sun_path))
        return false;
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, native.constData(), size_t(native.size()));
    return true;
}
} // namespace

struct MessageBus::ReadSlot {
    quint32 words[9];
    char inlined[MaxInlineBytes];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    iovec iov[2];
};

quint32 registerMessage(const QByteArray &name)
{
    // FNV-1a, kept in the range window systems give registered messages.
    quint32 hash = 2166136261u;
    for (const char c : name) {
        hash ^= quint8(c);
        hash *= 16777619u;
    }
    return 0xC000u + hash % 0x3FFFu;
}

QString MessageBus::runtimeDir(const QString &explicitDir)
{
    if (!explicitDir.isEmpty())
        return explicitDir;
    const QString env = qEnvironmentVariable("REMOTESQL_RUNTIME_DIR");
    if (!env.isEmpty())
        return env;
    const QString xdg = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return xdg + QStringLiteral("/remotesql");
    // Never a predictable name in a folder everyone may write to: another user could take it
    // first and lock this user out of the channel.
    return QDir::homePath() + QStringLiteral("/.local/state/remotesql/run");
}

Status MessageBus::prepareRuntimeDir(const QString &dir)
{
    const QByteArray path = QFile::encodeName(dir);
    const QString parent = QFileInfo(dir).absolutePath();
    if (!QFileInfo::exists(parent) && !QDir().mkpath(parent))
        return Status::failure(QStringLiteral("Cannot create the folder %1").arg(parent));
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return Status::failure(osErrorText("cannot create the runtime folder", errno));
    return checkRuntimeDir(dir);
}

Status MessageBus::checkRuntimeDir(const QString &dir)
{
    const QByteArray path = QFile::encodeName(dir);
    struct stat st = {};
    if (::lstat(path.constData(), &st) != 0)
        return Status::failure(osErrorText("cannot inspect the runtime folder", errno));
    if (!S_ISDIR(st.st_mode))
        return Status::failure(QStringLiteral("The runtime folder %1 is not a folder").arg(dir));
    if (st.st_uid != ::geteuid())
        return Status::failure(QStringLiteral("The runtime folder %1 belongs to another user").arg(dir));
    if ((st.st_mode & 077) != 0)
        return Status::failure(QStringLiteral("The runtime folder %1 is open to other users").arg(dir));
    return success();
}

Result<std::unique_ptr<MessageBus>> MessageBus::open(const QString &dir, quint32 id, Receiver receiver)
{
    using R = Result<std::unique_ptr<MessageBus>>;
    if (Status s = prepareRuntimeDir(dir); !s)
        return R::failure(s.errorString());
    std::unique_ptr<MessageBus> bus(new MessageBus);
    bus->m_dir = dir;
    bus->m_id = id;
    bus->m_path = bus->socketPath(id);
    bus->m_receiver = std::move(receiver);

    sockaddr_un address;
    if (!fillAddress(bus->m_path, &address))
        return R::failure(QStringLiteral("The runtime folder path is too long: %1").arg(dir));
    bus->m_fd = FileDescriptor(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!bus->m_fd.valid())
        return R::failure(osErrorText("cannot create the notification socket", errno));
    // A socket left by an earlier process with our id (ids are reused once a process is gone).
    ::unlink(address.sun_path);
    if (::bind(bus->m_fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return R::failure(osErrorText("cannot bind the notification socket", errno));

    // Sockets of processes that were killed cannot be removed by them: whoever joins next does.
    bus->sweepStale();

    bus->m_notifier = std::make_unique<QSocketNotifier>(bus->m_fd.get(), QSocketNotifier::Read);
    MessageBus *raw = bus.get();
    QObject::connect(bus->m_notifier.get(), &QSocketNotifier::activated, [raw] { raw->readPending(); });
    return R(std::move(bus));
}

MessageBus::~MessageBus()
{
    // Notifications still waiting for room carry results already acknowledged to their
    // senders: they are handed over before the bus goes, for a short while at the most.
    drainPending(DrainAtExitMs);
    m_notifier.reset();
    if (m_fd.valid() && !m_path.isEmpty())
        ::unlink(QFile::encodeName(m_path).constData());
}

QString MessageBus::socketPath(const QString &dir, quint32 id)
{
    return dir + QLatin1Char('/') + QString::number(id) + QLatin1String(SocketSuffix);
}

bool MessageBus::joined(const QString &dir, quint32 id)
{
    return QFile::exists(socketPath(dir, id));
}

void MessageBus::announce(const QString &dir, const TMessage &message)
{
    if (!checkRuntimeDir(dir))
        return;
    // Sent from a socket of no name: nothing of this process appears in the folder.
    MessageBus sender;
    sender.m_dir = dir;
    sender.m_fd = FileDescriptor(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sender.m_fd.valid())
        sender.broadcast(message);
}

namespace {
// One notification on `fd`, to `address` when the socket is not connected. Returns 0 or errno.
int sendMessage(int fd, const sockaddr_un *address, const TMessage &message)
{
    quint32 words[9] = {message.target, message.msg, message.wParam, message.lParam,
                        message.request, message.source, message.page,
                        message.lastPage ? 1u : 0u, message.from};
    // The bytes inline after the words, or the memory's descriptor: never both.
    const bool inlined = message.local && !(message.memory && message.memory->valid());
    if (inlined && message.local->size() > MessageBus::MaxInlineBytes)
        return EMSGSIZE;
    iovec iov[2] = {{words, sizeof words}, {}};
    if (inlined)
        iov[1] = {const_cast<char *>(message.local->constData()), size_t(message.local->size())};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg = {};
    if (address) {
        msg.msg_name = const_cast<sockaddr_un *>(address);
        msg.msg_namelen = sizeof *address;
    }
    msg.msg_iov = iov;
    msg.msg_iovlen = inlined ? 2 : 1;
    if (message.memory && message.memory->valid()) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        const int memoryFd = message.memory->get();
        std::memcpy(CMSG_DATA(c), &memoryFd, sizeof memoryFd);
    }
    ssize_t n;
    do {
        n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n == ssize_t(sizeof words + iov[1].iov_len))
        return 0;
    return n < 0 ? errno : EMSGSIZE;
}
} // namespace

MessageBus::Delivery MessageBus::sendTo(quint32 target, const QString &path, const TMessage &message, bool mayQueue)
{
    // Behind notifications already waiting for this process: after them, in order.
    if (const auto it = m_pending.find(target); it != m_pending.end())
        return mayQueue && queue(it->second, message) ? Delivery::Queued : Delivery::Failed;
    sockaddr_un address;
    if (!fillAddress(path, &address))
        return Delivery::Gone;
    const int error = sendMessage(m_fd.get(), &address, message);
    if (error == 0)
        return Delivery::Delivered;
    if (error == ECONNREFUSED || error == ENOENT)
        return Delivery::Gone;
    if (error != EAGAIN && error != EWOULDBLOCK) {
        qCWarning(lcRelay) << "notification to" << path << "not delivered:" << std::strerror(error);
        return Delivery::Failed;
    }
    // Its queue is full (it holds a handful): a socket connected to it is told when there is
    // room, which an unconnected one cannot be. Nothing here waits for it.
    if (!mayQueue || m_pending.size() >= MaxPendingTargets)
        return Delivery::Failed;
    FileDescriptor fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()
        || ::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        return errno == ECONNREFUSED || errno == ENOENT ? Delivery::Gone : Delivery::Failed;
    Pending &pending = m_pending[target];
    pending.fd = std::move(fd);
    pending.writable = std::make_unique<QSocketNotifier>(pending.fd.get(), QSocketNotifier::Write);
    QObject::connect(pending.writable.get(), &QSocketNotifier::activated, pending.writable.get(),
                     [this, target] { flushPending(target); });
    queue(pending, message);
    return Delivery::Queued;
}

bool MessageBus::queue(Pending &pending, const TMessage &message)
{
    if (pending.messages.size() >= MaxPendingPerTarget) {
        qCWarning(lcRelay) << "notification to process" << message.target << "not delivered:"
                           << MaxPendingPerTarget << "already wait for it";
        return false;
    }
    pending.messages.push_back(message);
    return true;
}

void MessageBus::drainPending(int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    for (auto &[target, pending] : m_pending) {
        pending.writable.reset();
        while (!pending.messages.empty()) {
            const int error = sendMessage(pending.fd.get(), nullptr, pending.messages.front());
            if (error == 0) {
                pending.messages.pop_front();
                continue;
            }
            const qint64 left = timeoutMs - clock.elapsed();
            if ((error != EAGAIN && error != EWOULDBLOCK) || left <= 0)
                break;
            pollfd p{pending.fd.get(), POLLOUT, 0};
            if (::poll(&p, 1, int(left)) < 0 && errno != EINTR)
                break;
        }
        if (!pending.messages.empty())
            qCWarning(lcRelay) << pending.messages.size() << "notifications to process" << target
                               << "not delivered before this process ended";
    }
    m_pending.clear();
}

void MessageBus::flushPending(quint32 target)
{
    const auto it = m_pending.find(target);
    if (it == m_pending.end())
        return;
    Pending &pending = it->second;
    while (!pending.messages.empty()) {
        const int error = sendMessage(pending.fd.get(), nullptr, pending.messages.front());
        if (error == EAGAIN || error == EWOULDBLOCK)
            return; // still full: the notifier fires again when there is room
        if (error != 0) {
            qCWarning(lcRelay) << pending.messages.size() << "notifications to process" << target
                               << "not delivered:" << std::strerror(error);
            break;
        }
        pending.messages.pop_front();
    }
    // The notifier goes later: this may run from its own signal.
    pending.writable->setEnabled(false);
    pending.writable.release()->deleteLater();
    m_pending.erase(it);
}

bool MessageBus::hasTarget(quint32 id) const
{
    return id == m_id || QFile::exists(socketPath(id));
}

Status MessageBus::post(quint32 target, const TMessage &message)
{
    switch (sendTo(target, socketPath(target), message)) {
    case Delivery::Delivered:
    case Delivery::Queued:
        return success();
    case Delivery::Gone:
        return Status::failure(QStringLiteral("process %1 is gone").arg(target));
    case Delivery::Failed:
        break;
    }
    return Status::failure(QStringLiteral("process %1 reads no notifications: too many wait for it")
                                   .arg(target));
}

void MessageBus::broadcast(const TMessage &message)
{
    const QStringList sockets = QDir(m_dir).entryList({QStringLiteral("*") + QLatin1String(SocketSuffix)},
                                                      QDir::System | QDir::Files);
    for (const QString &name : sockets) {
        const QString path = m_dir + QLatin1Char('/') + name;
        bool isId = false;
        const quint32 id = name.chopped(int(sizeof SocketSuffix) - 1).toUInt(&isId);
        if (!isId || path == m_path)
            continue;
        TMessage addressed = message;
        addressed.target = id; // each process receives it at its own application
        // A hint to whoever reads: one that does not read now is not waited for, not even
        // when this process ends (it finds out as a process whose holder was killed does).
        if (sendTo(id, path, addressed, false) == Delivery::Gone)
            QFile::remove(path); // its process is gone
    }
}

void MessageBus::sweepStale()
{
    const QStringList sockets = QDir(m_dir).entryList({QStringLiteral("*") + QLatin1String(SocketSuffix)},
                                                      QDir::System | QDir::Files);
    for (const QString &name : sockets) {
        const QString path = m_dir + QLatin1Char('/') + name;
        sockaddr_un address;
        if (path == m_path || !fillAddress(path, &address))
            continue;
        // An empty datagram: a live process reads and ignores it; nobody there refuses it.
        const char none = 0;
        if (::sendto(m_fd.get(), &none, 0, MSG_DONTWAIT | MSG_NOSIGNAL,
                     reinterpret_cast<sockaddr *>(&address), sizeof address) < 0
            && errno == ECONNREFUSED)
            QFile::remove(path);
    }
}

void MessageBus::readPending()
{
    // Several at a time: one call takes what waits, and a batch that comes short says the socket
    // is empty (no further call to hear EAGAIN). A bounded number per wake-up: a flood of
    // notifications cannot keep the event loop here.
    static_assert(MaxReadPerWake % ReadBatch == 0);
    if (!m_readSlots)
        m_readSlots.reset(new ReadSlot[ReadBatch]);
    ReadSlot *slots = m_readSlots.get();
    mmsghdr headers[ReadBatch];
    for (int read = 0; read < MaxReadPerWake; read += int(ReadBatch)) {
        // (A receiver's nested loop may read into the slots too: by then this batch is taken.)
        for (unsigned i = 0; i < ReadBatch; ++i) {
            ReadSlot &slot = slots[i];
            std::memset(slot.words, 0, sizeof slot.words);
            slot.iov[0] = {slot.words, sizeof slot.words};
            slot.iov[1] = {slot.inlined, sizeof slot.inlined};
            headers[i] = {};
            headers[i].msg_hdr.msg_iov = slot.iov;
            headers[i].msg_hdr.msg_iovlen = 2;
            headers[i].msg_hdr.msg_control = slot.control;
            headers[i].msg_hdr.msg_controllen = sizeof slot.control;
        }
        const int got = ::recvmmsg(m_fd.get(), headers, ReadBatch, MSG_DONTWAIT | MSG_CMSG_CLOEXEC, nullptr);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int i = 0; i < got; ++i) {
            const msghdr &msg = headers[i].msg_hdr;
            const ReadSlot &slot = slots[i];
            const qsizetype n = qsizetype(headers[i].msg_len);
            // Every descriptor that came is owned at once, so none leaks whatever the message is.
            std::shared_ptr<FileDescriptor> memory;
            for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(const_cast<msghdr *>(&msg), c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
                    continue;
                const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t k = 0; k < count; ++k) {
                    int fd;
                    std::memcpy(&fd, CMSG_DATA(c) + k * sizeof(int), sizeof fd);
                    auto owned = std::make_shared<FileDescriptor>(fd);
                    if (!memory)
                        memory = std::move(owned);
                }
            }
            // Bytes inline come only after all nine words, and never beside a descriptor.
            const bool hasInline = n > MessageBytes;
            if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0
                || (n != MessageBytes && n != ResultMessageBytes && n != ShortMessageBytes && !hasInline)
                || (hasInline && memory))
                continue; // not one of ours
            const quint32 *words = slot.words;
            TMessage message(words[0], words[1], words[2], words[3]);
            message.request = words[4];
            message.source = words[5];
            message.page = words[6];
            message.lastPage = (words[7] & 1u) != 0;
            message.from = words[8];
            message.memory = std::move(memory);
            if (hasInline)
                message.local = QByteArray(slot.inlined, n - MessageBytes);
            m_received.push_back(std::move(message));
        }
        // Those still waiting from an outer call of this (a receiver's nested loop) go first.
        while (!m_received.empty()) {
            const TMessage message = std::move(m_received.front());
            m_received.pop_front();
            m_receiver(message);
        }
        if (got < int(ReadBatch))
            return;
    }
}

} // namespace remotesql
