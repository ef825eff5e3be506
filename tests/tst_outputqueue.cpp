// The writer of standard output moved to another descriptor (a pager's pipe) and back: only
// once nothing is left to write, what is pushed afterwards goes to the new one, and a reader of
// the old one that went away (EPIPE) is forgotten with it.
#include "OutputQueue.h"

#include <QTemporaryFile>
#include <QTest>

#include <csignal>
#include <thread>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace remotesql::cli;

namespace {
// Both ends of a pipe, closed when it goes (either end earlier by closeReader/closeWriter).
class Pipe
{
public:
    Pipe()
    {
        if (::pipe2(m_fds, O_CLOEXEC) != 0)
            m_fds[0] = m_fds[1] = -1;
    }
    ~Pipe()
    {
        closeReader();
        closeWriter();
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;

    bool ok() const { return m_fds[0] >= 0; }
    int reader() const { return m_fds[0]; }
    int writer() const { return m_fds[1]; }
    void closeReader() { closeEnd(0); }
    void closeWriter() { closeEnd(1); }
    // Everything until the writing end is closed.
    QByteArray readAll()
    {
        QByteArray all;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(m_fds[0], buffer, sizeof buffer);
            if (n <= 0)
                return all;
            all.append(buffer, n);
        }
    }

private:
    void closeEnd(int i)
    {
        if (m_fds[i] >= 0)
            ::close(m_fds[i]);
        m_fds[i] = -1;
    }
    int m_fds[2] = {-1, -1};
};
} // namespace

class tst_OutputQueue : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void movesOnlyOnceDrained();
    void readerGoneIsForgottenWithItsDescriptor();
    void keepsTheOrderWhoeverWrites_data();
    void keepsTheOrderWhoeverWrites();
    void smallWriteToAPipeWithRoomIsDoneAtOnce();
};

void tst_OutputQueue::initTestCase()
{
    // As the programs do: a reader that went away is EPIPE, not the end of the process.
    ::signal(SIGPIPE, SIG_IGN);
}

void tst_OutputQueue::movesOnlyOnceDrained()
{
    Pipe first, second;
    QVERIFY(first.ok() && second.ok());
    OutputQueue queue(first.writer());
    // More than a pipe holds: the queue's thread waits for a reader.
    const QByteArray before(1024 * 1024, 'a');
    queue.push(before);
    QVERIFY(!queue.setFd(second.writer()));
    QByteArray read;
    std::thread reader([&] {
        char buffer[65536];
        while (read.size() < before.size()) {
            const ssize_t n = ::read(first.reader(), buffer, sizeof buffer);
            if (n <= 0)
                return;
            read.append(buffer, n);
        }
    });
    const int error = queue.drain();
    reader.join();
    QCOMPARE(error, 0);
    QCOMPARE(read.size(), before.size());
    QVERIFY(queue.setFd(second.writer()));
    queue.push("after");
    QCOMPARE(queue.drain(), 0);
    first.closeWriter();
    second.closeWriter();
    QCOMPARE(second.readAll(), QByteArray("after"));
    QCOMPARE(first.readAll(), QByteArray());
}

void tst_OutputQueue::readerGoneIsForgottenWithItsDescriptor()
{
    Pipe first, second;
    QVERIFY(first.ok() && second.ok());
    OutputQueue queue(first.writer());
    first.closeReader();
    queue.push("to nobody");
    QCOMPARE(queue.drain(), EPIPE);
    queue.push("dropped");
    QCOMPARE(queue.error(), EPIPE);
    QVERIFY(queue.setFd(second.writer()));
    QCOMPARE(queue.error(), 0);
    queue.push("to the next");
    QCOMPARE(queue.drain(), 0);
    second.closeWriter();
    QCOMPARE(second.readAll(), QByteArray("to the next"));
}

void tst_OutputQueue::keepsTheOrderWhoeverWrites_data()
{
    QTest::addColumn<bool>("toFile");
    QTest::addColumn<QList<qsizetype>>("sizes");
    // Small ones are written by push() itself while nothing waits; a large one fills the pipe,
    // and its rest, and whatever comes after it, is the thread's.
    const QList<qsizetype> mixed{10, 1024 * 1024, 10, 3, OutputQueue::DirectFileBytes + 1, 7};
    QTest::newRow("pipe") << false << mixed;
    QTest::newRow("regular file") << true << mixed;
    QTest::newRow("pipe, small ones only") << false << QList<qsizetype>{5, 6, 7, 8};
}

void tst_OutputQueue::keepsTheOrderWhoeverWrites()
{
    QFETCH(bool, toFile);
    QFETCH(QList<qsizetype>, sizes);
    Pipe pipe;
    QTemporaryFile file;
    QVERIFY(pipe.ok() && file.open());
    QByteArray expected;
    QByteArray read;
    std::thread reader;
    {
        OutputQueue queue(toFile ? file.handle() : pipe.writer());
        for (qsizetype i = 0; i < sizes.size(); ++i) {
            const QByteArray bytes(sizes.at(i), char('a' + i));
            expected += bytes;
            queue.push(bytes);
        }
        if (!toFile)
            reader = std::thread([&] { read = pipe.readAll(); });
        QCOMPARE(queue.drain(), 0);
    }
    if (toFile) {
        QVERIFY(file.seek(0));
        read = file.readAll();
    } else {
        pipe.closeWriter();
        reader.join();
    }
    QCOMPARE(read.size(), expected.size());
    QVERIFY(read == expected);
}

void tst_OutputQueue::smallWriteToAPipeWithRoomIsDoneAtOnce()
{
    // Nothing queued: the result is in the pipe when push() returns, no thread woken for it.
    Pipe pipe;
    QVERIFY(pipe.ok());
    OutputQueue queue(pipe.writer());
    for (int i = 0; i < 3; ++i) {
        queue.push("1\n");
        int inPipe = 0;
        QCOMPARE(::ioctl(pipe.reader(), FIONREAD, &inPipe), 0);
        QCOMPARE(inPipe, 2 * (i + 1));
        QCOMPARE(queue.pending(), qsizetype(0));
    }
}

QTEST_GUILESS_MAIN(tst_OutputQueue)
#include "tst_outputqueue.moc"
