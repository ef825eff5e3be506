// A serving machine played on the wire, for tests of a requester's paged reception: it answers
// probes, acknowledges the first statement that comes, and then sends the pages it was given as
// numbered one-datagram transfers, each once the one before it is acknowledged (and again
// every 300 ms until it is). Driven by the event loop of the thread that made it.
#pragma once

#include "RemoteSQLHeader.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QTimer>
#include <QUdpSocket>

#include <optional>

namespace remotesql::test {

class FakeServer
{
public:
    struct Page {
        quint32 number = 0;
        QByteArray packet;
        bool last = false;
    };

    FakeServer(const QHostAddress &address, quint16 port, QList<Page> pages);
    bool ok() const { return m_ok; }
    // Pages the requester acknowledged so far.
    int acknowledged() const { return m_acknowledged; }
    bool statementCame() const { return m_statement.has_value(); }

private:
    void read();
    void sendNext();

    QUdpSocket m_socket;
    quint16 m_port;
    QList<Page> m_pages;
    bool m_ok = false;
    std::optional<TRemoteSQLHeader> m_statement;
    QHostAddress m_requester;
    int m_acknowledged = 0;
    bool m_awaiting = false; // a page is out, its acknowledgement not yet in
    QTimer m_resend;
};

} // namespace remotesql::test
