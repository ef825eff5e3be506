// One requester for the network benchmarks (bench/network.sh): sends COUNT statements one after
// another to HOST and checks every answer against the statement that asked for it. Prints one
// line: calls done and failed, answers that were wrong, the median and 99th percentile time of
// a call, and the wall time.
//
// Usage: bench_requester [--bind A] [--port N] [--timeout MS] [--serve] [--mix select|mixed]
//                        [--count N] [--delay MS] [--linger MS] HOST
//   --serve  also answers statements from other machines against the built-in sample database
//   select   "select K as v": one row whose value must be K
//   mixed    alternately "select K as v, * from orders" (K and 1200 rows) and an update of one
//            order (exactly one row affected)
#include "Application.h"
#include "BDERemoteSQLS.h"
#include "BenchTiming.h"
#include "ChannelOptions.h"
#include "DataPacket.h"
#include "Database.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

using namespace remotesql;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    addChannelOptions(parser);
    parser.addOption({QStringLiteral("serve"), QStringLiteral("Answer statements too.")});
    parser.addOption({QStringLiteral("mix"), QStringLiteral("select or mixed"), QStringLiteral("MIX"), QStringLiteral("select")});
    parser.addOption({QStringLiteral("count"), QStringLiteral("Statements"), QStringLiteral("N"), QStringLiteral("1000")});
    parser.addOption({QStringLiteral("delay"), QStringLiteral("Wait before the first call (ms)"), QStringLiteral("MS"), QStringLiteral("0")});
    parser.addOption({QStringLiteral("linger"), QStringLiteral("Go on answering after the last call (ms)"), QStringLiteral("MS"), QStringLiteral("0")});
    parser.addPositionalArgument(QStringLiteral("HOST"), QStringLiteral("Destination"));
    parser.process(app);
    QString error;
    const std::optional<ChannelSettings> settings = channelSettings(parser, &error);
    if (!settings || parser.positionalArguments().size() != 1) {
        std::fprintf(stderr, "bench_requester: %s\n", qPrintable(error.isEmpty() ? QStringLiteral("usage") : error));
        return 2;
    }
    const QString host = parser.positionalArguments().first();
    const bool mixed = parser.value(QStringLiteral("mix")) == QLatin1String("mixed");
    const int count = parser.value(QStringLiteral("count")).toInt();

    QObject mainForm;
    if (parser.isSet(QStringLiteral("serve"))) {
        auto *database = new TDatabase(&mainForm);
        database->setAliasName(QString::fromLatin1(SampleAlias));
        database->setDatabaseName(QStringLiteral("bench"));
        if (Status s = database->Open(); !s) {
            std::fprintf(stderr, "bench_requester: %s\n", qPrintable(s.errorString()));
            return 1;
        }
        Application::instance().setMainForm(&mainForm);
    }
    SetRemoteSQLSettings(*settings);
    TMyBDERemoteSQL *channel = RemoteSQL();

    // What the answer to the call in progress must be.
    qint64 expectValue = 0;
    int expectRows = 0; // -1: the rows-affected text for one row
    bool right = false;
    channel->setAfterReceiveResult([&](QObject *, QIODevice &data, const QString &text) {
        if (data.size() == 0) {
            right = expectRows == -1 && text == rowsAffectedText(1) + QStringLiteral("\r\n");
            return;
        }
        const Result<DataTable> table = decodePacket(data.readAll());
        right = table && table->rows.size() == expectRows && !table->rows.isEmpty()
                && table->rows.first().first().toLongLong() == expectValue;
    });

    // The peers start at the same moment: give them time to claim their ports.
    QThread::msleep(parser.value(QStringLiteral("delay")).toULong());
    QCoreApplication::processEvents();

    int failed = 0, wrong = 0;
    std::vector<double> times;
    QElapsedTimer wall;
    wall.start();
    const qint64 base = qint64(::getpid()) * 100000;
    for (int i = 0; i < count; ++i) {
        expectValue = base + i;
        QString sql;
        if (!mixed) {
            sql = QStringLiteral("select %1 as v").arg(expectValue);
            expectRows = 1;
        } else if (i % 2 == 0) {
            sql = QStringLiteral("select %1 as v, * from orders").arg(expectValue);
            expectRows = 1200;
        } else {
            sql = QStringLiteral("update orders set Freight = Freight where OrderNo = %1").arg(1003 + i % 1200);
            expectRows = -1;
        }
        right = false;
        QElapsedTimer t;
        t.start();
        try {
            channel->ExecuteRemoteSQL(host, sql);
            times.push_back(double(t.nsecsElapsed()) / 1000.0);
            if (!right)
                ++wrong;
        } catch (const Error &e) {
            ++failed;
            std::fprintf(stderr, "bench_requester: call %d: %s\n", i, qPrintable(e.message()));
        }
    }
    const double seconds = double(wall.nsecsElapsed()) / 1e9;
    std::sort(times.begin(), times.end());
    const double median = times.empty() ? 0 : times[times.size() / 2];
    const double p99 = times.empty() ? 0 : times[std::min(times.size() - 1, size_t(double(times.size()) * 0.99))];
    std::printf("done=%zu failed=%d wrong=%d median_us=%.0f p99_us=%.0f wall_s=%.3f\n", times.size(), failed,
                wrong, median, p99, seconds);
    std::fflush(stdout);
    // Peers that still ask this machine (or are clients of it) keep their answers coming.
    if (const int linger = parser.value(QStringLiteral("linger")).toInt(); linger > 0) {
        QTimer::singleShot(linger, &app, &QCoreApplication::quit);
        QCoreApplication::exec();
    }
    Application::instance().freeComponents();
    return 0;
}
