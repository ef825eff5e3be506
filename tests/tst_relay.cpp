// The relay within one machine, run in one process: the hand-off into a shared section, the
// notification, the message hook and the hand-over broadcast. A result is taken only by a call
// that waits for it: the fixture keeps calls waiting on a destination that never answers.
#include "BDERemoteSQLS.h"
#include "CallRegistry.h"
#include "MessageBus.h"
#include "SealedMemory.h"
#include "TestNet.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <cstring>
#include <optional>
#include <sys/mman.h>
#include <unistd.h>

using namespace remotesql;

// Each test, and each data row, gets its own serving channel from init(). A test usually starts
// waiting calls with awaitCalls(), hands results to the channel with HandOffResult(), and lets the
// event loop run until the calls finish. Their outcomes collect in m_deliveries and m_failures,
// which the test then compares.
class tst_Relay : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void textResultLineRules_data();
    void textResultLineRules();
    void placedTextKeepsItsPlace_data();
    void placedTextKeepsItsPlace();
    void dataResultArrivesInStream();
    void serverGoneLeavesServerServing();
    void foreignMessagesPassToPreviousHandler();
    void destructionRestoresPreviousHandler();
    void unreadableSectionIsReported();
    void twoResultsBeforeReadingStayApart();
    void resultsLeaveNothingBehind();
    void resultForAnAbsentRequesterCostsNothing();
    void unsealedMemoryIsRefused();
    void onlyAnEndingServerAnnouncesItsEnd_data();
    void onlyAnEndingServerAnnouncesItsEnd();
    void smallResultsTravelInline_data();
    void smallResultsTravelInline();

    void resultWithoutAWaitingCallIsDropped();

private:
    std::unique_ptr<TMyBDERemoteSQL> makeChannel();
    // Starts `n` calls that wait; each answered one is a delivery, each failed one a failure.
    QList<RemoteCall *> awaitCalls(int n);

    // Holds the folder named in REMOTESQL_RUNTIME_DIR. It lives as long as the fixture, and its
    // contents are deleted with it.
    QTemporaryDir m_runtime;
    quint16 m_port = 0;
    QHostAddress m_address;
    std::unique_ptr<TMyBDERemoteSQL> m_channel;
    struct Delivery {
        QByteArray data;
        qint64 position = -1;
        QString text;
    };
    QList<Delivery> m_deliveries;
    QStringList m_failures;
    QHostAddress m_silent;
    std::unique_ptr<QUdpSocket> m_silentSocket;
    // Owns the calls made by awaitCalls(). The pointers that function returns stay valid until
    // cleanup() clears this list.
    std::vector<std::unique_ptr<RemoteCall>> m_calls;
};

// Starts n calls to the silent address, so that a call finishes through a result the test hands
// off rather than a reply from there. Outcomes are recorded in the order the calls finish, which
// need not be the order they were started.
QList<RemoteCall *> tst_Relay::awaitCalls(int n)
{
    QList<RemoteCall *> made;
    for (int i = 0; i < n; ++i) {
        // The statement's length matters: placedTextKeepsItsPlace() counts on these 8 bytes to
        // tell a place inside the statement from one past its end.
        RemoteCall *call = m_channel->StartRemoteSQL(m_silent.toString(), QStringLiteral("select 1"));
        m_calls.emplace_back(call);
        made << call;
        connect(call, &RemoteCall::finished, this, [this, call] {
            if (call->state() == RemoteCall::State::Answered)
                m_deliveries.append({call->answer(), 0, call->text()});
            else
                m_failures << call->errorString();
        });
    }
    return made;
}

void tst_Relay::initTestCase()
{
    // Qt Test runs this once, before the first init(), so the variable is set before a channel
    // exists. Tests read it back to list the folder or to open a second bus in it.
    qputenv("REMOTESQL_RUNTIME_DIR", m_runtime.filePath(QStringLiteral("run")).toUtf8());
}

// Uses the current address and port each time. A second channel made while m_channel holds the
// port therefore becomes a client, which onlyAnEndingServerAnnouncesItsEnd() relies on.
std::unique_ptr<TMyBDERemoteSQL> tst_Relay::makeChannel()
{
    return std::make_unique<TMyBDERemoteSQL>(nullptr, test::machineSettings(m_address, m_port, 2000));
}

