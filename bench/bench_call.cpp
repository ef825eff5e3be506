// Figures of the call path where peers and the network push it, each beside what it should be:
//  - calls answered by a plain (base-protocol) server that sends its answer right after its
//    "Received.": the requester serving the port itself, and as a client of a `serve` that
//    holds the port of its machine;
//  - the serving process's CPU in the 3 s after an ICMP port-unreachable error for one of its
//    answers while another of its answers waits for an acknowledgement;
//  - bytes a `serve` sends to a forged source per spoofed statement when a remotesql machine is
//    at that address, counted by a forwarder standing between the two.
// It prints figures only and never fails.
// Usage: bench_call BUILD_DIR
#include "BDERemoteSQLS.h"
#include "RawUdp.h"
#include "RemoteSQLHeader.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

using namespace remotesql;
using namespace remotesql::bench;

namespace {

// A serving process of the base protocol on its own thread: every statement is acknowledged
// with exactly "Received." and answered at once, Chunk and Request 0, to port `port` of its
// source.
class PlainServer
{
public:
    PlainServer(const QString &address, quint16 port) : m_port(port)
    {
        m_fd = boundSocket(address, port);
        if (m_fd >= 0)
            m_thread = std::thread([this] { run(); });
    }
    ~PlainServer()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }

private:
    void run()
    {
        char buffer[65536];
        int answered = 0;
        while (!m_stop) {
            if (!readable(m_fd, 20))
                continue;
            sockaddr_in from = {};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &len);
            const std::optional<TRemoteSQLHeader> h = n > 0 ? decodeHeader(QByteArrayView(buffer, n)) : std::nullopt;
            if (!h || h->Kind != rkSQLRequest)
                continue;
            ::sendto(m_fd, "Received.", 9, 0, reinterpret_cast<sockaddr *>(&from), len);
            const QByteArray text = "answer " + QByteArray::number(++answered);
            const QByteArray reply = encodeHeader({h->Handle, rkTextResult, quint32(text.size()), 0, 0}) + text;
            sockaddr_in to = from;
            to.sin_port = htons(m_port);
            ::sendto(m_fd, reply.constData(), size_t(reply.size()), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        }
    }

    quint16 m_port;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Stands at `front`:port for a machine at `back`:port: what comes in at the front is counted
// and sent on to the back from a socket of its own; what the back answers goes out of the front
// to whoever sent last.
class CountingForwarder
{
public:
    CountingForwarder(const QString &front, const QString &back, quint16 port)
        : m_back(socketAddress(back, port))
    {
        m_front = boundSocket(front, port);
        m_out = boundSocket(front, 0);
        if (m_front >= 0 && m_out >= 0)
            m_thread = std::thread([this] { run(); });
    }
    ~CountingForwarder()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (int fd : {m_front, m_out}) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    bool ok() const { return m_front >= 0 && m_out >= 0; }
    qint64 bytesIn() const { return m_bytesIn; }
    qint64 datagramsIn() const { return m_datagramsIn; }
    qint64 bytesBack() const { return m_bytesBack; }

private:
    void run()
    {
        char buffer[65536];
        sockaddr_in last = {};
        while (!m_stop) {
            pollfd p[2] = {{m_front, POLLIN, 0}, {m_out, POLLIN, 0}};
            if (::poll(p, 2, 20) <= 0)
                continue;
            if (p[0].revents & POLLIN) {
                socklen_t len = sizeof last;
                const ssize_t n = ::recvfrom(m_front, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&last), &len);
                if (n >= 0) {
                    m_bytesIn += n;
                    ++m_datagramsIn;
                    ::sendto(m_out, buffer, size_t(n), 0, reinterpret_cast<const sockaddr *>(&m_back), sizeof m_back);
                }
            }
            if (p[1].revents & POLLIN) {
                const ssize_t n = ::recv(m_out, buffer, sizeof buffer, 0);
                if (n >= 0 && last.sin_family == AF_INET) {
                    m_bytesBack += n;
                    ::sendto(m_front, buffer, size_t(n), 0, reinterpret_cast<sockaddr *>(&last), sizeof last);
                }
            }
        }
    }

    sockaddr_in m_back;
    int m_front = -1;
    int m_out = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_bytesIn{0}, m_datagramsIn{0}, m_bytesBack{0};
    std::thread m_thread;
};

// CPU seconds a process has used so far, all its threads (the scheduler's nanosecond count);
// -1 when it cannot be read.
double processCpuSeconds(qint64 pid)
{
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    const QStringList ids = tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (ids.isEmpty())
        return -1;
    double ns = 0;
    for (const QString &id : ids) {
        QFile stat(tasks.filePath(id + QStringLiteral("/schedstat")));
        if (stat.open(QIODevice::ReadOnly))
            ns += stat.readAll().split(' ').value(0).toDouble();
    }
    return ns / 1e9;
}

