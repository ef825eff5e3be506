// Keyed against unkeyed in the same run: the round trips of an update and of
// `select * from orders`, the throughput of the largest results (packed pages of a data
// packet) and of a result of a million rows in pages, through ExecuteRemoteSQL to a
// `remotesql serve` of another machine of this host. The two serving processes (one plain, one keyed) run side by side; the requester
// alternates between a plain and a keyed component in rounds, so both see the same noise.
// Pin it to one CPU (taskset -c 0), the serving processes inherit that.
// Usage: bench_keyed BUILD_DIR
#include "Application.h"
#include "BDERemoteSQLS.h"
#include "BenchTiming.h"
#include "KeyFile.h"
#include "KeyedEnvelope.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <memory>
#include <vector>

using namespace remotesql;

namespace {
std::unique_ptr<QProcess> startServe(const QString &build, const QTemporaryDir &tmp, const QString &machine,
                                     const QString &address, quint16 port, const QStringList &extra)
{
    auto serve = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("REMOTESQL_RUNTIME_DIR"), tmp.filePath(machine));
    serve->setProcessEnvironment(env);
    serve->setProcessChannelMode(QProcess::MergedChannels);
    serve->start(build + QStringLiteral("/cli/remotesql"),
                 QStringList{QStringLiteral("serve"), QStringLiteral("--quiet"), QStringLiteral("--bind"), address,
                             QStringLiteral("--port"), QString::number(port)}
                         + extra);
    for (QByteArray seen; serve->waitForReadyRead(10000);) {
        seen += serve->readAll();
        if (seen.contains("serving on"))
            break;
    }
    return serve;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_keyed BUILD_DIR\n");
        return 2;
    }
    const QString build = QString::fromLocal8Bit(argv[1]);
    QTemporaryDir tmp;
    qputenv("XDG_DATA_HOME", tmp.filePath(QStringLiteral("data")).toUtf8());
    qputenv("REMOTESQL_RUNTIME_DIR", tmp.filePath(QStringLiteral("runA")).toUtf8());
    const quint16 port = 42367;
    const QString plainB = QStringLiteral("127.0.24.12"), keyedB = QStringLiteral("127.0.24.13");
    const QString keyFile = tmp.filePath(QStringLiteral("network.key"));
    {
        QFile file(keyFile);
        file.open(QIODevice::WriteOnly);
        file.write(newKeyText());
    }
    ::chmod(QFile::encodeName(keyFile).constData(), 0600);
    const Result<SecretKey> key = loadKeyFile(keyFile);
    if (!key) {
        std::fprintf(stderr, "bench_keyed: %s\n", qPrintable(key.errorString()));
        return 1;
    }

    const auto plainServe = startServe(build, tmp, QStringLiteral("runB"), plainB, port, {});
    const auto keyedServe = startServe(build, tmp, QStringLiteral("runK"), keyedB, port,
                                       {QStringLiteral("--key-file"), keyFile});

    const struct {
        const char *name;
        QString sql;
        int runs; // per round
    } statements[] = {
        {"update, rows affected", QStringLiteral("update orders set Freight = Freight where OrderNo = 1003"), 60},
        {"select * from orders", QStringLiteral("select * from orders"), 15},
        // About 190 KB of packed pages that do not compress: the largest results a transfer
        // carries.
        {"largest result", QStringLiteral("select randomblob(95000) as a, randomblob(95000) as b"), 8},
    };
    constexpr int Rounds = 5;
    // samples[mode][statement]
    std::vector<double> samples[2][std::size(statements)];
    // A result of a million rows, in pages: its time per run, by mode.
    const QString millionRows = QStringLiteral("with recursive c(x) as (select 1 union all select x + 1 from c "
                                               "where x < 1000000) select x from c");
    std::vector<double> pagedSamples[2];
    qint64 pagedBytes = 0;
    quint32 pagedPages = 0;
    qsizetype bytes[std::size(statements)] = {};
    for (int round = 0; round < Rounds; ++round) {
        for (int keyed = 0; keyed < 2; ++keyed) {
            ChannelSettings settings;
            settings.bindAddress = QHostAddress(keyed ? QStringLiteral("127.0.24.21") : QStringLiteral("127.0.24.11"));
            settings.port = port;
            settings.receiveTimeoutMs = 10000;
            if (keyed)
                settings.keys = {key.value()};
            TMyBDERemoteSQL channel(nullptr, settings);
            qsizetype replyBytes = 0;
            channel.setAfterReceiveResult([&](QObject *, QIODevice &data, const QString &text) {
                replyBytes = data.size() ? data.size() : text.toUtf8().size();
            });
            const QString destination = keyed ? keyedB : plainB;
            channel.ExecuteRemoteSQL(destination, QStringLiteral("select 1")); // learn the peer
            for (size_t s = 0; s < std::size(statements); ++s) {
                for (int i = 0; i < statements[s].runs; ++i) {
                    QElapsedTimer t;
                    t.start();
                    channel.ExecuteRemoteSQL(destination, statements[s].sql);
                    samples[keyed][s].push_back(double(t.nsecsElapsed()) / 1000.0);
                }
                bytes[s] = replyBytes;
            }
            qint64 received = 0;
            quint32 pages = 0;
            channel.setAfterReceivePage([&](QObject *, QIODevice &data, quint32 page, bool) {
                received += data.size();
                pages = page;
            });
            QElapsedTimer t;
            t.start();
            channel.ExecuteRemoteSQL(destination, millionRows);
            pagedSamples[keyed].push_back(double(t.nsecsElapsed()) / 1000.0);
            pagedBytes = received;
            pagedPages = pages;
        }
    }

    std::printf("%-24s %10s %12s %12s %8s\n", "round trip (median)", "answer", "unkeyed", "keyed", "ratio");
    for (size_t s = 0; s < std::size(statements); ++s) {
        const double plain = bench::median(samples[0][s]);
        const double keyed = bench::median(samples[1][s]);
        std::printf("%-24s %9lldB %10.0fus %10.0fus %7.2fx\n", statements[s].name, qlonglong(bytes[s]), plain, keyed,
                    keyed / plain);
    }
    const size_t largest = std::size(statements) - 1;
    const double plainRate = double(bytes[largest]) / bench::median(samples[0][largest]);
    const double keyedRate = double(bytes[largest]) / bench::median(samples[1][largest]);
    std::printf("\npacked-page throughput: unkeyed %.1f MB/s, keyed %.1f MB/s: %.2fx\n", plainRate, keyedRate,
                keyedRate / plainRate);
    const double plainPaged = 1e6 / bench::median(pagedSamples[0]); // million rows per second
    const double keyedPaged = 1e6 / bench::median(pagedSamples[1]);
    std::printf("1,000,000-row paged result (%u pages, %lld bytes): unkeyed %.0f krows/s, keyed %.0f krows/s: %.2fx\n",
                pagedPages, qlonglong(pagedBytes), plainPaged * 1e3, keyedPaged * 1e3, keyedPaged / plainPaged);
    for (QProcess *serve : {plainServe.get(), keyedServe.get()}) {
        serve->terminate();
        serve->waitForFinished(10000);
    }
    return 0;
}