void tst_Relay::init()
{
    // init() runs before every data row, so each row gets a newly picked port and address instead
    // of sharing those of the row before.
    m_port = test::randomPort();
    m_address = test::randomLoopback();
    m_channel = makeChannel();
    QVERIFY(m_channel->IsServer());
    m_deliveries.clear();
    m_failures.clear();
    // Takes the calls' statements and says nothing.
    m_silent = test::randomLoopback();
    m_silentSocket = std::make_unique<QUdpSocket>();
    // Uses the channel's port number on a different loopback address. With a socket bound there,
    // the statements arrive somewhere and simply stay unanswered.
    QVERIFY(m_silentSocket->bind(m_silent, m_port));
}

void tst_Relay::cleanup()
{
    // The calls go first, while the channel that started them still exists.
    m_calls.clear();
    m_channel.reset();
    m_silentSocket.reset();
}

void tst_Relay::resultWithoutAWaitingCallIsDropped()
{
    // Nobody waits: the result goes nowhere, and a call started after it does not take it.
    const quint32 me = Application::instance().requesterId();
    // The braces hold the requester, the kind of result and the announced byte count; "late" is 4
    // bytes.
    m_channel->HandOffResult({me, rkTextResult, 4}, "late");
    const QList<RemoteCall *> calls = awaitCalls(1);
    // Runs the event loop for a while, so that a result wrongly kept for later would have time to
    // reach the new call.
    QTest::qWait(100);
    QVERIFY(m_deliveries.isEmpty());
    QVERIFY(!calls[0]->isFinished());
}

void tst_Relay::textResultLineRules_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("text");
    QTest::newRow("rows affected") << QString("SQL 執行完成. 共有 3 筆資料受影響.").toUtf8()
                                   << QString("SQL 執行完成. 共有 3 筆資料受影響.\r\n");
    // The rule is that a text with content ends in exactly one line break: one is added when
    // missing and none when it is there already.
    QTest::newRow("already ends with a break") << QByteArray("done\r\n") << QString("done\r\n");
    QTest::newRow("empty stays empty") << QByteArray() << QString();
    // Each bare LF becomes CR LF. The last one then counts as the closing break, so no third is
    // added.
    QTest::newRow("bare line feeds") << QByteArray("a\nb\n") << QString("a\r\nb\r\n");
    QTest::newRow("empty line kept") << QByteArray("a\r\n\r\nb") << QString("a\r\n\r\nb\r\n");
    // The length of 3 is given because the literal would otherwise end at its NUL. The reader
    // stops at that NUL, so "b" is lost and "a" gets the line break.
    QTest::newRow("ends at NUL") << QByteArray("a\0b", 3) << QString("a\r\n");
}

void tst_Relay::textResultLineRules()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, text);
    // The call has to be waiting before the hand-off, since a result that finds no waiting call is
    // dropped.
    awaitCalls(1);
    const quint32 me = Application::instance().requesterId();
    QVERIFY(m_channel->HandOffResult({me, rkTextResult, quint32(payload.size())}, payload).ok());
    QTRY_COMPARE(m_deliveries.size(), 1);
    QCOMPARE(m_deliveries[0].text, text);
}

void tst_Relay::placedTextKeepsItsPlace_data()
{
    QTest::addColumn<quint8>("kind");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("place"); // -1: none
    const QByteArray error("no such column: x");
    QTest::newRow("a text and its place") << quint8(rkPositionedText) << encodePositionedText(7, error)
                                          << QString("no such column: x\r\n") << qint64(7);
    // Place 0 is a real place, at the statement's first byte, and must not be taken for "no
    // place".
    QTest::newRow("place 0") << quint8(rkPositionedText) << encodePositionedText(0, error)
                             << QString("no such column: x\r\n") << qint64(0);
    QTest::newRow("a text alone") << quint8(rkTextResult) << error << QString("no such column: x\r\n") << qint64(-1);
    // Four bytes leave nothing after the place. The call still ends as answered, with a substitute
    // text and no place.
    QTest::newRow("a place without a text") << quint8(rkPositionedText) << QByteArray(4, '\0')
                                            << QString("The other machine's error text does not decode\r\n") << qint64(-1);
    // The call sent "select 1", 8 bytes: its end is a place, anything past it none (the text
    // still comes, whoever asks errorOffset() then).
    QTest::newRow("the statement's end") << quint8(rkPositionedText) << encodePositionedText(8, error)
                                         << QString("no such column: x\r\n") << qint64(8);
    QTest::newRow("one past the statement") << quint8(rkPositionedText) << encodePositionedText(9, error)
                                            << QString("no such column: x\r\n") << qint64(-1);
    QTest::newRow("far past the statement") << quint8(rkPositionedText) << encodePositionedText(0xfffffffe, error)
                                            << QString("no such column: x\r\n") << qint64(-1);
    // This is the largest quint32. A bounds check that first added 1 to it would wrap to 0 and
    // accept the place.
    QTest::newRow("the largest place") << quint8(rkPositionedText) << encodePositionedText(0xffffffff, error)
                                       << QString("no such column: x\r\n") << qint64(-1);
}