struct Serve {
    QProcess process;
    QByteArray seen;
    bool start(const QString &build, const QString &address, quint16 port, const QString &runtimeDir,
               const QStringList &extra = {}, bool quiet = true)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("REMOTESQL_RUNTIME_DIR"), runtimeDir);
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(build + QStringLiteral("/cli/remotesql"),
                      QStringList{QStringLiteral("serve"), QStringLiteral("--bind"), address,
                                  QStringLiteral("--port"), QString::number(port)}
                              + (quiet ? QStringList{QStringLiteral("--quiet")} : QStringList{}) + extra);
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 10000 && process.state() != QProcess::NotRunning) {
            process.waitForReadyRead(200);
            seen += process.readAll();
            if (seen.contains("serving on"))
                return true;
        }
        std::fprintf(stderr, "serve on %s did not start: %s\n", qPrintable(address), seen.constData());
        return false;
    }
    ~Serve()
    {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(5000))
                process.kill();
            process.waitForFinished(2000);
        }
    }
};

// How many of `calls` statements to a plain server answering at once are answered.
int answeredCalls(TMyBDERemoteSQL &channel, const QString &server, int calls, QString *firstError)
{
    int answered = 0;
    QString text;
    channel.setAfterReceiveResult([&](QObject *, QIODevice &, const QString &t) { text = t; });
    for (int i = 0; i < calls; ++i) {
        try {
            text.clear();
            channel.ExecuteRemoteSQL(server, QStringLiteral("select %1").arg(i));
            if (text.startsWith(QLatin1String("answer ")))
                ++answered;
            else if (firstError->isEmpty())
                *firstError = QStringLiteral("an answer without its text: ") + text;
        } catch (const Error &e) {
            if (firstError->isEmpty())
                *firstError = e.message();
        }
    }
    return answered;
}

