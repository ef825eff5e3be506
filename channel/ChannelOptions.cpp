#include "ChannelOptions.h"

#include "Aliases.h"

namespace remotesql {

void addChannelOptions(QCommandLineParser &parser)
{
    parser.addOption({QStringLiteral("bind"),
                      QStringLiteral("Bind both endpoints to ADDRESS (default: all interfaces)."),
                      QStringLiteral("ADDRESS")});
    parser.addOption({QStringLiteral("port"),
                      QStringLiteral("UDP port of the channel (default: %1).").arg(DefaultPort),
                      QStringLiteral("N")});
    parser.addOption({QStringLiteral("timeout"),
                      QStringLiteral("Time-out in milliseconds (default: %1).")
                              .arg(DefaultReceiveTimeoutMs),
                      QStringLiteral("MS")});
    parser.addOption({QStringLiteral("allow"),
                      QStringLiteral("Networks the serving endpoint accepts besides loopback: "
                                     "CIDR[,CIDR...] or 'any' (default: this machine's "
                                     "subnets)."),
                      QStringLiteral("CIDR")});
}

QCommandLineOption aliasOption(const QString &description)
{
    return QCommandLineOption(QStringLiteral("alias"),
                              QStringLiteral("%1 (default: %2).").arg(description, QLatin1String(SampleAlias)),
                              QStringLiteral("NAME"), QLatin1String(SampleAlias));
}

std::optional<ChannelSettings> channelSettings(const QCommandLineParser &parser, QString *error)
{
    ChannelSettings s;
    if (parser.isSet(QStringLiteral("bind"))) {
        const QString text = parser.value(QStringLiteral("bind"));
        if (!s.bindAddress.setAddress(text)
            || s.bindAddress.protocol() != QAbstractSocket::IPv4Protocol) {
            *error = QStringLiteral("--bind: not an IPv4 address: '%1'").arg(text);
            return std::nullopt;
        }
    }
    if (parser.isSet(QStringLiteral("port"))) {
        bool ok = false;
        const uint port = parser.value(QStringLiteral("port")).toUInt(&ok);
        if (!ok || port == 0 || port > 65535) {
            *error = QStringLiteral("--port: not a port number: '%1'")
                             .arg(parser.value(QStringLiteral("port")));
            return std::nullopt;
        }
        s.port = quint16(port);
    }
    if (parser.isSet(QStringLiteral("timeout"))) {
        bool ok = false;
        const int ms = parser.value(QStringLiteral("timeout")).toInt(&ok);
        if (!ok || ms <= 0) {
            *error = QStringLiteral("--timeout: not a positive number of milliseconds: '%1'")
                             .arg(parser.value(QStringLiteral("timeout")));
            return std::nullopt;
        }
        s.receiveTimeoutMs = ms;
    }
    if (parser.isSet(QStringLiteral("allow"))) {
        QString why;
        s.allow = PeerPolicy::parse(parser.value(QStringLiteral("allow")), &why);
        if (!s.allow) {
            *error = QStringLiteral("--allow: %1").arg(why);
            return std::nullopt;
        }
    }
    return s;
}

} // namespace remotesql
