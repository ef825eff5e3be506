// What this machine is on the network: its own address as the channel names it, the subnets of
// its interfaces, whether an address is one of its own, and host name resolution.
#pragma once

#include "Result.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QList>
#include <QPair>

#include <optional>

namespace remotesql::LocalHost {

// The IPv4 subnets of the machine's interfaces that are up.
QList<QPair<QHostAddress, int>> interfaceSubnets();

// True for loopback and for any address of one of the machine's interfaces.
bool isOwnAddress(const QHostAddress &address);

// A dotted address as it stands; a name resolved to its first IPv4 address (blocking).
Result<QHostAddress> resolve(const QString &host);
// The address when `host` is written as one (no lookup needed), else nullopt.
std::optional<QHostAddress> literalAddress(const QString &host);
// The first IPv4 address of a finished lookup of `host`, or why there is none.
Result<QHostAddress> addressOf(const QString &host, const QHostInfo &info);

} // namespace remotesql::LocalHost
