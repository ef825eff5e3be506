// TMyBDERemoteSQL: the remote statement channel of one process.
//
// On every machine the first process to construct the component claims the channel's UDP port
// and becomes the machine's serving process; the others are clients. Every process can send:
// a statement goes to the serving process of another machine, which runs it against its own
// database and sends the answer back to the serving process of the requesting machine, which
// passes it on to the requesting process.
//
// Transfers are cut into datagrams of at most BufferSize bytes, each acknowledged before the
// next is sent (SendData). The serving endpoint joins the chunks of each transfer and, once it
// is complete, dispatches it by kind (HandleUDPRead).
//
// Everything runs on the thread that owns the component (the main thread): datagrams are
// handled one at a time from its event loop, and sending blocks it while it waits for each
// acknowledgement.
#pragma once

#include "ChannelSettings.h"
#include "Error.h"
#include "RemoteSQLHeader.h"
#include "TransferTable.h"
#include "UdpClientEndpoint.h"
#include "UdpServingEndpoint.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QHash>
#include <QIODevice>
#include <QNetworkDatagram>
#include <QObject>
#include <QTimer>

#include <memory>

namespace remotesql {

class TDatabase;

class TMyBDERemoteSQL : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool IsServer READ IsServer NOTIFY servingChanged)

public:
    explicit TMyBDERemoteSQL(QObject *owner, ChannelSettings settings = {});
    ~TMyBDERemoteSQL() override;

    bool IsServer() const { return FServing; }
    const ChannelSettings &settings() const { return m_settings; }

    // Sends one transfer to the serving process of `host` and returns once every datagram has
    // been acknowledged. Throws Error: the destination is this machine's own address, the
    // payload is over the largest transfer, a datagram went unanswered, or the network failed.
    void SendData(const QString &host, QByteArrayView bytes, TRemoteSQLHeader header);
    void SendString(const QString &host, const QString &text, TRemoteSQLHeader header);
    void SendStream(const QString &host, QIODevice &stream, TRemoteSQLHeader header);

    // Claims the port unless another process holds it; returns IsServer().
    bool TryBecomeServer();

    // Handles one datagram that reached the serving endpoint: joins its chunk to its transfer,
    // acknowledges it, and dispatches the transfer once it is complete. Never throws.
    void HandleUDPRead(const QNetworkDatagram &datagram);

    // Runs a complete statement transfer against the first database component of the main
    // form and answers the requesting machine: a data packet for a query, a message text
    // otherwise or when anything fails. Without a database component nothing is answered.
    void ExecuteStatement(const QByteArray &statement, quint32 handle, const QHostAddress &source);

    qsizetype incomingCount() const { return FIncoming.size(); }

Q_SIGNALS:
    void servingChanged(bool serving);
    // A transfer has been joined completely (before it is dispatched).
    void transferCompleted(const remotesql::TRemoteSQLHeader &header, const QByteArray &payload,
                           const QHostAddress &source);

private:
    // Whether a datagram sent to `destination` would reach this process's own serving endpoint.
    bool reachesOwnEndpoint(const QHostAddress &destination) const;
    void deliverInProcess(const QHostAddress &destination, QByteArrayView bytes,
                          const TRemoteSQLHeader &header);
    void handleDatagram(const QNetworkDatagram &datagram, bool fromSocket);
    void dispatch(const TRemoteSQLHeader &header, const QByteArray &payload,
                  const QHostAddress &source);
    void logRefusedPeer(const QHostAddress &source);
    const PeerPolicy &peerPolicy() const;
    static TDatabase *findDatabase();

    ChannelSettings m_settings;
    bool FServing = false;
    TransferTable FIncoming;
    UdpServingEndpoint m_serving;
    UdpClientEndpoint FClient;

    QElapsedTimer m_clock;
    QTimer m_sweep;
    std::optional<PeerPolicy> m_defaultPolicy;
    QHash<QHostAddress, qint64> m_refusedLogged;
};

// The process's one component, created on first use with the application object as owner and
// the settings given to SetRemoteSQLSettings() beforehand. Throws Error when the component
// cannot be built; the next call tries again.
TMyBDERemoteSQL *RemoteSQL();
void SetRemoteSQLSettings(const ChannelSettings &settings);

} // namespace remotesql
