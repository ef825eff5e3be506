/*
 * Exercises a message bus in which a participant binds a datagram socket named after its number in
 * a shared folder, and a callback receives what arrives there. Several buses opened in one test
 * process stand for separate processes, and raw sockets stand for peers that are dead, silent or
 * sending hand-built datagrams. Delivery needs a running event loop, so the tests wait with QTRY
 * macros or process events themselves. A new temporary folder per test keeps sockets from leaking
 * between them. The remaining tests cover who may own and open that folder, and a table of waiting
 * calls that other processes can read once it is shared.
 */
#include "CallRegistry.h"
#include "MessageBus.h"
#include "SealedMemory.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace remotesql;

// Qt Test runs the private slots in declaration order. A slot ending in _data is not a test
// itself: it supplies the rows for the slot of the same name.
class tst_MessageBus : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void registeredNumbers();
    void postReachesOnlyItsTarget();
    void postToGoneProcessFailsSilently();
    void broadcastSkipsSenderAndRemovesStale();
    void broadcastWaitsForNoProcessThatDoesNotRead();
    void joiningSweepsSocketsOfKilledProcesses();
    void memoryTravelsWithTheNotification();
    void inlineBytesComeAloneAndBounded_data();
    void inlineBytesComeAloneAndBounded();
    void nestedLoopKeepsTheOrder();
    void runtimeDirIsPrivate();
    void runtimeDirOfAnotherUserIsRefused();
    void squattedTmpFolderLocksNobodyOut();
    void announceReachesTheBusWithoutJoiningIt();
    void callTableStaysInMemoryUntilShared();

private:
    // Owns the folder on disk: destroying or replacing the object deletes the folder with its
    // content.
    std::unique_ptr<QTemporaryDir> m_tmp;
    QString m_dir;
};

// Qt Test calls this before each test function and again for each data row. Assigning the new
// folder destroys the one before, so a test cannot see sockets left by its predecessor.
void tst_MessageBus::init()
{
    m_tmp = std::make_unique<QTemporaryDir>();
    // Only the path is formed; the folder is not made. Tests rely on that: the call table test
    // checks that it does not exist yet, and the privacy test that it is created with mode 0700.
    m_dir = m_tmp->filePath(QStringLiteral("run"));
}

void tst_MessageBus::registeredNumbers()
{
    // The same text must give the same number, since processes agree on a message by its name
    // alone. Numbers lie in 0xC000 to 0xFFFF, which leaves 16384 values.
    const quint32 a = registerMessage(QByteArray("BDE遠端執行SQL通話頻道"));
    QCOMPARE(registerMessage(QByteArray("BDE遠端執行SQL通話頻道")), a);
    QVERIFY(a >= 0xC000u && a <= 0xFFFFu);
    QVERIFY(registerMessage(QByteArray("another channel")) != a);
}

void tst_MessageBus::postReachesOnlyItsTarget()
{
    // Declared before the buses, so the lists are destroyed after them and the references captured
    // by the callbacks stay valid.
    QList<TMessage> atOne, atTwo;
    auto one = MessageBus::open(m_dir, 1, [&](const TMessage &m) { atOne << m; });
    auto two = MessageBus::open(m_dir, 2, [&](const TMessage &m) { atTwo << m; });
    QVERIFY2(one.ok(), qPrintable(one.errorString()));
    QVERIFY(two.ok());
    one.value()->post(2, TMessage{2, 0xC123, 204800, 11});
    // Runs the event loop until the message is in or the time limit passes; a plain QCOMPARE here
    // would look before the loop had a chance to deliver.
    QTRY_COMPARE(atTwo.size(), 1);
    QCOMPARE(atTwo[0].target, 2u);
    QCOMPARE(atTwo[0].msg, 0xC123u);
    QCOMPARE(atTwo[0].wParam, 204800u);
    QCOMPARE(atTwo[0].lParam, 11u);
    QVERIFY(atOne.isEmpty());
}

