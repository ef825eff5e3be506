// The settings of a channel. Every default is the channel's fixed number; programs expose them
// as options so that tests and multi-homed hosts can move them.
#pragma once

#include "PeerPolicy.h"
#include "RemoteSQLHeader.h"

#include <QHostAddress>
#include <QString>

#include <optional>

namespace remotesql {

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
};

} // namespace remotesql
