// Throughput of a paged result: the packed bytes of a large result's pages per second, from the
// call's start to its last page, beside the same bytes carried by a raw UDP stop-and-wait (one
// datagram of the channel's size in flight, each acknowledged by a small answer) between the
// same two addresses, and by a raw sender with a window of several datagrams in flight, which is
// what a window in the channel could at best gain.
// Figures only; it never fails.
// Usage:
//   bench_paging BUILD_DIR [ROWS]              over loopback: starts a serve and a raw acker
//   bench_paging --pages HOST --bind ADDRESS [--port P] [--rows N] [--blobs [--make]]
//   bench_paging --raw-ack --bind ADDRESS [--port P]        answers raw senders until killed
//   bench_paging --raw-send HOST --bind ADDRESS --bytes N [--window W] [--port P]
// Each line it prints is "key=value ..." so that scripts can read it.
#include "BDERemoteSQLS.h"
#include "RawUdp.h"
#include "RemoteCall.h"
#include "RemoteSQLHeader.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

using namespace remotesql;
using namespace remotesql::bench;

namespace {

// The bytes of one datagram of a page transfer: a header and a full chunk.
constexpr int DatagramBytes = 8192;
constexpr quint16 RawPortOffset = 1; // the raw acker listens next to the channel's port

// Four columns a row: a number, a text, a small number and a second text. Such rows pack to a
// few bytes each, so reading and packing them, not the network, sets the pace.
QString statement(qint64 rows)
{
    return QStringLiteral("with recursive n(i) as (select 1 union all select i + 1 from n where i < %1) "
                          "select i as id, 'name-' || i as name, i * 7 % 1000 as bucket, 'note-' || i as note from n")
            .arg(rows);
}

// Rows of random bytes (about 1 KB each) that packing cannot shrink, made once into a table of
// the served database so that reading them costs little: the pace of the transfer itself.
QStringList blobTable(qint64 rows)
{
    return {QStringLiteral("drop table if exists bench_pages"),
            QStringLiteral("create table bench_pages as with recursive n(i) as (select 1 union all select i + 1 "
                           "from n where i < %1) select i as id, randomblob(500) as a, randomblob(500) as b, "
                           "hex(randomblob(40)) as c from n")
                    .arg(rows)};
}
const QString BlobStatement = QStringLiteral("select * from bench_pages");

// A requester's channel at `bind` on the channel's port `port`.
ChannelSettings settingsOn(const QString &bind, quint16 port, int timeoutMs)
{
    ChannelSettings settings;
    settings.bindAddress = QHostAddress(bind);
    settings.port = port;
    settings.receiveTimeoutMs = timeoutMs;
    return settings;
}

// Runs statements that answer with a text; the first failure's text, or empty.
QString run(const QString &host, const QString &bind, quint16 port, const QStringList &statements)
{
    TMyBDERemoteSQL channel(nullptr, settingsOn(bind, port, 60000));
    for (const QString &sql : statements) {
        try {
            channel.ExecuteRemoteSQL(host, sql);
        } catch (const Error &e) {
            return e.message();
        }
    }
    return {};
}

struct Figures {
    qint64 bytes = 0;
    double seconds = 0;
    quint32 pages = 0;
    QString error;
    double mbps() const { return seconds > 0 ? double(bytes) / 1e6 / seconds : 0; }
};

// One paged call: its pages' packed bytes and the time to the last one.
Figures pagedCall(const QString &host, const QString &bind, quint16 port, const QString &sql)
{
    TMyBDERemoteSQL channel(nullptr, settingsOn(bind, port, 10000));
    Figures f;
    QElapsedTimer t;
    t.start();
    std::unique_ptr<RemoteCall> call(channel.StartRemoteSQL(host, sql));
    QObject::connect(call.get(), &RemoteCall::pageReceived, [&](const QByteArray &packet, quint32 page, bool) {
        f.bytes += packet.size();
        f.pages = page;
    });
    QEventLoop loop;
    QObject::connect(call.get(), &RemoteCall::finished, &loop, &QEventLoop::quit);
    loop.exec();
    f.seconds = double(t.nsecsElapsed()) / 1e9;
    if (call->state() != RemoteCall::State::Answered || !call->isPaged())
        f.error = call->errorString().isEmpty() ? QStringLiteral("not answered in pages") : call->errorString();
    return f;
}

// A raw socket with room for a window of datagrams: the kernel's default holds about 16 of
// this size.
int rawSocket(const QString &address, quint16 port)
{
    const int fd = boundSocket(address, port);
    const int room = 4 * 1024 * 1024;
    if (fd >= 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    return fd;
}

// Answers every datagram with an acknowledgement of the channel's size (17 bytes) carrying its
// sequence number, as the serving side of a transfer does.
int rawAck(const QString &bind, quint16 port)
{
    const int fd = rawSocket(bind, port);
    if (fd < 0) {
        std::fprintf(stderr, "raw acker: cannot bind %s:%u\n", qPrintable(bind), port);
        return 1;
    }
    std::printf("acking on %s:%u\n", qPrintable(bind), port);
    std::fflush(stdout);
    std::vector<char> buffer(65536);
    for (;;) {
        sockaddr_in from = {};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 4)
            continue;
        char ack[17] = "Received.";
        std::memcpy(ack + 9, buffer.data(), 4);
        ::sendto(fd, ack, sizeof ack, 0, reinterpret_cast<sockaddr *>(&from), len);
    }
}

// Sends `bytes` in datagrams of DatagramBytes, `window` of them unacknowledged at the most;
// after 10 ms without a new acknowledgement (the channel's shortest retransmission time-out)
// the unacknowledged ones go again.
Figures rawSend(const QString &host, const QString &bind, quint16 port, qint64 bytes, int window)
{
    Figures f;
    const int fd = rawSocket(bind, 0);
    if (fd < 0) {
        f.error = QStringLiteral("cannot bind %1").arg(bind);
        return f;
    }
    const sockaddr_in to = socketAddress(host, port);
    const quint32 count = quint32((bytes + DatagramBytes - 1) / DatagramBytes);
    std::vector<char> datagram(DatagramBytes, 'x');
    std::vector<bool> acked(count, false);
    quint32 base = 0, next = 0; // first unacknowledged, next never sent
    const auto send = [&](quint32 seq) {
        const qint64 size = seq + 1 == count ? bytes - qint64(seq) * DatagramBytes : DatagramBytes;
        std::memcpy(datagram.data(), &seq, 4);
        ::sendto(fd, datagram.data(), size_t(size), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    };
    QElapsedTimer t;
    t.start();
    QElapsedTimer quiet;
    quiet.start();
    while (base < count) {
        while (next < count && next < base + quint32(window))
            send(next++);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1) > 0) {
            char ack[64];
            const ssize_t n = ::recv(fd, ack, sizeof ack, 0);
            quint32 seq = 0;
            if (n == 17) {
                std::memcpy(&seq, ack + 9, 4);
                if (seq < count && !acked[seq]) {
                    acked[seq] = true;
                    quiet.restart();
                }
            }
            while (base < count && acked[base])
                ++base;
        } else if (quiet.elapsed() >= 10) {
            if (t.elapsed() > 60000) {
                f.error = QStringLiteral("no acknowledgements from %1:%2").arg(host).arg(port);
                break;
            }
            for (quint32 s = base; s < next; ++s) {
                if (!acked[s])
                    send(s);
            }
            quiet.restart();
        }
    }
    f.seconds = double(t.nsecsElapsed()) / 1e9;
    f.bytes = bytes;
    ::close(fd);
    return f;
}

