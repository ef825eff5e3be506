// Which sources a serving endpoint accepts datagrams from.
//
// The channel is made for one local network. By default it accepts loopback and the subnets of
// the machine's own interfaces; a setting replaces that with a list of its own (which must name
// 127.0.0.0/8 to keep accepting loopback), or accepts any source.
#pragma once

#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

namespace remotesql {

class PeerPolicy
{
public:
    using Subnet = QPair<QHostAddress, int>;

    // Loopback plus the given subnets.
    static PeerPolicy localDefault(QList<Subnet> interfaceSubnets);
    static PeerPolicy subnets(QList<Subnet> subnets);
    static PeerPolicy any();
    // "any", or CIDRs separated by commas ("192.168.1.0/24,10.0.0.5"). nullopt with *error set
    // when an item does not parse.
    static std::optional<PeerPolicy> parse(const QString &text, QString *error);

    bool allows(const QHostAddress &source) const;
    QString describe() const;

private:
    bool m_any = false;
    QList<Subnet> m_subnets;
};

} // namespace remotesql