// The results of both posts are ignored on purpose of the check: the test passes when neither call
// crashes or blocks.
void tst_MessageBus::postToGoneProcessFailsSilently()
{
    auto one = MessageBus::open(m_dir, 1, [](const TMessage &) {});
    QVERIFY(one.ok());
    {
        // Leaving the block destroys the bus, which must take its socket file with it; number 7
        // then had a socket once, while 99 never had one.
        auto gone = MessageBus::open(m_dir, 7, [](const TMessage &) {});
        QVERIFY(gone.ok());
    }
    QVERIFY(!QFile::exists(m_dir + QStringLiteral("/7.sock")));
    one.value()->post(7, TMessage{7, 1, 2, 3});   // nobody: nothing happens
    one.value()->post(99, TMessage{99, 1, 2, 3}); // never was
}

void tst_MessageBus::broadcastSkipsSenderAndRemovesStale()
{
    QList<TMessage> atOne, atTwo, atThree;
    auto one = MessageBus::open(m_dir, 1, [&](const TMessage &m) { atOne << m; });
    auto two = MessageBus::open(m_dir, 2, [&](const TMessage &m) { atTwo << m; });
    auto three = MessageBus::open(m_dir, 3, [&](const TMessage &m) { atThree << m; });
    QVERIFY(one.ok() && two.ok() && three.ok());
    // A socket whose process died without cleaning up.
    {
        auto stale = MessageBus::open(m_dir, 4, [](const TMessage &) {});
        QVERIFY(stale.ok());
    }
    // A regular file under the socket's name refuses a datagram just as a dead socket does. It is
    // made after the three buses have opened, because opening a bus sweeps dead sockets and could
    // remove it before the broadcast gets its turn.
    const int fd = ::open(QFile::encodeName(m_dir + QStringLiteral("/4.sock")).constData(), O_CREAT | O_WRONLY, 0600);
    QVERIFY(fd >= 0);
    ::close(fd);

    // Target 0 is a placeholder: the broadcast fills in the receiver's number, so bus 2 sees 2 and
    // bus 3 sees 3.
    one.value()->broadcast(TMessage{0, 0xC001, 1, 9});
    QTRY_COMPARE(atTwo.size(), 1);
    QTRY_COMPARE(atThree.size(), 1);
    QCOMPARE(atTwo[0].target, 2u); // each receives it as its own
    QCOMPARE(atThree[0].target, 3u);
    QCOMPARE(atTwo[0].lParam, 9u);
    // An unwanted delivery cannot be polled for, so the loop runs a little longer before the
    // sender's list is checked for being empty.
    QTest::qWait(50);
    QVERIFY(atOne.isEmpty());
    QVERIFY(!QFile::exists(m_dir + QStringLiteral("/4.sock")));
}