void tst_Relay::placedTextKeepsItsPlace()
{
    QFETCH(quint8, kind);
    QFETCH(QByteArray, payload);
    QFETCH(QString, text);
    QFETCH(qint64, place);
    const QList<RemoteCall *> calls = awaitCalls(1);
    const quint32 me = Application::instance().requesterId();
    QVERIFY(m_channel->HandOffResult({me, kind, quint32(payload.size())}, payload).ok());
    QTRY_COMPARE(m_deliveries.size(), 1);
    QCOMPARE(m_deliveries[0].text, text);
    QVERIFY(!calls[0]->isDataPacket());
    const std::optional<quint32> got = calls[0]->errorOffset();
    // Widened to qint64 so that -1 can mean "none": as a quint32 it would equal 4294967295, the
    // value the last row sends.
    QCOMPARE(got ? qint64(*got) : qint64(-1), place);
}

void tst_Relay::dataResultArrivesInStream()
{
    // Each result finishes one call, so two results need two waiting calls.
    awaitCalls(2);
    const quint32 me = Application::instance().requesterId();
    const QByteArray packet(204800, 'P');
    m_channel->HandOffResult({me, rkDataResult, quint32(packet.size())}, packet);
    QTRY_COMPARE(m_deliveries.size(), 1);
    QCOMPARE(m_deliveries[0].data, packet);
    QVERIFY(m_deliveries[0].text.isEmpty());

    // The same section again, shorter: only what was announced is read.
    m_channel->HandOffResult({me, rkDataResult, 3}, QByteArray("abc"));
    QTRY_COMPARE(m_deliveries.size(), 2);
    QCOMPARE(m_deliveries[1].data, QByteArray("abc"));
}

void tst_Relay::serverGoneLeavesServerServing()
{
    const quint32 me = Application::instance().requesterId();
    bool handled = false;
    // Calls the channel's hook directly. The third value is the id of the server that ended, here
    // an invented 12345. The message counts as handled, but a channel that is itself serving keeps
    // its role.
    m_channel->ApplicationMessage({me, m_channel->messageId(), 12345, ncServerGone}, handled);
    QVERIFY(handled);
    QVERIFY(m_channel->IsServer());
}

void tst_Relay::foreignMessagesPassToPreviousHandler()
{
    // The order matters: with the first channel gone, the recorder is installed as the
    // application's handler, and the channel made afterwards finds it as the previous one.
    m_channel.reset();
    QList<TMessage> passed;
    Application &app = Application::instance();
    const Application::MessageEvent before = app.onMessage();
    app.setOnMessage([&](const TMessage &m, bool &) { passed << m; });
    m_channel = makeChannel();

    const quint32 me = app.requesterId();
    const quint32 id = m_channel->messageId();
    // The recorder leaves the handled flag alone, so deliver() returns false for the messages
    // passed on to it. The channel takes only messages that match both its requester id and its
    // message id.
    QVERIFY(!app.deliver({me + 1, id, 5, ncDataReady}));     // to another window
    QVERIFY(!app.deliver({me, id + 1, 5, ncDataReady}));     // another message
    QVERIFY(app.deliver({me, id, 0, 77}));                   // ours, unknown code: taken
    QCOMPARE(passed.size(), 2);
    QCOMPARE(passed[0].target, me + 1);
    QCOMPARE(passed[1].msg, id + 1);
    // The recorder refers to the local list, so the channel that may still call it goes first and
    // the earlier handler is put back before the list does.
    m_channel.reset();
    app.setOnMessage(before);
}

