// The settings of a channel. Every default is the channel's fixed number; programs expose them
// as options so that tests and multi-homed hosts can move them.
#pragma once

#include "KeyedEnvelope.h"
#include "PeerPolicy.h"
#include "RemoteSQLHeader.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace remotesql {

// The requester's window unless set: an estimate of the memory one result's rows may take
// (about 10 million rows of 4 short columns). The client data set starts with the same.
inline constexpr qint64 DefaultMaxResultBytes = qint64(256) * 1024 * 1024;

// The most one call may take unless set, its pages included: far beyond what a serving
// process that keeps its own statement time-out (30 s unless raised) ever streams, so no result
// of an honest server is cut, while a far end that sends pages without end is stopped.
inline constexpr qint64 DefaultMaxCallMs = qint64(600) * 1000;

struct ChannelSettings {
    quint16 port = DefaultPort;
    int receiveTimeoutMs = DefaultReceiveTimeoutMs;
    // Null: the serving endpoint listens on all interfaces and the client endpoint sends from
    // any. Set: both bind to it, and it is the machine's own address.
    QHostAddress bindAddress;
    int maxIncoming = 64;
    // nullopt: loopback and the subnets of this machine's interfaces.
    std::optional<PeerPolicy> allow;
    // Folder of the same-machine bus; empty: the per-user default.
    QString runtimeDir;
    // A statement running longer is interrupted; 0: the receive time-out.
    int statementTimeoutMs = 0;
    // Statements are served read-only.
    bool readOnly = false;
    // The keys of a keyed network: the first seals this process's own statements, a second is
    // accepted as well (a rotation). Empty: the channel is unkeyed.
    std::vector<SecretKey> keys;
    // key_file=: files the component loads its keys from when `keys` is empty (at most two).
    QStringList keyFiles;
    // With keys: the sources whose plain (unkeyed) statements are still run; nullopt: none.
    std::optional<PeerPolicy> allowPlain;
    // The requester's window: the most of one result it holds in memory (an estimate in bytes),
    // for the data sets and buffers that keep a paged result's rows. A stream written out as it
    // comes (exec's csv) is not bounded by it.
    qint64 maxResultBytes = DefaultMaxResultBytes;
    // The most one call of this process may take from its start to its last page (0: no
    // bound); RemoteCall::setMaxTimeMs() moves it for one call.
    qint64 maxCallMs = DefaultMaxCallMs;
};

} // namespace remotesql