// A process that does not read its notifications (busy, or its component freed) fills its
// socket: broadcasts that find no room are not kept for it (nothing, this process's end
// included, waits for it), while a post behind them still reaches it once it reads.
void tst_MessageBus::broadcastWaitsForNoProcessThatDoesNotRead()
{
    auto one = MessageBus::open(m_dir, 1, [](const TMessage &) {});
    QVERIFY(one.ok());
    // Non-blocking, so that recv returns at once on an empty queue and the loop below can let the
    // bus work. A blocking recv would stop the very thread that has to send the waiting post.
    const int silent = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    QVERIFY(silent >= 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // Copying one byte less than the array holds keeps the final zero of the cleared structure as
    // terminator.
    std::strncpy(address.sun_path, QFile::encodeName(m_dir + QStringLiteral("/5.sock")).constData(),
                 sizeof address.sun_path - 1);
    QCOMPARE(::bind(silent, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // Must be well above what the socket queue holds. If all the broadcasts fitted, none would be
    // dropped and the last check would fail.
    constexpr quint32 Broadcasts = 2000;
    for (quint32 i = 0; i < Broadcasts; ++i)
        one.value()->broadcast(TMessage{0, 0xC001, 1, i});
    // Success here does not mean delivered: the socket is full, and the bus keeps the post until
    // there is room. The values 2 and 777777 tell it from the broadcasts, which carry 1 and at
    // most 1999.
    QVERIFY(one.value()->post(5, TMessage{5, 0xC001, 2, 777777}).ok());

    quint32 broadcastsRead = 0;
    bool postRead = false;
    QElapsedTimer clock;
    clock.start();
    while (!postRead && clock.elapsed() < 10000) {
        // Words 2 and 3 hold wParam and lParam. Six words are enough to tell the messages apart;
        // recv discards whatever part of a datagram does not fit the buffer.
        quint32 words[6] = {};
        const ssize_t n = ::recv(silent, words, sizeof words, 0);
        if (n <= 0) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10); // the bus sends what waits
            continue;
        }
        if (words[2] == 2 && words[3] == 777777)
            postRead = true;
        else
            ++broadcastsRead;
    }
    ::close(silent);
    QVERIFY2(postRead, "the post behind the broadcasts never came");
    // More than zero shows that broadcasts arrive while there is room; fewer than 2000 shows that
    // the surplus was dropped, not stored.
    QVERIFY2(broadcastsRead > 0 && broadcastsRead < Broadcasts,
             qPrintable(QStringLiteral("%1 of %2 broadcasts read").arg(broadcastsRead).arg(Broadcasts)));
}

void tst_MessageBus::joiningSweepsSocketsOfKilledProcesses()
{
    auto live = MessageBus::open(m_dir, 1, [](const TMessage &) {});
    QVERIFY(live.ok());
    // What a killed process leaves: a bound socket file nobody listens on.
    const QString dead = m_dir + QStringLiteral("/77.sock");
    {
        // Closing a bound Unix socket does not unlink its path, so the file outlives the
        // descriptor just as after a kill.
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, QFile::encodeName(dead).constData(), sizeof address.sun_path - 1);
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ::close(fd);
    }
    // Without this check the test would also pass if the file had never been made.
    QVERIFY(QFile::exists(dead));
    auto next = MessageBus::open(m_dir, 2, [](const TMessage &) {});
    QVERIFY(next.ok());
    QVERIFY(!QFile::exists(dead));
    QVERIFY(QFile::exists(m_dir + QStringLiteral("/1.sock"))); // the live one stays
}

void tst_MessageBus::memoryTravelsWithTheNotification()
{
    QList<TMessage> got;
    auto one = MessageBus::open(m_dir, 1, [](const TMessage &) {});
    auto two = MessageBus::open(m_dir, 2, [&](const TMessage &m) { got << m; });
    QVERIFY(one.ok() && two.ok());
    Result<FileDescriptor> memory = createSealedMemory(QStringLiteral("Map2"), "payload");
    QVERIFY(memory.ok());
    TMessage message(2, 0xC001, 7, 11);
    message.request = 513;
    message.source = 0x7f000102;
    // The message takes over the descriptor through a shared pointer, so copies of a TMessage
    // refer to one descriptor that is closed with the last of them.
    message.memory = std::make_shared<FileDescriptor>(std::move(memory).value());
    one.value()->post(2, message);
    message.memory.reset(); // the sender's copy goes; the receiver's stays valid
    QTRY_COMPARE(got.size(), 1);
    QCOMPARE(got[0].request, 513u);
    QCOMPARE(got[0].source, 0x7f000102u);
    QVERIFY(got[0].memory && got[0].memory->valid());
    // The second argument is the largest size the reader accepts. The payload has 7 bytes: 204800
    // lets it through, while the limit of 3 below gives an error, not the first 3 bytes.
    const Result<QByteArray> bytes = readSealedMemory(got[0].memory->get(), 204800);
    QVERIFY(bytes.ok());
    QCOMPARE(bytes.value(), QByteArray("payload"));
    QVERIFY(!readSealedMemory(got[0].memory->get(), 3).ok()); // more than allowed
}

void tst_MessageBus::inlineBytesComeAloneAndBounded_data()
{
    // Names and types of the columns must match the QFETCH lines of the test.
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<bool>("withDescriptor");
    QTest::addColumn<bool>("taken");
    QTest::newRow("at the limit") << MessageBus::MaxInlineBytes << false << true;
    QTest::newRow("over the limit") << MessageBus::MaxInlineBytes + 1 << false << false;
    // The cast is needed because the column holds qsizetype and Qt Test checks the type of each
    // value; a plain 16 would be an int.
    QTest::newRow("beside a descriptor") << qsizetype(16) << true << false;
}