void tst_Relay::destructionRestoresPreviousHandler()
{
    m_channel.reset();
    Application &app = Application::instance();
    const Application::MessageEvent before = app.onMessage();
    int calls = 0;
    // Sets the flag, so a true result from deliver() below shows that this handler ran.
    app.setOnMessage([&](const TMessage &, bool &handled) { ++calls; handled = true; });
    m_channel = makeChannel();
    // Read now because the channel is destroyed on the next line. The id is what makes the later
    // message one the channel would have taken.
    const quint32 id = m_channel->messageId();
    m_channel.reset();
    QVERIFY(app.deliver({app.requesterId(), id, 0, ncTextReady}));
    QCOMPARE(calls, 1); // the channel's hook is gone: the old handler sees everything again
    app.setOnMessage(before);
}

void tst_Relay::unreadableSectionIsReported()
{
    awaitCalls(1);
    Application &app = Application::instance();
    // Announced longer than any section can be: the call it answers ends with the error.
    QVERIFY(app.deliver({app.requesterId(), m_channel->messageId(), 300000, ncDataReady}));
    // The error text names the section after the requester: "Map" followed by its id.
    const QString name = QStringLiteral("Map") + requesterIdText(app.requesterId());
    QTRY_COMPARE(m_failures, QStringList{QStringLiteral("存取共用記憶體空間 %1 時, 發生錯誤").arg(name)});
    QVERIFY(m_deliveries.isEmpty());
}

void tst_Relay::twoResultsBeforeReadingStayApart()
{
    // Both are handed off before the requester reads either: each keeps its own bytes. Once
    // for this process itself, once for another process of the machine (over the bus).
    QList<TMessage> atOther;
    // A second bus opened in this process under another id plays the other process. Results for
    // that id go over the bus and end up in atOther.
    const quint32 otherId = 0x7ffffff2;
    auto other = MessageBus::open(qEnvironmentVariable("REMOTESQL_RUNTIME_DIR"), otherId,
                                  [&](const TMessage &m) { atOther << m; });
    QVERIFY(other.ok());
    const quint32 me = Application::instance().requesterId();
    const QByteArray first(150000, 'A'), second("B-short");
    const QList<RemoteCall *> calls = awaitCalls(2);
    // The request number ties a result to one particular call, here calls[0] and on the next line
    // calls[1]. The 150000-byte result is followed by one of 7 bytes, so a shared section would
    // show up as overwritten data.
    m_channel->HandOffResult({me, rkDataResult, quint32(first.size()), calls[0]->request(), 0}, first);
    m_channel->HandOffResult({me, rkDataResult, quint32(second.size()), calls[1]->request(), 0}, second);
    m_channel->HandOffResult({otherId, rkDataResult, quint32(first.size()), 11, 0}, first);
    m_channel->HandOffResult({otherId, rkDataResult, quint32(second.size()), 12, 0}, second);
    QTRY_COMPARE(m_deliveries.size(), 2);
    QCOMPARE(m_deliveries[0].data, first);
    QCOMPARE(m_deliveries[1].data, second);
    QTRY_COMPARE(atOther.size(), 2);
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(atOther[i].request, quint32(11 + i));
        // Each message carries a descriptor of its own, so its bytes can still be read after both
        // hand-offs are over. Even the 7-byte result comes as memory here;
        // smallResultsTravelInline() covers when bytes travel inside the message.
        QVERIFY(atOther[i].memory);
        const Result<QByteArray> bytes = readSealedMemory(atOther[i].memory->get(), SharedSectionSize);
        QVERIFY(bytes.ok());
        QCOMPARE(bytes.value(), i == 0 ? first : second);
    }
}

namespace {
// The System filter adds sockets and other special files, and Hidden adds dot files, so leftovers
// of those kinds show up in the comparisons too.
QStringList entries(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
}
} // namespace

