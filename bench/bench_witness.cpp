// A witness answer to a machine whose other processes read results in pages slowly, against the
// same answer with nobody else asking, from one real `remotesql serve`. The slow readers (on the
// witness's machine B, and on another machine C) take the first datagram of every page and
// never its last, as a requesting machine does whose process has not taken the pages before.
// Figures only: the medians of ROUNDS witness round trips and their ratio (target <= 2x).
// Usage: bench_witness BUILD_DIR [ROUNDS]
#include "FakeMachine.h"
#include "ServeProcess.h"
#include "TestNet.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

using namespace remotesql;

namespace {
const QByteArray Large = "with recursive c(x) as (select 1 union all select x + 1 from c where x < 1000000) "
                         "select x, 'a line of text to make the rows wider than they are' as t from c";

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Witness round trips from B, in milliseconds; meanwhile `others` are pumped too.
std::vector<double> witness(test::FakeMachine &b, const std::vector<test::FakeMachine *> &others, int rounds,
                            quint16 firstRequest)
{
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        const quint16 request = quint16(firstRequest + i);
        QElapsedTimer clock;
        clock.start();
        if (!b.send(900, request, "select 1 as witness"))
            return ms;
        while (!b.answered(request) && clock.elapsed() < 60000) {
            b.pump();
            for (test::FakeMachine *o : others)
                o->pump();
        }
        ms.push_back(clock.nsecsElapsed() / 1e6);
    }
    return ms;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_witness BUILD_DIR [ROUNDS]\n");
        return 2;
    }
    qputenv("REMOTESQL_BIN_DIR", argv[1]);
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
    QTemporaryDir tmp;
    qputenv("XDG_DATA_HOME", tmp.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", tmp.filePath(QStringLiteral("config")).toUtf8());
    const quint16 port = test::randomPort();
    const QHostAddress a = test::randomLoopback();
    test::ServeProcess server(a, port, {QStringLiteral("--quiet"), QStringLiteral("--timeout"), QStringLiteral("60000")},
                              test::machineEnvironment(tmp.filePath(QStringLiteral("runA"))));
    if (!server.started()) {
        std::printf("witness bench: the server did not start\n");
        return 0;
    }
    test::FakeMachine b(test::randomLoopback(), port, a), c(test::randomLoopback(), port, a);
    if (!b.ok() || !c.ok())
        return 1;
    // Warm: the workers start with the first statement.
    witness(b, {}, 3, 1);
    const std::vector<double> idle = witness(b, {}, rounds, 100);

    const auto slowReader = [](const TRemoteSQLHeader &h) {
        return h.Kind != rkPage || quint64(h.Chunk) * 8172 < h.Size;
    };
    const auto reader = b.acknowledges;
    b.acknowledges = [&](const TRemoteSQLHeader &h) { return h.Handle == 900 ? reader(h) : slowReader(h); };
    c.acknowledges = slowReader;
    b.send(700, 1, Large);
    c.send(800, 1, Large);
    QElapsedTimer started;
    started.start();
    while ((b.pages() == 0 || c.pages() == 0) && started.elapsed() < 30000) {
        b.pump(5);
        c.pump(5);
    }
    const std::vector<double> loaded = witness(b, {&c}, rounds, 1000);
    const bool stuck = b.pages() > 0 && c.pages() > 0;
    std::printf("%-58s %10s %10s %7s\n", "witness round trip, median ms", "slow", "idle", "ratio");
    std::printf("%-58s %10.2f %10.2f %6.2fx\n",
                stuck ? "beside two results whose readers never take a page" : "beside two results (that never started)",
                median(loaded), median(idle), median(idle) > 0 ? median(loaded) / median(idle) : 0);
    return 0;
}