void tst_MessageBus::inlineBytesComeAloneAndBounded()
{
    QFETCH(qsizetype, size);
    QFETCH(bool, withDescriptor);
    QFETCH(bool, taken);
    QList<TMessage> got;
    auto bus = MessageBus::open(m_dir, 2, [&](const TMessage &m) { got << m; });
    QVERIFY(bus.ok());
    // Sent by hand, as any process of the user could: nine words, then the bytes.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    QVERIFY(fd >= 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(m_dir + QStringLiteral("/2.sock"));
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    // The order is target, msg, wParam, lParam, request, and here wParam repeats the number of
    // bytes that follow. Request 7 marks this datagram, request 8 the plain one sent after it.
    const quint32 words[9] = {2, 0xC001, quint32(size), 11, 7, 0, 0, 0, 0};
    const QByteArray bytes(size, 'x');
    // Both pieces leave as one datagram: 36 bytes of words, then the inline bytes directly behind
    // them.
    iovec iov[2] = {{const_cast<quint32 *>(words), sizeof words}, {const_cast<char *>(bytes.constData()), size_t(size)}};
    Result<FileDescriptor> memory = createSealedMemory(QStringLiteral("Map2"), "payload");
    QVERIFY(memory.ok());
    // The kernel expects a cmsghdr at the start, hence the alignment. CMSG_SPACE counts the
    // padding after the data and sizes the buffer, while CMSG_LEN below leaves it out and goes
    // into the header.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg = {};
    msg.msg_name = &address;
    msg.msg_namelen = sizeof address;
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    if (withDescriptor) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        const int memoryFd = memory.value().get();
        std::memcpy(CMSG_DATA(c), &memoryFd, sizeof memoryFd);
    }
    // A full count proves that the kernel accepted the datagram, so when it is missing at the
    // callback, it was the bus that refused it.
    QCOMPARE(::sendmsg(fd, &msg, 0), ssize_t(sizeof words + size_t(size)));
    // A plain notification behind it: once it is there, the one before was read.
    const quint32 after[9] = {2, 0xC001, 0, 12, 8, 0, 0, 0, 0};
    QCOMPARE(::sendto(fd, after, sizeof after, 0, reinterpret_cast<sockaddr *>(&address), sizeof address),
             ssize_t(sizeof after));
    ::close(fd);
    QTRY_VERIFY(!got.isEmpty() && got.last().request == 8);
    // A refused datagram is dropped whole, without a callback, and does not stop the bus from
    // reading the next one: 2 messages when taken, otherwise only the plain one.
    QCOMPARE(got.size(), taken ? 2 : 1);
    if (taken) {
        QCOMPARE(got[0].request, 7u);
        QVERIFY(!got[0].memory);
        QCOMPARE(got[0].local, std::optional<QByteArray>(bytes));
    }
    // Without inline bytes the optional stays unset, which differs from holding an empty array.
    QVERIFY(!got.last().local);
}