void tst_Relay::resultsLeaveNothingBehind()
{
    const QStringList shmBefore = entries(QStringLiteral("/dev/shm"));
    const QString runtime = qEnvironmentVariable("REMOTESQL_RUNTIME_DIR");
    // Taken before the calls are started, so the later comparison covers files left by starting
    // them as well as by the results.
    const QStringList runtimeBefore = entries(runtime);
    const quint32 me = Application::instance().requesterId();
    awaitCalls(20);
    for (int i = 0; i < 20; ++i)
        m_channel->HandOffResult({me, rkTextResult, 5}, "hello");
    QTRY_COMPARE(m_deliveries.size(), 20);
    QCOMPARE(entries(QStringLiteral("/dev/shm")), shmBefore);
    QCOMPARE(entries(runtime), runtimeBefore);
    // The holder takes its own answers: nobody reads its table of waiting calls, which stays
    // in its memory, out of the runtime folder.
    QVERIFY(!QFile::exists(CallRegistry::fileName(runtime, me)));
}

void tst_Relay::resultForAnAbsentRequesterCostsNothing()
{
    const QString runtime = qEnvironmentVariable("REMOTESQL_RUNTIME_DIR");
    const QStringList before = entries(runtime);
    const QStringList shmBefore = entries(QStringLiteral("/dev/shm"));
    // A flood of results for ids no process of this machine has.
    for (quint32 id = 0x70000000; id < 0x70000000 + 5000; ++id)
        m_channel->HandOffResult({id, rkTextResult, 5}, "nope!");
    // Compared after all 5000 hand-offs: one file or section left for each would show here as 5000
    // new entries.
    QCOMPARE(entries(runtime), before);
    QCOMPARE(entries(QStringLiteral("/dev/shm")), shmBefore);
    // The relay still works for a requester that is there.
    const quint32 me = Application::instance().requesterId();
    awaitCalls(1);
    m_channel->HandOffResult({me, rkTextResult, 3}, "yes");
    QTRY_COMPARE(m_deliveries.size(), 1);
    QCOMPARE(m_deliveries[0].text, QStringLiteral("yes\r\n"));
}

void tst_Relay::unsealedMemoryIsRefused()
{
    // Memory another process could still change while we read it is not a result.
    const int fd = ::memfd_create("Map-unsealed", MFD_CLOEXEC);
    QVERIFY(fd >= 0);
    QCOMPARE(::write(fd, "abc", 3), ssize_t(3));
    awaitCalls(1);
    TMessage message(Application::instance().requesterId(), m_channel->messageId(), 3, ncTextReady);
    message.memory = std::make_shared<FileDescriptor>(fd);
    QVERIFY(Application::instance().deliver(message));
    // The refusal ends the waiting call with an error instead of leaving it to wait.
    QTRY_COMPARE(m_failures.size(), 1);
    QVERIFY(m_deliveries.isEmpty());
}

void tst_Relay::onlyAnEndingServerAnnouncesItsEnd_data()
{
    QTest::addColumn<bool>("serving");
    QTest::newRow("serving process") << true;
    QTest::newRow("client") << false;
}

void tst_Relay::onlyAnEndingServerAnnouncesItsEnd()
{
    QFETCH(bool, serving);
    // Another process of the machine, listening on the bus.
    QList<TMessage> heard;
    auto other = MessageBus::open(qEnvironmentVariable("REMOTESQL_RUNTIME_DIR"), 0x7ffffff0,
                                  [&](const TMessage &m) { heard << m; });
    QVERIFY(other.ok());

    std::unique_ptr<TMyBDERemoteSQL> client = makeChannel(); // the port is held: a client
    QVERIFY(!client->IsServer());
    // Read before either channel goes, because the serving row destroys m_channel and still has to
    // compare the id.
    const quint32 id = m_channel->messageId();
    if (serving)
        m_channel.reset();
    else
        client.reset();
    if (serving) {
        QTRY_COMPARE(heard.size(), 1);
        QCOMPARE(heard[0].msg, id);
        QCOMPARE(heard[0].lParam, quint32(ncServerGone));
        // The announcement is addressed to the listener, while wParam names the requester id of
        // the server that ended.
        QCOMPARE(heard[0].wParam, Application::instance().requesterId());
        QCOMPARE(heard[0].target, 0x7ffffff0u);
    } else {
        // Silence gives no condition to wait for, so the event loop runs for a fixed time before
        // the list is checked.
        QTest::qWait(100);
        QVERIFY(heard.isEmpty());
    }
}

