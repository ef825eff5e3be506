// The calls each process of a machine waits for, where the machine's serving process finds them.
//
// Every answer for any process of a machine reaches the process that holds the machine's port,
// which takes a result only while a call of the machine waits for it. That process changes: when
// its holder ends (or is killed) another process of the machine claims the port, and it must
// know from its very first datagram which calls the others wait for. So no process tells the
// holder anything: each keeps its own calls in a small file of the runtime folder
// (`calls-<requester id>`, mapped shared), written before the call's statement leaves, and
// whichever process holds the port reads them there when a result arrives. Nothing is posted,
// nothing can be lost or overtaken on the way, and a new holder needs no hand-over.
//
// The file is a fixed table of MaxCalls slots; each is one 64-bit word, stored and loaded
// atomically (0: free; else the flag, the destination's IPv4 address and the request number), so
// the reader never sees half a slot. A second flag says the process takes a small result inline
// in its notification (MessageBus::MaxInlineBytes) instead of in sealed memory; a reader that
// does not know it masks it off, and a table without it gets sealed memory. The folder is the user's alone (mode 0700), as for the bus.
// A process that ends removes its file; one that was killed leaves it behind until another
// process with its id (a reused process id) replaces it, or any process sharing its table
// sweeps the files of processes that are gone. The reader checks the file's identity on every
// lookup, so a reused id is never read through an old mapping.
//
// The holder itself takes its own answers, and nobody reads its table: a table is kept in the
// process's own memory, and the runtime folder left alone, until share() puts it there for
// another holder to read.
#pragma once

#include "FileDescriptor.h"
#include "Result.h"

#include <QString>

#include <functional>
#include <map>
#include <memory>

namespace remotesql {

class CallRegistry
{
public:
    // Calls one process may wait for at once.
    static constexpr int MaxCalls = 256;

    // This process's table, for the runtime folder `dir`, named after `id`: in this process's
    // memory, touching no file, until share().
    CallRegistry(const QString &dir, quint32 id);
    ~CallRegistry();
    CallRegistry(const CallRegistry &) = delete;
    CallRegistry &operator=(const CallRegistry &) = delete;

    // The call (request, destination IPv4) waits from now on; false when MaxCalls already wait.
    bool add(quint16 request, quint32 destination);
    // The table, with the calls that wait now, in its file in the runtime folder (already
    // prepared), where the port's holder reads it; once (later calls: success). The files of
    // processes that are gone are swept on the way.
    Status share();
    bool shared() const { return m_fd.valid(); }
    // The call no longer waits.
    void remove(quint16 request, quint32 destination);
    int count() const { return int(m_slotOf.size()); }

    // Whether process `id` of this machine waits for a result with `request` (0: any of its
    // calls, an answer of a peer of the base protocol) from a destination that `matches`. Reads
    // that process's table; false when it has none. `takesInline`, when given, is set to whether
    // the call found takes a small result inline.
    bool waits(quint32 id, quint16 request, const std::function<bool(quint32 destination)> &matches,
               bool *takesInline = nullptr);

    static QString fileName(const QString &dir, quint32 id);

private:
    struct Mapping;
    Mapping *mappingOf(quint32 id);

    QString m_dir;
    QString m_path;
    quint32 m_id = 0;
    FileDescriptor m_fd; // valid once shared
    std::unique_ptr<quint64[]> m_own; // the words before share()
    quint64 *m_slots = nullptr; // MaxCalls words: m_own's, or the file's once shared
    std::map<std::pair<quint16, quint32>, int> m_slotOf; // own calls: their slot
    int m_nextFree = 0;
    // The tables of other processes read so far, by id.
    std::map<quint32, std::unique_ptr<Mapping>> m_others;
};

} // namespace remotesql
