// Test machines on one host: each is a loopback address of its own (127.x.y.z, chosen at random
// so that tests may run in parallel) sharing a port chosen at random for the test.
#pragma once

#include "ChannelSettings.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>

#include <atomic>
#include <mutex>
#include <thread>

namespace remotesql::test {

// A random loopback address other than 127.0.0.1, distinct on every call within a process.
QHostAddress randomLoopback();
// A random port in the dynamic range that no IPv4 socket of this host uses yet.
quint16 randomPort();

// The settings of a test machine: both endpoints bound to `address` (all interfaces when null),
// the test's port, a short time-out.
ChannelSettings machineSettings(const QHostAddress &address, quint16 port, int timeoutMs);

// A stand-in for a peer's serving endpoint: a UDP socket on its own thread that records every
// datagram it receives and answers each according to its mode.
class FakePeer
{
public:
    enum class Mode {
        Acknowledge, // answer "Received." from the address it was bound to
        Silent,      // never answer
        EmptyAnswer, // answer with an empty datagram
    };

    FakePeer(const QHostAddress &address, quint16 port, Mode mode);
    ~FakePeer();
    FakePeer(const FakePeer &) = delete;
    FakePeer &operator=(const FakePeer &) = delete;

    QList<QByteArray> received() const;

private:
    void run();

    int m_fd = -1;
    Mode m_mode;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    QList<QByteArray> m_received;
    std::thread m_thread;
};

} // namespace remotesql::test
