// exec's statement runner taking a paged result: its call waits on a destination that never
// answers, and the pages are handed to the channel's page handler as the channel delivers them.
// What it writes to standard output and standard error is read back from files. --max-rows,
// Ctrl-C, a reader that goes away and a page of other columns each end the call at once (it is
// cancelled, not left to its time-out), and the rows written before stay.
#include "StatementRunner.h"

#include "BDERemoteSQLS.h"
#include "TestNet.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include <csignal>
#include <cstdio>
#include <memory>
#include <unistd.h>

using namespace remotesql;
using namespace remotesql::cli;

Q_DECLARE_METATYPE(remotesql::cli::Format)

namespace {
constexpr int CallTimeoutMs = 20000;

DataTable rows(qsizetype from, qsizetype count)
{
    DataTable t;
    t.columns = {{QStringLiteral("n"), DataType::Integer}, {QStringLiteral("text"), DataType::Text}};
    for (qsizetype i = from; i < from + count; ++i)
        t.rows << QVariantList{qint64(i), i % 9 ? QVariant(QStringLiteral("a \"%1\", b").arg(i)) : QVariant()};
    return t;
}

// A standard stream (1 or 2) written into a file for as long as the object lives.
class Captured
{
public:
    explicit Captured(int fd) : m_fd(fd)
    {
        m_file.open();
        std::fflush(fd == 1 ? stdout : stderr);
        m_saved = ::dup(fd);
        ::dup2(m_file.handle(), fd);
    }
    ~Captured() { restore(); }
    QByteArray take()
    {
        restore();
        m_file.seek(0);
        return m_file.readAll();
    }

private:
    void restore()
    {
        if (m_saved < 0)
            return;
        std::fflush(m_fd == 1 ? stdout : stderr);
        ::dup2(m_saved, m_fd);
        ::close(m_saved);
        m_saved = -1;
    }
    int m_fd;
    int m_saved = -1;
    QTemporaryFile m_file;
};
} // namespace

class tst_StatementRunner : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void maxRowsCancelsTheRest_data();
    void maxRowsCancelsTheRest();
    void interruptKeepsTheRowsWritten();
    void readerGoneCancelsTheCall();
    void pageOfOtherColumnsFails();

private:
    // Runs a statement against the silent destination; once it is on its way, `pages` are
    // handed to the page handler one by one from the event loop, then `after` runs.
    int runWithPages(StatementRunner &runner, const QList<DataTable> &pages, const std::function<void()> &after = {});

    QTemporaryDir m_tmp;
    quint16 m_port = 0;
    QHostAddress m_silent;
    std::unique_ptr<QUdpSocket> m_hole;
    qint64 m_elapsedMs = 0;
    int m_pagesHanded = 0;
    int m_generation = 0;
    bool m_running = false;
};

void tst_StatementRunner::initTestCase()
{
    // A reader that goes away must give EPIPE here, as exec's signal watcher arranges.
    std::signal(SIGPIPE, SIG_IGN);
    qputenv("REMOTESQL_RUNTIME_DIR", m_tmp.filePath(QStringLiteral("runA")).toUtf8());
    m_port = test::randomPort();
    m_silent = test::randomLoopback();
    m_hole = std::make_unique<QUdpSocket>();
    QVERIFY(m_hole->bind(m_silent, m_port));
    SetRemoteSQLSettings(test::machineSettings(test::randomLoopback(), m_port, CallTimeoutMs));
}

void tst_StatementRunner::cleanupTestCase()
{
    Application::instance().freeComponents();
}

int tst_StatementRunner::runWithPages(StatementRunner &runner, const QList<DataTable> &pages,
                                      const std::function<void()> &after)
{
    m_pagesHanded = 0;
    const int generation = ++m_generation;
    // One page at a time from the event loop, as the channel delivers them; nothing once this
    // run is over (the pages belong to it). What is queued holds the hand-over, never the run.
    using HandOver = std::function<void(qsizetype)>;
    const auto handOver = std::make_shared<HandOver>();
    *handOver = [this, &pages, &after, generation, self = std::weak_ptr<HandOver>(handOver)](qsizetype i) {
        if (generation != m_generation || !m_running)
            return;
        TMyBDERemoteSQL *channel = RemoteSQL();
        const TRecPageEvent handler = channel->AfterReceivePage();
        if (!handler)
            return; // the call is over
        QBuffer data;
        data.setData(encodePacket(pages[i]));
        data.open(QIODevice::ReadOnly);
        handler(channel, data, quint32(i + 1), false);
        m_pagesHanded = int(i + 1);
        if (i + 1 < pages.size()) {
            if (const std::shared_ptr<HandOver> next = self.lock())
                QTimer::singleShot(0, this, [next, i] { (*next)(i + 1); });
        } else if (after) {
            after();
        }
    };
    // The statement reaching the silent destination: the call waits now.
    QMetaObject::Connection sent = connect(m_hole.get(), &QUdpSocket::readyRead, this, [this, handOver] {
        while (m_hole->hasPendingDatagrams())
            m_hole->receiveDatagram();
        if (m_pagesHanded != 0)
            return;
        m_pagesHanded = -1;
        QTimer::singleShot(0, this, [handOver] { (*handOver)(0); });
    });
    QElapsedTimer clock;
    clock.start();
    m_running = true;
    const int status = runner.run(m_silent.toString(), QStringLiteral("select n, text from big"));
    m_running = false;
    m_elapsedMs = clock.elapsed();
    disconnect(sent);
    return status;
}