void tst_MessageBus::nestedLoopKeepsTheOrder()
{
    // Notifications read several at a time; the receiver of the first runs a loop of its own
    // (a dialog in a result handler) while the rest come: each still comes after the one before.
    constexpr quint32 Count = 30;
    // The list, the flag and the pointer to the bus come in this order so that the bus is
    // destroyed before the variables its callback refers to.
    QList<quint32> order;
    bool nested = false;
    std::unique_ptr<MessageBus> two;
    auto opened = MessageBus::open(m_dir, 2, [&](const TMessage &m) {
        order << m.request;
        // The exchange returns the old value: false for the first message, which goes on to run
        // the inner loop, and true for the later ones, which only record their number and return.
        if (std::exchange(nested, true))
            return;
        QElapsedTimer clock;
        clock.start();
        // The inner loop ends only when the callback, entered again from within it, has recorded
        // all 30 numbers, or after 5 seconds, so a bus that cannot deliver while nested fails the
        // test and does not hang it.
        while (order.size() < int(Count) && clock.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    });
    QVERIFY(opened.ok());
    two = std::move(opened).value();
    auto one = MessageBus::open(m_dir, 1, [](const TMessage &) {});
    QVERIFY(one.ok());
    // The test does not run the event loop between posts, so many can be waiting together when
    // reading begins. Requests count from 1, which is why position 0 must hold 1 and position 29
    // must hold 30.
    for (quint32 i = 1; i <= Count; ++i) {
        TMessage message(2, 0xC001, 0, 11);
        message.request = i;
        QVERIFY(one.value()->post(2, message).ok());
    }
    QTRY_COMPARE(order.size(), int(Count));
    for (quint32 i = 0; i < Count; ++i)
        QCOMPARE(order.at(i), i + 1);
}

void tst_MessageBus::squattedTmpFolderLocksNobodyOut()
{
    // Without the runtime variables, the folder is in the user's home, whatever another user
    // has made in /tmp under the name an older version used.
    const QByteArray savedRuntime = qgetenv("REMOTESQL_RUNTIME_DIR"), savedXdg = qgetenv("XDG_RUNTIME_DIR"),
                     savedHome = qgetenv("HOME");
    // A failing QVERIFY returns from the function at once, so only a scope guard brings the
    // environment back for the tests that follow.
    const auto restore = qScopeGuard([&] {
        qputenv("REMOTESQL_RUNTIME_DIR", savedRuntime);
        qputenv("XDG_RUNTIME_DIR", savedXdg);
        qputenv("HOME", savedHome);
    });
    qunsetenv("REMOTESQL_RUNTIME_DIR");
    qunsetenv("XDG_RUNTIME_DIR");
    const QString home = m_tmp->filePath(QStringLiteral("home"));
    QVERIFY(QDir().mkpath(home));
    qputenv("HOME", QFile::encodeName(home));

    const QByteArray squatted = "/tmp/remotesql-" + QByteArray::number(::getuid());
    // Remembers whether this test made the folder; one that was there already is neither given
    // away nor removed.
    const bool made = ::mkdir(squatted.constData(), 0777) == 0;
    const auto removeSquat = qScopeGuard([&] {
        if (made)
            ::rmdir(squatted.constData());
    });
    // Only root can give a folder to another user. In other runs the folder stays with the current
    // user, and the test still checks that it is not chosen.
    if (made && ::geteuid() == 0) {
        if (const passwd *nobody = ::getpwnam("nobody"))
            QCOMPARE(::chown(squatted.constData(), nobody->pw_uid, nobody->pw_gid), 0);
    }

    const QString dir = MessageBus::runtimeDir();
    // The added slash demands a path inside the home folder; without it a sibling such as "home2"
    // would match as well.
    QVERIFY2(dir.startsWith(home + QLatin1Char('/')), qPrintable(dir));
    auto bus = MessageBus::open(dir, 1, [](const TMessage &) {});
    QVERIFY2(bus.ok(), qPrintable(bus.errorString()));
    struct stat st = {};
    QCOMPARE(::stat(QFile::encodeName(dir).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 0777), 0700);
}

void tst_MessageBus::announceReachesTheBusWithoutJoiningIt()
{
    // Where nobody has joined, nothing is made.
    const QString none = m_tmp->filePath(QStringLiteral("none"));
    MessageBus::announce(none, TMessage{0, 0xC123, 9, 4});
    QVERIFY(!QFileInfo::exists(none));
    QVERIFY(!MessageBus::joined(none, 1));

    QList<TMessage> atOne;
    auto one = MessageBus::open(m_dir, 1, [&](const TMessage &m) { atOne << m; });
    QVERIFY2(one.ok(), qPrintable(one.errorString()));
    QVERIFY(MessageBus::joined(m_dir, 1));
    QVERIFY(!MessageBus::joined(m_dir, 2));
    MessageBus::announce(m_dir, TMessage{0, 0xC123, 9, 4});
    QTRY_COMPARE(atOne.size(), 1);
    QCOMPARE(atOne[0].target, 1u);
    QCOMPARE(atOne[0].wParam, 9u);
    QCOMPARE(atOne[0].lParam, 4u);
    // The announcer left nothing of its own in the folder.
    QCOMPARE(QDir(m_dir).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot), QStringList{QStringLiteral("1.sock")});

    // A folder open to others is no bus of this user's: nothing is sent into it.
    QVERIFY(QFile::setPermissions(m_dir, QFile::permissions(m_dir) | QFileDevice::WriteOther | QFileDevice::ReadOther));
    MessageBus::announce(m_dir, TMessage{0, 0xC123, 10, 4});
    QTest::qWait(100);
    QCOMPARE(atOne.size(), 1);
}