void print(const char *what, const Figures &f)
{
    if (!f.error.isEmpty()) {
        std::printf("%s error=\"%s\"\n", what, qPrintable(f.error));
        return;
    }
    std::printf("%s bytes=%lld pages=%u seconds=%.3f mbps=%.1f\n", what, static_cast<long long>(f.bytes), f.pages,
                f.seconds, f.mbps());
}

QString option(const QStringList &args, const QString &name, const QString &fallback = {})
{
    const qsizetype i = args.indexOf(name);
    return i >= 0 && i + 1 < args.size() ? args.at(i + 1) : fallback;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Runs alternating between the paged call and the raw senders of the same bytes; prints medians.
void measure(const QString &what, const QString &sql, const QString &a, const QString &b, quint16 port)
{
    constexpr int Runs = 5;
    std::vector<double> paged, stopAndWait, window4, window8;
    Figures last = pagedCall(b, a, port, sql); // warms the file and the worker
    for (int i = 0; i < Runs && last.error.isEmpty(); ++i) {
        last = pagedCall(b, a, port, sql);
        paged.push_back(last.mbps());
        stopAndWait.push_back(rawSend(b, a, port + RawPortOffset, last.bytes, 1).mbps());
        window4.push_back(rawSend(b, a, port + RawPortOffset, last.bytes, 4).mbps());
        window8.push_back(rawSend(b, a, port + RawPortOffset, last.bytes, 8).mbps());
    }
    if (!last.error.isEmpty()) {
        std::printf("%s: %s\n", qPrintable(what), qPrintable(last.error));
        return;
    }
    const double p = median(paged), s = median(stopAndWait);
    std::printf("%s: %lld packed bytes in %u pages, median of %d runs over loopback:\n", qPrintable(what),
                static_cast<long long>(last.bytes), last.pages, Runs);
    std::printf("  paged result             %8.1f MB/s\n", p);
    std::printf("  raw UDP stop-and-wait    %8.1f MB/s   paged / raw: %.2fx\n", s, s > 0 ? p / s : 0);
    std::printf("  raw, 4 datagrams flying  %8.1f MB/s   %.2fx stop-and-wait\n", median(window4),
                s > 0 ? median(window4) / s : 0);
    std::printf("  raw, 8 datagrams flying %8.1f MB/s   %.2fx stop-and-wait\n", median(window8),
                s > 0 ? median(window8) / s : 0);
}

// Over loopback: a serve of the sample and a raw acker in processes of their own, then runs
// alternating between the paged call and the raw senders.
int loopback(const QString &build, qint64 rows)
{
    QTemporaryDir tmp;
    qputenv("XDG_DATA_HOME", tmp.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", tmp.filePath(QStringLiteral("config")).toUtf8());
    qputenv("REMOTESQL_ALIASES", tmp.filePath(QStringLiteral("aliases.ini")).toUtf8());
    qputenv("REMOTESQL_RUNTIME_DIR", tmp.filePath(QStringLiteral("runA")).toUtf8());
    const quint16 port = quint16(42000 + ::getpid() % 2000 * 2);
    const QString a = QStringLiteral("127.0.26.11"), b = QStringLiteral("127.0.26.12");

    QProcess serve;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("REMOTESQL_RUNTIME_DIR"), tmp.filePath(QStringLiteral("runB")));
    serve.setProcessEnvironment(env);
    serve.setProcessChannelMode(QProcess::MergedChannels);
    serve.start(build + QStringLiteral("/cli/remotesql"),
                {QStringLiteral("serve"), QStringLiteral("--quiet"), QStringLiteral("--bind"), b, QStringLiteral("--port"),
                 QString::number(port), QStringLiteral("--statement-timeout"), QStringLiteral("600000")});
    QProcess acker;
    acker.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--raw-ack"), QStringLiteral("--bind"), b, QStringLiteral("--port"),
                 QString::number(port + RawPortOffset)});
    QByteArray seen;
    QElapsedTimer wait;
    wait.start();
    while (!seen.contains("serving on") && wait.elapsed() < 10000 && serve.state() != QProcess::NotRunning) {
        serve.waitForReadyRead(200);
        seen += serve.readAll();
    }
    if (!seen.contains("serving on") || !acker.waitForReadyRead(5000)) {
        std::printf("paging bench: skipped (serve or the raw acker did not start: %s)\n", seen.constData());
        return 0;
    }

    measure(QStringLiteral("%1 rows of 4 columns").arg(rows), statement(rows), a, b, port);
    const QString made = run(b, a, port, blobTable(rows / 50));
    if (made.isEmpty())
        measure(QStringLiteral("%1 rows of random bytes").arg(rows / 50), BlobStatement, a, b, port);
    else
        std::printf("the table of random bytes could not be made: %s\n", qPrintable(made));
    serve.terminate();
    acker.kill();
    serve.waitForFinished(5000);
    acker.waitForFinished(5000);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const quint16 port = quint16(option(args, QStringLiteral("--port"), QStringLiteral("2267")).toUInt());
    const QString bind = option(args, QStringLiteral("--bind"));
    if (args.contains(QStringLiteral("--raw-ack")))
        return rawAck(bind, port);
    if (args.contains(QStringLiteral("--raw-send"))) {
        const Figures f = rawSend(option(args, QStringLiteral("--raw-send")), bind, port,
                                  option(args, QStringLiteral("--bytes")).toLongLong(),
                                  option(args, QStringLiteral("--window"), QStringLiteral("1")).toInt());
        print("raw", f);
        return 0;
    }
    if (args.contains(QStringLiteral("--pages"))) {
        const qint64 rows = option(args, QStringLiteral("--rows"), QStringLiteral("1000000")).toLongLong();
        const QString host = option(args, QStringLiteral("--pages"));
        const bool blobs = args.contains(QStringLiteral("--blobs"));
        if (blobs && args.contains(QStringLiteral("--make"))) {
            const QString made = run(host, bind, port, blobTable(rows));
            if (!made.isEmpty()) {
                std::printf("pages error=\"%s\"\n", qPrintable(made));
                return 0;
            }
        }
        const Figures f = pagedCall(host, bind, port, blobs ? BlobStatement : statement(rows));
        print("pages", f);
        return 0;
    }
    if (args.size() < 2 || args.at(1).startsWith(QLatin1Char('-'))) {
        std::fprintf(stderr, "usage: bench_paging BUILD_DIR [ROWS] (see the source for the other modes)\n");
        return 2;
    }
    return loopback(args.at(1), args.value(2, QStringLiteral("1000000")).toLongLong());
}
