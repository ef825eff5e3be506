// A requesting machine played on the wire, for tests and benchmarks of a real serving process:
// statements leave from a socket of its own, and answers come to a socket on the machine's
// address and the channel's port, where this class acknowledges them (or, as a slow reader does,
// leaves some unacknowledged) and answers probes with the version it is given.
#pragma once

#include "RemoteSQLHeader.h"

#include <QHostAddress>
#include <QUdpSocket>

#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace remotesql::test {

class FakeMachine
{
public:
    FakeMachine(const QHostAddress &address, quint16 port, const QHostAddress &server);
    // Both sockets are bound.
    bool ok() const { return m_ok; }

    // What the machine answers a probe with: a version, or nothing (0).
    quint8 version = PagesVersion;
    // Whether it acknowledges a datagram of an answer (else the datagram is dropped, as a reader
    // that has not taken what came before leaves it).
    std::function<bool(const TRemoteSQLHeader &)> acknowledges = [](const TRemoteSQLHeader &) { return true; };

    // Sends a numbered statement of one datagram and waits for its acknowledgement (handling
    // what arrives meanwhile); the cancel token it carried (0: none), nullopt when none came in 5 s.
    std::optional<quint64> send(quint32 handle, quint16 request, const QByteArray &sql);
    // Handles what reached the machine's port for up to `ms`, or until `done()`.
    void pump(int ms = 0, const std::function<bool()> &done = {});

    // The datagrams it took, in order, and what they carried by (request, page).
    std::vector<TRemoteSQLHeader> received;
    std::map<std::pair<quint16, quint32>, QByteArray> payloads;
    // Whether the answer (a packet or a text) to `request` is in whole.
    bool answered(quint16 request) const;
    // Pages of any request taken so far.
    qsizetype pages() const;

private:
    QHostAddress m_server;
    quint16 m_port;
    QUdpSocket m_results, m_client;
    bool m_ok = false;
};

} // namespace remotesql::test