void tst_Relay::smallResultsTravelInline_data()
{
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<bool>("earlierTable"); // the requester's table lacks the inline flag
    QTest::addColumn<bool>("inlined");
    QTest::newRow("one byte") << qsizetype(1) << false << true;
    QTest::newRow("at the limit") << MessageBus::MaxInlineBytes << false << true;
    QTest::newRow("over the limit") << MessageBus::MaxInlineBytes + 1 << false << false;
    // With no bytes to carry, the result still comes as memory, which reads back as an empty
    // array.
    QTest::newRow("empty") << qsizetype(0) << false << false;
    // Short as it is, this one goes through memory because the requester's table does not say that
    // it can take inline bytes.
    QTest::newRow("an earlier program's requester") << qsizetype(38) << true << false;
}

void tst_Relay::smallResultsTravelInline()
{
    QFETCH(qsizetype, size);
    QFETCH(bool, earlierTable);
    QFETCH(bool, inlined);
    // Another process of the machine waits for request 21 from `from`.
    const QString runtime = qEnvironmentVariable("REMOTESQL_RUNTIME_DIR");
    // Both the request number and the sender's address must match a waiting slot, so the same pair
    // goes into the table and into HandOffResult().
    const quint32 otherId = 0x7ffffff3;
    const quint16 request = 21;
    const QHostAddress from = test::randomLoopback();
    QList<TMessage> atOther;
    auto other = MessageBus::open(runtime, otherId, [&](const TMessage &m) { atOther << m; });
    QVERIFY(other.ok());
    std::optional<CallRegistry> table;
    if (earlierTable) {
        // The slot as an earlier program writes it: used, destination, request, nothing else.
        QFile file(CallRegistry::fileName(runtime, otherId));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Builds the full table of 8-byte slots, all zero; only the first one is then filled in.
        QByteArray slots(CallRegistry::MaxCalls * sizeof(quint64), '\0');
        const quint64 slot = (quint64(1) << 63) | (quint64(from.toIPv4Address()) << 16) | request;
        std::memcpy(slots.data(), &slot, sizeof slot);
        // The file closes at the end of this block, which writes out buffered bytes before the
        // hand-off below.
        QCOMPARE(file.write(slots), slots.size());
    } else {
        // The optional is declared outside the block so that the table is still alive during the
        // hand-off. The slot is added first and the table shared afterwards.
        table.emplace(runtime, otherId);
        QVERIFY(table->add(request, from.toIPv4Address()));
        QVERIFY(table->share().ok());
    }
    QByteArray payload(size, Qt::Uninitialized);
    // The array starts uninitialised, so every byte is set here. The letters repeat after 26: a
    // size of 28 ends in "zab".
    for (qsizetype i = 0; i < size; ++i)
        payload[i] = char('a' + i % 26);
    const Status handed = m_channel->HandOffResult({otherId, rkDataResult, quint32(size), request, 0}, payload, from);
    QVERIFY2(handed.ok(), qPrintable(handed.errorString()));
    QTRY_COMPARE(atOther.size(), 1);
    const TMessage &got = atOther[0];
    QCOMPARE(got.request, quint32(request));
    QCOMPARE(got.wParam, quint32(size));
    QCOMPARE(got.lParam, quint32(ncDataReady));
    // The bytes arrive in one form only, inside the message or as sealed memory, and the other
    // must be absent.
    QCOMPARE(got.local.has_value(), inlined);
    QCOMPARE(bool(got.memory), !inlined);
    if (inlined) {
        QCOMPARE(*got.local, payload);
    } else {
        const Result<QByteArray> bytes = readSealedMemory(got.memory->get(), SharedSectionSize);
        QVERIFY(bytes.ok());
        QCOMPARE(bytes.value(), payload);
    }
    // The hand-written table has no CallRegistry object behind it, so the test removes the file
    // itself.
    if (earlierTable)
        QFile::remove(CallRegistry::fileName(runtime, otherId));
}

// The QCoreApplication made here supplies the event loop that the sockets and the QTRY checks run
// on.
QTEST_GUILESS_MAIN(tst_Relay)
#include "tst_relay.moc"