void tst_MessageBus::callTableStaysInMemoryUntilShared()
{
    const quint32 me = quint32(::getpid());
    const quint32 destination = 0x7f000001;
    CallRegistry own(m_dir, me);
    QVERIFY(own.add(7, destination));
    QCOMPARE(own.count(), 1);
    // Nothing on disk yet: not the table, not the folder.
    QVERIFY(!own.shared());
    QVERIFY(!QFileInfo::exists(m_dir));
    // Has the same folder but another number, so it can learn of the calls of the first registry
    // only through what that one has shared.
    CallRegistry holder(m_dir, 1); // another process's view: it reads tables, shares none
    const auto any = [](quint32) { return true; };
    QVERIFY(!holder.waits(me, 7, any));

    // The folder has to be there before the table is shared; up to this point the registry has
    // worked without it.
    QVERIFY(MessageBus::prepareRuntimeDir(m_dir).ok());
    const Status shared = own.share();
    QVERIFY2(shared.ok(), qPrintable(shared.errorString()));
    QVERIFY(own.shared());
    // The call that waited before is in the file; one added after it too.
    QVERIFY(holder.waits(me, 7, [&](quint32 d) { return d == destination; }));
    QVERIFY(!holder.waits(me, 8, any));
    // Once shared, additions and removals show up in the other view without another call of
    // share().
    QVERIFY(own.add(8, destination));
    QVERIFY(holder.waits(me, 8, any));
    own.remove(7, destination);
    QVERIFY(!holder.waits(me, 7, any));
    QVERIFY(own.share().ok()); // once only: the calls stay
    QVERIFY(holder.waits(me, 8, any));
}

void tst_MessageBus::runtimeDirIsPrivate()
{
    QVERIFY(MessageBus::prepareRuntimeDir(m_dir).ok());
    struct stat st = {};
    QCOMPARE(::stat(QFile::encodeName(m_dir).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 0777), 0700);

    // A folder that is already too open is refused, not quietly tightened, and open() fails for
    // the same reason.
    QVERIFY(::chmod(QFile::encodeName(m_dir).constData(), 0755) == 0);
    const Status s = MessageBus::prepareRuntimeDir(m_dir);
    QVERIFY(!s.ok());
    QVERIFY(s.errorString().contains(QStringLiteral("open to other users")));
    QVERIFY(!MessageBus::open(m_dir, 1, [](const TMessage &) {}).ok());
}

void tst_MessageBus::runtimeDirOfAnotherUserIsRefused()
{
    if (::geteuid() != 0)
        QSKIP("needs root to give a folder to another user");
    const passwd *nobody = ::getpwnam("nobody");
    if (!nobody)
        QSKIP("no user 'nobody' here");
    QVERIFY(QDir().mkpath(m_dir));
    // Mode 0700 is already correct, which leaves the owner as the only ground for refusal.
    QVERIFY(::chmod(QFile::encodeName(m_dir).constData(), 0700) == 0);
    QVERIFY(::chown(QFile::encodeName(m_dir).constData(), nobody->pw_uid, nobody->pw_gid) == 0);
    const Status s = MessageBus::prepareRuntimeDir(m_dir);
    QVERIFY(!s.ok());
    QVERIFY(s.errorString().contains(QStringLiteral("belongs to another user")));
}

// Creates a QCoreApplication, which the event loop needs, and no GUI, so the tests run without a
// display.
QTEST_GUILESS_MAIN(tst_MessageBus)
#include "tst_messagebus.moc"