void tst_StatementRunner::maxRowsCancelsTheRest_data()
{
    QTest::addColumn<Format>("format");
    QTest::addColumn<qint64>("maxRows");
    for (const auto &[name, format] : {std::pair{"csv", Format::Csv}, std::pair{"tsv", Format::Tsv},
                                       std::pair{"ndjson", Format::Ndjson}, std::pair{"json", Format::Json},
                                       std::pair{"table", Format::Table}}) {
        QTest::addRow("%s, within the third page", name) << format << qint64(2500);
        QTest::addRow("%s, at the end of a page", name) << format << qint64(2000);
    }
}

void tst_StatementRunner::maxRowsCancelsTheRest()
{
    QFETCH(Format, format);
    QFETCH(qint64, maxRows);
    DisplayOptions options;
    options.format.format = format;
    options.pager = false;
    options.maxRows = maxRows;
    StatementRunner runner(options);
    const QList<DataTable> pages{rows(0, 1000), rows(1000, 1000), rows(2000, 1000), rows(3000, 1000), rows(4000, 1000)};
    Captured out(1), err(2);
    const int status = runWithPages(runner, pages);
    const QByteArray written = out.take();
    const QByteArray said = err.take();
    QCOMPARE(status, int(cli::Done));
    // The call was cancelled once the rows were out: well before its time-out.
    QVERIFY2(m_elapsedMs < CallTimeoutMs / 2, "the call waited on after --max-rows");
    FormatOptions shown = options.format;
    QCOMPARE(QString::fromUtf8(written), formatTable(rows(0, maxRows), shown));
    QCOMPARE(QString::fromUtf8(said), QStringLiteral("remotesql: stopped after %1 rows (--max-rows)\n").arg(maxRows));
}

void tst_StatementRunner::interruptKeepsTheRowsWritten()
{
    DisplayOptions options;
    options.format.format = Format::Csv;
    StatementRunner runner(options);
    Captured out(1), err(2);
    const int status = runWithPages(runner, {rows(0, 700), rows(700, 700)}, [&runner] { runner.interrupt(); });
    const QByteArray written = out.take();
    const QByteArray said = err.take();
    QCOMPARE(status, int(cli::Interrupted));
    QVERIFY(m_elapsedMs < CallTimeoutMs / 2);
    QCOMPARE(QString::fromUtf8(written), formatTable(rows(0, 1400), options.format));
    QCOMPARE(QString::fromUtf8(said), QStringLiteral("remotesql: interrupted\n"));
    runner.clearInterrupt();
}

void tst_StatementRunner::readerGoneCancelsTheCall()
{
    // Standard output is a pipe whose reader has gone.
    int ends[2];
    QCOMPARE(::pipe(ends), 0);
    ::close(ends[0]);
    std::fflush(stdout);
    const int saved = ::dup(1);
    ::dup2(ends[1], 1);
    ::close(ends[1]);
    DisplayOptions options;
    options.format.format = Format::Ndjson;
    StatementRunner runner(options);
    int status = -1;
    {
        Captured err(2);
        status = runWithPages(runner, {rows(0, 500), rows(500, 500), rows(1000, 500)});
        const QByteArray said = err.take();
        QCOMPARE(said, QByteArray()); // quietly
    }
    std::fflush(stdout);
    std::clearerr(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    QCOMPARE(status, int(cli::OutputClosed));
    QVERIFY2(m_elapsedMs < CallTimeoutMs / 2, "the call waited on after the reader went away");
}

void tst_StatementRunner::pageOfOtherColumnsFails()
{
    DisplayOptions options;
    options.format.format = Format::Csv;
    StatementRunner runner(options);
    DataTable other = rows(100, 10);
    other.columns[1].name = QStringLiteral("renamed");
    Captured out(1), err(2);
    const int status = runWithPages(runner, {rows(0, 100), other, rows(110, 10)});
    const QByteArray written = out.take();
    const QByteArray said = err.take();
    QCOMPARE(status, int(cli::LocalFailure));
    QVERIFY(m_elapsedMs < CallTimeoutMs / 2);
    QCOMPARE(QString::fromUtf8(written), formatTable(rows(0, 100), options.format));
    QCOMPARE(QString::fromUtf8(said), QStringLiteral("remotesql: a page of the result has other columns than the first page\n"));
}

QTEST_GUILESS_MAIN(tst_StatementRunner)
#include "tst_statementrunner.moc"
