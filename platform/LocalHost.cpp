/*
 * Answers which addresses and subnets belong to this machine and turns host text into an address.
 * Text that parses as an address needs no lookup; a name goes through a blocking one, and
 * addressOf() reduces its result to one IPv4 address or an error. The only state kept between
 * calls is the mutex-guarded address list in isOwnAddress().
 */
#include "LocalHost.h"

#include <QElapsedTimer>
#include <QHostInfo>
#include <QNetworkInterface>

#include <mutex>

namespace remotesql::LocalHost {

static QHostAddress firstIPv4(const QList<QHostAddress> &addresses)
{
    for (const QHostAddress &a : addresses) {
        if (a.protocol() == QAbstractSocket::IPv4Protocol)
            return a;
    }
    return {};
}

QList<QPair<QHostAddress, int>> interfaceSubnets()
{
    QList<QPair<QHostAddress, int>> out;
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &iface : interfaces) {
        if (!(iface.flags() & QNetworkInterface::IsUp))
            continue;
        for (const QNetworkAddressEntry &entry : iface.addressEntries()) {
            // One pair per address: an interface with two IPv4 addresses gives two. A negative
            // prefix length describes no subnet.
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol && entry.prefixLength() >= 0)
                out.append({entry.ip(), entry.prefixLength()});
        }
    }
    return out;
}

bool isOwnAddress(const QHostAddress &address)
{
    if (address.isLoopback())
        return true;
    // Asked for every answer a serving process sends: the interfaces are listed at most once a
    // second (each listing is a round of netlink requests), which still sees an address added
    // or removed at once for all practical purposes.
    static std::mutex mutex;
    static QList<QHostAddress> cached;
    static QElapsedTimer age;
    const std::lock_guard lock(mutex);
    // The clock is invalid until the first call, which therefore lists. The lock is held while
    // listing, so concurrent callers wait for the new list instead of making their own.
    if (!age.isValid() || age.elapsed() > 1000) {
        cached = QNetworkInterface::allAddresses();
        age.start();
    }
    return cached.contains(address);
}

Result<QHostAddress> resolve(const QString &host)
{
    QHostAddress literal;
    if (literal.setAddress(host)) {
        if (literal.protocol() != QAbstractSocket::IPv4Protocol)
            return Result<QHostAddress>::failure(
                QStringLiteral("Only IPv4 destinations are supported: %1").arg(host));
        return literal;
    }
    return addressOf(host, QHostInfo::fromName(host));
}

std::optional<QHostAddress> literalAddress(const QString &host)
{
    QHostAddress literal;
    if (!literal.setAddress(host))
        return std::nullopt;
    // Unlike resolve(), this lets an IPv6 literal through, so the caller must check the protocol.
    return literal;
}

Result<QHostAddress> addressOf(const QString &host, const QHostInfo &info)
{
    if (info.error() != QHostInfo::NoError)
        return Result<QHostAddress>::failure(info.errorString());
    const QHostAddress a = firstIPv4(info.addresses());
    // A lookup can succeed and still give only IPv6 addresses.
    if (a.isNull())
        return Result<QHostAddress>::failure(
            QStringLiteral("Host %1 has no IPv4 address").arg(host));
    return a;
}

} // namespace remotesql::LocalHost
