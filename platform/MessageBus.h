// Posted notifications between the processes of one machine (of one user).
//
// Every process that opens the bus binds a Unix datagram socket named after its requester id
// in the runtime folder; posting to a process sends one datagram to its socket, broadcasting
// sends one to every socket in the folder. The folder is created mode 0700 and refused when it
// belongs to another user or is open to others, so only the user's own processes can post.
// Received notifications are handed to a callback from the thread's event loop; they keep
// arriving while a modal dialog runs its own loop.
//
// A notification on the wire: nine u32 in host order: target, message number, wParam, lParam,
// request, source, page, last page, sender; a notification's memory travels as a passed
// descriptor (SCM_RIGHTS), or, up to MaxInlineBytes and only to a process that said it takes
// them (CallRegistry), its bytes follow the nine words in the same datagram (TMessage::local):
// a 38-byte answer then costs no memfd to make, pass, check, read and close. Six and four u32
// (older forms) are read with the missing words 0.
#pragma once

#include "Application.h"
#include "FileDescriptor.h"
#include "Result.h"

#include <QSocketNotifier>
#include <QString>

#include <deque>
#include <functional>
#include <map>
#include <memory>

namespace remotesql {

class MessageBus
{
public:
    using Receiver = std::function<void(const TMessage &)>;

    // The folder: `explicitDir` when set, else $REMOTESQL_RUNTIME_DIR, else
    // $XDG_RUNTIME_DIR/remotesql, else ~/.local/state/remotesql/run.
    static QString runtimeDir(const QString &explicitDir = {});
    // Creates the folder (mode 0700) or checks that it is this user's alone.
    static Status prepareRuntimeDir(const QString &dir);
    // Whether a process with this id has joined the bus in `dir`; creates nothing.
    static bool joined(const QString &dir, quint32 id);
    // broadcast() from a process that has not joined the bus in `dir`: nothing when the folder
    // is not there (nobody can be listening) or is not this user's alone; creates nothing.
    static void announce(const QString &dir, const TMessage &message);

    // The most bytes a notification carries inline (see above); more go in sealed memory. Small
    // enough that the notifications the bus lets wait for one process stay within a socket's
    // send buffer.
    static constexpr qsizetype MaxInlineBytes = 1024;

    static Result<std::unique_ptr<MessageBus>> open(const QString &dir, quint32 id, Receiver receiver);
    ~MessageBus();

    const QString &dir() const { return m_dir; }

    // Whether a process with this id has joined the bus (and not left it in order).
    bool hasTarget(quint32 id) const;
    // Delivers, or says why not (the process is gone, or too many notifications wait for it).
    // Never waits: a process whose queue is full gets its notifications in order as soon as it
    // reads, MaxPendingPerTarget at the most, for MaxPendingTargets processes at once.
    static constexpr size_t MaxPendingPerTarget = 64;
    static constexpr size_t MaxPendingTargets = 16;
    Status post(quint32 target, const TMessage &message);
    // To every other process on the bus, each as its target; sockets whose process is gone are
    // removed. Unlike post(), a process whose queue is full does not get it: a broadcast is a
    // hint, and nothing (this process's end included) waits for a process that does not read.
    void broadcast(const TMessage &message);

private:
    MessageBus() = default;
    static QString socketPath(const QString &dir, quint32 id);
    QString socketPath(quint32 id) const { return socketPath(m_dir, id); }
    // The folder is there, a folder, this user's and closed to others.
    static Status checkRuntimeDir(const QString &dir);
    static constexpr int MaxReadPerWake = 64;
    enum class Delivery { Delivered, Queued, Gone, Failed };
    struct Pending {
        FileDescriptor fd; // connected to the process's socket
        std::unique_ptr<QSocketNotifier> writable;
        std::deque<TMessage> messages;
    };
    // Sends at once, or (mayQueue) queues behind what waits for room; without mayQueue a
    // message that finds no room fails.
    Delivery sendTo(quint32 target, const QString &path, const TMessage &message, bool mayQueue = true);
    bool queue(Pending &pending, const TMessage &message);
    void flushPending(quint32 target);
    // Sends what waits for room, waiting up to `timeoutMs` in all for it.
    void drainPending(int timeoutMs);
    static constexpr int DrainAtExitMs = 500;
    void readPending();
    void sweepStale();

    QString m_dir;
    QString m_path;
    quint32 m_id = 0;
    FileDescriptor m_fd;
    std::unique_ptr<QSocketNotifier> m_notifier;
    Receiver m_receiver;
    std::map<quint32, Pending> m_pending; // notifications waiting for room, by process
    // Read and not yet handed to the receiver: handed out in arrival order, also when a
    // receiver's nested event loop reads more meanwhile (at most what one wake-up reads, for
    // each loop nested).
    std::deque<TMessage> m_received;
    // Receive buffers for a batch of notifications, made at the first read and kept: each
    // wake-up of the relay reads into them.
    struct ReadSlot;
    std::unique_ptr<ReadSlot[]> m_readSlots;
};

// The message number registered under a name: the same in every process, and with
// overwhelming likelihood different for a different name.
quint32 registerMessage(const QByteArray &name);

} // namespace remotesql