// A plain statement (Request 0) or a numbered one (Chunk 1, Request `request`), exactly 70 bytes.
QByteArray spoofedStatement(quint16 request)
{
    QByteArray sql = "select * from orders";
    sql += QByteArray(70 - HeaderLength - sql.size(), ' ');
    return encodeHeader({4242, rkSQLRequest, quint32(sql.size()), request, quint8(request ? 1 : 0)}) + sql;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_call BUILD_DIR\n");
        return 2;
    }
    const QString build = QString::fromLocal8Bit(argv[1]);
    QTemporaryDir tmp;
    qputenv("XDG_DATA_HOME", tmp.filePath(QStringLiteral("data")).toUtf8());
    qputenv("REMOTESQL_RUNTIME_DIR", tmp.filePath(QStringLiteral("runA")).toUtf8());
    const quint16 port = 42367;
    const QString a = QStringLiteral("127.0.24.11"), f = QStringLiteral("127.0.24.12"),
                  b = QStringLiteral("127.0.24.13"), v = QStringLiteral("127.0.24.14"),
                  v2 = QStringLiteral("127.0.24.15"), r = QStringLiteral("127.0.24.16"),
                  s = QStringLiteral("127.0.24.17"), c = QStringLiteral("127.0.24.18");
    constexpr int Calls = 1000;

    // (a) A plain server answering at once. The requester serves its own port here.
    {
        PlainServer plain(f, port);
        TMyBDERemoteSQL channel(nullptr, [&] {
            ChannelSettings settings;
            settings.bindAddress = QHostAddress(a);
            settings.port = port;
            settings.receiveTimeoutMs = 2000;
            return settings;
        }());
        QString error;
        QElapsedTimer t;
        t.start();
        const int answered = plain.ok() ? answeredCalls(channel, f, Calls, &error) : 0;
        std::printf("plain server answering at once, requester serving its port: %d of %d answered in %.1f s "
                    "(should be %d; it was 5 of 10)%s%s\n",
                    answered, Calls, double(t.elapsed()) / 1000, Calls, error.isEmpty() ? "" : "; first failure: ",
                    qPrintable(error));
    }
    // The same with the requester a client: a `serve` on its machine holds the port and relays
    // the answers to it over the bus.
    {
        PlainServer plain(f, port);
        Serve serveA;
        // The same runtime folder as this process: one machine.
        if (serveA.start(build, c, port, tmp.filePath(QStringLiteral("runA")))) {
            ChannelSettings settings;
            settings.bindAddress = QHostAddress(c);
            settings.port = port;
            settings.receiveTimeoutMs = 2000;
            TMyBDERemoteSQL channel(nullptr, settings);
            QString error;
            QElapsedTimer t;
            t.start();
            const int answered = channel.IsServer() ? -1 : answeredCalls(channel, f, Calls, &error);
            std::printf("plain server answering at once, requester a client of its machine's serve: %d of %d "
                        "answered in %.1f s (should be %d)%s%s\n",
                        answered, Calls, double(t.elapsed()) / 1000, Calls, error.isEmpty() ? "" : "; first failure: ",
                        qPrintable(error));
        }
    }

    // (b) ICMP: B answers S, whose port takes the answer but never acknowledges it, and then R,
    // where nothing listens: one plain answer, or three numbered ones queued there.
    for (const bool numbered : {false, true}) {
        Serve serveB;
        const int silent = boundSocket(s, port);
        const int fromS = boundSocket(s, 0);
        const int fromR = boundSocket(r, 0);
        if (silent >= 0 && fromS >= 0 && fromR >= 0
            && serveB.start(build, b, port, tmp.filePath(numbered ? QStringLiteral("runBn") : QStringLiteral("runB")),
                            {QStringLiteral("--timeout"), QStringLiteral("10000")})) {
            const sockaddr_in toB = socketAddress(b, port);
            const QByteArray sql = "select * from orders";
            const auto statement = [&](quint16 request) {
                return encodeHeader({7, rkSQLRequest, quint32(sql.size()), request, quint8(request ? 1 : 0)}) + sql;
            };
            char ack[64];
            const QByteArray toS = statement(numbered ? 100 : 0);
            ::sendto(fromS, toS.constData(), size_t(toS.size()), 0, reinterpret_cast<const sockaddr *>(&toB), sizeof toB);
            bool setUp = readable(fromS, 5000) && ::recv(fromS, ack, sizeof ack, 0) > 0;
            // The answer to S has started (its first datagram waits unacknowledged at S).
            setUp = setUp && readable(silent, 5000);
            for (int i = 1; i <= (numbered ? 3 : 1); ++i) {
                const QByteArray toR = statement(numbered ? quint16(i) : 0);
                ::sendto(fromR, toR.constData(), size_t(toR.size()), 0, reinterpret_cast<const sockaddr *>(&toB), sizeof toB);
                setUp = setUp && readable(fromR, 5000) && ::recv(fromR, ack, sizeof ack, 0) > 0;
            }
            // Its answers go to R's port, where nothing listens: the kernel answers with ICMP.
            QThread::msleep(100);
            const double cpu0 = processCpuSeconds(serveB.process.processId());
            QElapsedTimer t;
            t.start();
            QThread::msleep(3000);
            const double cpu = processCpuSeconds(serveB.process.processId()) - cpu0;
            const double wall = double(t.nsecsElapsed()) / 1e9;
            std::printf("%sserving process CPU in the %.1f s after an ICMP error (%s), another answer waiting: %.2f ms = "
                        "%.3f%% (target < 5%%; it was 2.8 s in 3 s = 93%%)%s\n",
                        numbered ? "" : "\n", wall, numbered ? "three numbered answers" : "one plain answer",
                        cpu * 1000, 100 * cpu / wall,
                        setUp ? "" : " (the setup did not go as planned: a statement was not acknowledged or answered)");
        }
        for (int fd : {silent, fromS, fromR}) {
            if (fd >= 0)
                ::close(fd);
        }
    }

    // (c) Reflection: a statement sent to B from a socket on V, so B answers to V's channel
    // port, where a forwarder counts what B sends and passes it to the victim machine on V2.
    {
        Serve serveB, victim;
        CountingForwarder forwarder(v, v2, port);
        const int spoofer = boundSocket(v, 0);
        if (forwarder.ok() && spoofer >= 0
            && serveB.start(build, b, port, tmp.filePath(QStringLiteral("runB2")), {QStringLiteral("--timeout"), QStringLiteral("2000")})
            && victim.start(build, v2, port, tmp.filePath(QStringLiteral("runV")))) {
            const sockaddr_in toB = socketAddress(b, port);
            for (const quint16 request : {quint16(0), quint16(777)}) {
                const qint64 before = forwarder.bytesIn(), datagramsBefore = forwarder.datagramsIn();
                const QByteArray statement = spoofedStatement(request);
                ::sendto(spoofer, statement.constData(), size_t(statement.size()), 0,
                         reinterpret_cast<const sockaddr *>(&toB), sizeof toB);
                // Whatever B sends for it comes within its time-out (2 s) and a retransmission
                // or two after it.
                QElapsedTimer quiet;
                quiet.start();
                qint64 last = before;
                QElapsedTimer t;
                t.start();
                while (t.elapsed() < 15000 && quiet.elapsed() < 4000) {
                    QThread::msleep(50);
                    if (forwarder.bytesIn() != last) {
                        last = forwarder.bytesIn();
                        quiet.restart();
                    }
                }
                std::printf("%sbytes sent to the forged source per spoofed %lld-byte %s statement: %lld in %lld "
                            "datagrams (target <= 8,300; it was 201,042)\n",
                            request == 0 ? "\n" : "", qlonglong(statement.size()), request ? "numbered" : "plain",
                            qlonglong(forwarder.bytesIn() - before), qlonglong(forwarder.datagramsIn() - datagramsBefore));
            }
            std::printf("bytes the victim machine answered: %lld\n", qlonglong(forwarder.bytesBack()));
        }
        if (spoofer >= 0)
            ::close(spoofer);
    }
    return 0;
}
