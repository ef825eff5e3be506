/*
 * Decides whether a datagram's source address is accepted, by matching it against a list of
 * subnets or by letting everything through. The factories build those two states: a list with
 * m_any false, or m_any true with an empty list. parse() turns a setting into one of them, and
 * allows() and describe() look at the flag before the list.
 */
#include "PeerPolicy.h"

#include <QStringList>

namespace remotesql {

PeerPolicy PeerPolicy::subnets(QList<Subnet> subnets)
{
    PeerPolicy p;
    p.m_subnets = std::move(subnets);
    return p;
}

PeerPolicy PeerPolicy::localDefault(QList<Subnet> interfaceSubnets)
{
    interfaceSubnets.prepend({QHostAddress(QHostAddress::LocalHost), 8});
    return subnets(std::move(interfaceSubnets));
}

PeerPolicy PeerPolicy::any()
{
    PeerPolicy p;
    p.m_any = true;
    return p;
}

std::optional<PeerPolicy> PeerPolicy::parse(const QString &text, QString *error)
{
    const QString trimmed = text.trimmed();
    if (trimmed.compare(QLatin1String("any"), Qt::CaseInsensitive) == 0)
        return any();
    QList<Subnet> list;
    const QStringList items = trimmed.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &raw : items) {
        const QString item = raw.trimmed();
        Subnet subnet = QHostAddress::parseSubnet(item);
        if (subnet.first.isNull()) {
            // A bare address stands for itself.
            const QHostAddress single(item);
            // One unreadable item fails the whole setting. "any" inside a list ends here too, as
            // it counts only when it is the entire text.
            if (single.isNull()) {
                if (error)
                    *error = QStringLiteral("not an address or CIDR: '%1'").arg(item);
                return std::nullopt;
            }
            subnet = {single, single.protocol() == QAbstractSocket::IPv6Protocol ? 128 : 32};
        }
        list.append(subnet);
    }
    // Blank text or a lone comma leaves no items; without this check it would become a policy that
    // refuses every source.
    if (list.isEmpty()) {
        if (error)
            *error = QStringLiteral("no network given");
        return std::nullopt;
    }
    return subnets(std::move(list));
}

bool PeerPolicy::allows(const QHostAddress &source) const
{
    if (m_any)
        return true;
    for (const Subnet &s : m_subnets) {
        if (source.isInSubnet(s))
            return true;
    }
    return false;
}

QString PeerPolicy::describe() const
{
    if (m_any)
        return QStringLiteral("any source");
    QStringList parts;
    for (const Subnet &s : m_subnets)
        parts << QStringLiteral("%1/%2").arg(s.first.toString()).arg(s.second);
    return parts.join(QStringLiteral(", "));
}

} // namespace remotesql
