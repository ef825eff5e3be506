// The keyed envelope from memory: what a sealed datagram looks like to every kind of peer,
// round trips, every byte that can be changed in flight, the route a datagram is bound to,
// replays and stale stamps, the floor kept across restarts, the bound of the replay memory, key
// texts and key files.
#include "KeyFile.h"
#include "KeyedEnvelope.h"
#include "ReplayFloorFile.h"
#include "SendQueue.h"
#include "TransferTable.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <QtEndian>

#include <cstring>
#include <limits>
#include <sys/stat.h>

using namespace remotesql;

namespace {
constexpr qint64 Now = 1'760'000'000'000; // a time stamp in milliseconds since the epoch

// Machine B's serving port, as the sender addresses it.
const SealedRoute ToB{0x0A000002, 2267, SealedWay::ToServingPort};

// Opens at B with a guard of its own (nothing taken before).
Opened openOnce(const KeyRing &ring, QByteArrayView sealed, const SealedRoute &route = ToB, qint64 now = Now)
{
    ReplayGuard guard;
    return ring.open(sealed, route, guard, now);
}

SecretKey keyOf(char fill)
{
    std::array<unsigned char, KeyLength> bytes;
    bytes.fill(static_cast<unsigned char>(fill));
    return SecretKey(bytes);
}

QByteArray statementDatagram(const QByteArray &sql)
{
    return encodeHeader({4711, rkSQLRequest, quint32(sql.size()), 9, 1}) + sql;
}
} // namespace

class tst_KeyedEnvelope : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void roundTrip_data();
    void roundTrip();
    void basePeersDropIt();
    void keyedTransferFitsTheEnvelope();
    void tamperedIsNotOpened_data();
    void tamperedIsNotOpened();
    void wrongKeyIsNotOpened();
    void rotationOpensWithEitherKey();
    void replayAndStale_data();
    void replayAndStale();
    void replayMemoryIsBounded();
    void boundToItsRoute_data();
    void boundToItsRoute();
    void associatedDataLayout();
    void floorCarriesAcrossARestart();
    void floorFile();
    void keyText_data();
    void keyText();
    void newKeysDiffer();
    void keyFileModes_data();
    void keyFileModes();
    void keyFileNotARegularFile_data();
    void keyFileNotARegularFile();
};

void tst_KeyedEnvelope::roundTrip_data()
{
    QTest::addColumn<QByteArray>("inner");
    QTest::addColumn<bool>("fits");
    QTest::newRow("empty") << QByteArray() << true;
    QTest::newRow("acknowledgement") << encodeAck({7, rkSQLRequest, 3, 9, 1}) << true;
    QTest::newRow("probe") << encodeProbe(0x01020304) << true;
    QTest::newRow("statement") << statementDatagram("select * from orders") << true;
    QTest::newRow("full keyed chunk") << statementDatagram(QByteArray(KeyedChunk, 'q')) << true;
    QTest::newRow("one byte past it") << statementDatagram(QByteArray(KeyedChunk + 1, 'q')) << false;
    QTest::newRow("NUL and non-ASCII") << QByteArray("\0\xe4\xb8\xad\0", 5) << true;
}

void tst_KeyedEnvelope::roundTrip()
{
    QFETCH(QByteArray, inner);
    QFETCH(bool, fits);
    KeyRing sender({keyOf('a')}, 0x1111);
    KeyRing receiver({keyOf('a')}, 0x2222);
    const QByteArray sealed = sender.seal(0, ToB, inner, Now);
    if (!fits) {
        QVERIFY(sealed.isEmpty());
        return;
    }
    QCOMPARE(sealed.size(), inner.size() + SealedOverhead);
    QVERIFY(sealed.size() <= BufferSize);
    QVERIFY(isSealed(sealed));
    // Nothing of what it carries travels in clear.
    if (inner.size() >= 8)
        QVERIFY(!sealed.contains(inner.mid(inner.size() > HeaderLength ? HeaderLength : 0, 8)));
    ReplayGuard guard;
    const Opened opened = receiver.open(sealed, ToB, guard, Now + 5);
    QCOMPARE(int(opened.verdict), int(OpenVerdict::Opened));
    QCOMPARE(opened.inner, inner);
    QCOMPARE(opened.keyIndex, 0);
    QCOMPARE(opened.nonce.instance, quint64(0x1111));
    QCOMPARE(opened.nonce.timeMs, Now);
}

void tst_KeyedEnvelope::basePeersDropIt()
{
    // A peer of the base protocol reads the first 12 bytes as a header: its kind is one it does
    // not know, so it drops the datagram without an answer and never runs anything.
    KeyRing ring({keyOf('a')}, 1);
    const QByteArray sealed = ring.seal(0, ToB, statementDatagram("delete from orders"), Now);
    const std::optional<TRemoteSQLHeader> h = decodeHeader(sealed);
    QVERIFY(h);
    QVERIFY(!isKnownKind(h->Kind));
    TransferTable table({SharedSectionSize, 8, 1000, 4});
    const TransferTable::Outcome out = table.feed(QStringLiteral("10.0.0.1"), sealed, 0);
    QCOMPARE(int(out.verdict), int(TransferTable::Verdict::Refused));
    QCOMPARE(QByteArray(out.reason), QByteArray("unknown kind"));
    // And nothing a base peer sends is taken for a sealed datagram.
    QVERIFY(!isSealed(statementDatagram(QByteArray(100, 'x'))));
    QVERIFY(!isSealed(AckText.toByteArray()));
    QVERIFY(!isSealed(encodeProbe(5)));
}

void tst_KeyedEnvelope::keyedTransferFitsTheEnvelope()
{
    // The largest transfer, cut into keyed chunks: 26 datagrams, each sealed within 8192 bytes,
    // joined again by an ordinary transfer table.
    SendQueue queue(1000);
    KeyRing sender({keyOf('a')}, 1), receiver({keyOf('a')}, 2);
    ReplayGuard guard;
    TransferTable table({SharedSectionSize, 8, 1000, 4});
    QByteArray payload(SharedSectionSize, Qt::Uninitialized);
    for (qsizetype i = 0; i < payload.size(); ++i)
        payload[i] = char(i * 7);
    const QHostAddress to(QStringLiteral("10.0.0.2"));
    const TRemoteSQLHeader header{4711, rkDataResult, quint32(payload.size()), 3, 0};
    queue.enqueue(to, 2267, header, payload, {}, 0, KeyedChunk);
    int datagrams = 0;
    TransferTable::Outcome last;
    for (qint64 now = 1; datagrams < 40; ++now) {
        const std::vector<SendQueue::Datagram> out = queue.takeOutgoing();
        if (out.empty())
            break;
        QCOMPARE(out.size(), size_t(1));
        ++datagrams;
        QVERIFY(out[0].bytes.size() <= LargestSealedInner);
        const QByteArray sealed = sender.seal(0, ToB, out[0].bytes, Now + now);
        QVERIFY(sealed.size() <= BufferSize);
        const Opened opened = receiver.open(sealed, ToB, guard, Now + now);
        QCOMPARE(int(opened.verdict), int(OpenVerdict::Opened));
        last = table.feed(QStringLiteral("10.0.0.1"), opened.inner, now);
        queue.onDatagram(to, 2267, encodeAck(last.header), now);
    }
    QCOMPARE(datagrams, 26);
    QCOMPARE(int(last.verdict), int(TransferTable::Verdict::Complete));
    QCOMPARE(last.payload, payload);
    const std::vector<SendQueue::Completion> done = queue.takeCompletions();
    QCOMPARE(done.size(), size_t(1));
    QCOMPARE(done[0].failure, QString());
}

void tst_KeyedEnvelope::tamperedIsNotOpened_data()
{
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("verdict");
    const qsizetype length = SealedOverhead + 30;
    QTest::newRow("magic") << 0 << int(OpenVerdict::Malformed);
    QTest::newRow("kind") << 4 << int(OpenVerdict::Malformed);
    QTest::newRow("key id") << 5 << int(OpenVerdict::UnknownKey);
    QTest::newRow("reserved") << 9 << int(OpenVerdict::Malformed);
    QTest::newRow("instance") << 12 << int(OpenVerdict::BadTag);
    QTest::newRow("time stamp") << 20 << int(OpenVerdict::BadTag);
    QTest::newRow("counter") << 35 << int(OpenVerdict::BadTag);
    QTest::newRow("first ciphertext byte") << 36 << int(OpenVerdict::BadTag);
    QTest::newRow("last ciphertext byte") << int(length - SealedTagLength - 1) << int(OpenVerdict::BadTag);
    QTest::newRow("tag") << int(length - 1) << int(OpenVerdict::BadTag);
}

void tst_KeyedEnvelope::tamperedIsNotOpened()
{
    QFETCH(int, offset);
    QFETCH(int, verdict);
    KeyRing ring({keyOf('a')}, 1);
    QByteArray sealed = ring.seal(0, ToB, QByteArray(30, 'p'), Now);
    sealed[offset] = char(sealed[offset] ^ 0x01);
    const Opened opened = openOnce(KeyRing({keyOf('a')}, 2), sealed);
    QCOMPARE(int(opened.verdict), verdict);
    QVERIFY(opened.inner.isEmpty());
    // Cut short or lengthened: never opened either.
    QVERIFY(openOnce(KeyRing({keyOf('a')}, 2), sealed.left(SealedOverhead - 1)).verdict != OpenVerdict::Opened);
    QVERIFY(openOnce(KeyRing({keyOf('a')}, 2), sealed + 'x').verdict != OpenVerdict::Opened);
}

void tst_KeyedEnvelope::wrongKeyIsNotOpened()
{
    KeyRing ring({keyOf('a')}, 1);
    const QByteArray sealed = ring.seal(0, ToB, statementDatagram("select 1"), Now);
    const Opened opened = openOnce(KeyRing({keyOf('b')}, 2), sealed);
    QVERIFY(opened.verdict == OpenVerdict::UnknownKey || opened.verdict == OpenVerdict::BadTag);
    QVERIFY(opened.inner.isEmpty());
    // A key whose id happens to match is still refused by its tag.
    QByteArray sameId = sealed;
    sameId[5] = char(keyOf('b').id());
    QCOMPARE(int(openOnce(KeyRing({keyOf('b')}, 2), sameId).verdict), int(OpenVerdict::BadTag));
}

void tst_KeyedEnvelope::rotationOpensWithEitherKey()
{
    KeyRing server({keyOf('o'), keyOf('n')}, 3);
    const QByteArray byOld = KeyRing({keyOf('o')}, 4).seal(0, ToB, "old", Now);
    const QByteArray byNew = KeyRing({keyOf('n')}, 5).seal(0, ToB, "new", Now);
    const Opened a = openOnce(server, byOld);
    const Opened b = openOnce(server, byNew);
    QCOMPARE(int(a.verdict), int(OpenVerdict::Opened));
    QCOMPARE(a.keyIndex, 0);
    QCOMPARE(int(b.verdict), int(OpenVerdict::Opened));
    QCOMPARE(b.keyIndex, 1);
    // Answered with the key the request used: a holder of the new key alone opens it.
    const QByteArray answer = server.seal(b.keyIndex, ToB, "answer", Now);
    QCOMPARE(openOnce(KeyRing({keyOf('n')}, 6), answer).inner, QByteArray("answer"));
    QVERIFY(openOnce(KeyRing({keyOf('o')}, 6), answer).verdict != OpenVerdict::Opened);
}

void tst_KeyedEnvelope::replayAndStale_data()
{
    QTest::addColumn<qint64>("stamp");     // the sender's clock
    QTest::addColumn<qint64>("receiverAt"); // the receiver's
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("again");
    QTest::newRow("now") << Now << Now << int(OpenVerdict::Opened) << int(OpenVerdict::Replayed);
    QTest::newRow("sender 60 s behind") << Now - KeyedWindowMs << Now << int(OpenVerdict::Opened) << int(OpenVerdict::Replayed);
    QTest::newRow("sender 60 s ahead") << Now + KeyedWindowMs << Now << int(OpenVerdict::Opened) << int(OpenVerdict::Replayed);
    QTest::newRow("one ms too old") << Now - KeyedWindowMs - 1 << Now << int(OpenVerdict::Stale) << int(OpenVerdict::Stale);
    QTest::newRow("one ms too far ahead") << Now + KeyedWindowMs + 1 << Now << int(OpenVerdict::Stale) << int(OpenVerdict::Stale);
    QTest::newRow("recorded an hour ago") << Now - 3'600'000 << Now << int(OpenVerdict::Stale) << int(OpenVerdict::Stale);
}

void tst_KeyedEnvelope::replayAndStale()
{
    QFETCH(qint64, stamp);
    QFETCH(qint64, receiverAt);
    QFETCH(int, first);
    QFETCH(int, again);
    KeyRing sender({keyOf('a')}, 1);
    KeyRing receiver({keyOf('a')}, 2);
    ReplayGuard guard;
    const QByteArray sealed = sender.seal(0, ToB, statementDatagram("update orders set freight = 0"), stamp);
    QCOMPARE(int(receiver.open(sealed, ToB, guard, receiverAt).verdict), first);
    QCOMPARE(int(receiver.open(sealed, ToB, guard, receiverAt).verdict), again);
    // A repeat by its sender is sealed afresh and taken (the transfer table tells it a repeat).
    if (first == int(OpenVerdict::Opened))
        QCOMPARE(int(receiver.open(sender.seal(0, ToB, statementDatagram("update orders set freight = 0"), stamp), ToB, guard, receiverAt).verdict),
                 int(OpenVerdict::Opened));
}

void tst_KeyedEnvelope::replayMemoryIsBounded()
{
    ReplayGuard guard;
    for (quint64 i = 0; i < ReplayGuard::MaxRemembered; ++i)
        QCOMPARE(int(guard.admit({7, Now + qint64(i % 1000), i}, Now)), int(OpenVerdict::Opened));
    QCOMPARE(guard.size(), ReplayGuard::MaxRemembered);
    // One more: the oldest is forgotten, and nothing stamped as early as it is taken any more,
    // so forgetting never lets a replay in.
    QCOMPARE(int(guard.admit({7, Now + 999, ReplayGuard::MaxRemembered}, Now)), int(OpenVerdict::Opened));
    QCOMPARE(guard.size(), ReplayGuard::MaxRemembered);
    QCOMPARE(int(guard.admit({7, Now, 0}, Now)), int(OpenVerdict::Stale));
    // Entries older than the window go by themselves.
    QCOMPARE(int(guard.admit({8, Now + 2 * KeyedWindowMs, 1}, Now + 2 * KeyedWindowMs)), int(OpenVerdict::Opened));
    QVERIFY(guard.size() < 10);
}

void tst_KeyedEnvelope::boundToItsRoute_data()
{
    // Machine A (10.0.0.1) seals a statement for B's serving port (10.0.0.2:2267); where it is
    // then opened, by which process, and with which floor.
    QTest::addColumn<QString>("address"); // where it arrives
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("way");
    QTest::addColumn<quint64>("instance"); // of the process that opens it
    QTest::addColumn<qint64>("floor");
    QTest::addColumn<int>("verdict");
    const int to = int(SealedWay::ToServingPort), back = int(SealedWay::FromServingPort);
    const qint64 none = std::numeric_limits<qint64>::min();
    const quint64 b = 0xB, a = 0xA;
    QTest::newRow("at B") << "10.0.0.2" << 2267 << to << b << none << int(OpenVerdict::Opened);
    QTest::newRow("at C, another holder of the key") << "10.0.0.3" << 2267 << to << quint64(0xC) << none
                                                     << int(OpenVerdict::BadTag);
    QTest::newRow("at A, sent back to its sender's serving port") << "10.0.0.1" << 2267 << to << a << none
                                                                  << int(OpenVerdict::BadTag);
    QTest::newRow("at another address of B (loopback)") << "127.0.0.1" << 2267 << to << b << none
                                                         << int(OpenVerdict::BadTag);
    QTest::newRow("at another port of B") << "10.0.0.2" << 2268 << to << b << none << int(OpenVerdict::BadTag);
    QTest::newRow("way flipped: taken for a reply") << "10.0.0.2" << 2267 << back << b << none
                                                    << int(OpenVerdict::BadTag);
    QTest::newRow("at B after a restart: the floor at its stamp") << "10.0.0.2" << 2267 << to << b << Now
                                                                  << int(OpenVerdict::BeforeFloor);
    QTest::newRow("at B, the floor a ms before its stamp") << "10.0.0.2" << 2267 << to << b << Now - 1
                                                           << int(OpenVerdict::Opened);
    QTest::newRow("by the process that sealed it") << "10.0.0.2" << 2267 << to << a << none
                                                   << int(OpenVerdict::OwnInstance);
}

void tst_KeyedEnvelope::boundToItsRoute()
{
    QFETCH(QString, address);
    QFETCH(int, port);
    QFETCH(int, way);
    QFETCH(quint64, instance);
    QFETCH(qint64, floor);
    QFETCH(int, verdict);
    KeyRing a({keyOf('a')}, 0xA);
    const QByteArray inner = statementDatagram("update orders set freight = 0");
    const QByteArray sealed = a.seal(0, ToB, inner, Now);
    QCOMPARE(sealed.size(), inner.size() + SealedOverhead); // the route costs no byte on the wire
    KeyRing opener({keyOf('a')}, instance);
    ReplayGuard guard;
    guard.setFloor(floor);
    const SealedRoute route{QHostAddress(address).toIPv4Address(), quint16(port), SealedWay(way)};
    const Opened opened = opener.open(sealed, route, guard, Now);
    QCOMPARE(int(opened.verdict), verdict);
    QCOMPARE(opened.inner, verdict == int(OpenVerdict::Opened) ? inner : QByteArray());
    QVERIFY(!QByteArray(openVerdictText(opened.verdict)).isEmpty());
}

void tst_KeyedEnvelope::associatedDataLayout()
{
    // What a peer computes from the documentation: the 12 clear bytes, the address as written,
    // the port little-endian, the way.
    const QByteArray clear = QByteArray("RSQK\xc2\x5a", 6) + QByteArray(6, '\0');
    const QByteArray ad = sealedAssociatedData(
            clear, {QHostAddress(QStringLiteral("192.0.2.1")).toIPv4Address(), 2267, SealedWay::FromServingPort});
    QCOMPARE(ad, clear + QByteArray::fromHex("c0000201db0802"));
    // And a datagram sealed for one route opens with exactly that associated data, by libsodium
    // alone.
    KeyRing ring({keyOf('k')}, 0x0102030405060708);
    const SealedRoute route{QHostAddress(QStringLiteral("192.0.2.1")).toIPv4Address(), 2267, SealedWay::FromServingPort};
    const QByteArray sealed = ring.seal(0, route, "hello", Now);
    QCOMPARE(quint8(sealed[4]), SealedKind);
    QCOMPARE(quint8(sealed[5]), keyOf('k').id());
    QCOMPARE(sealed.mid(12, 8), QByteArray::fromHex("0807060504030201")); // instance, little-endian
    QCOMPARE(qFromLittleEndian<qint64>(sealed.constData() + 20), Now);
    QCOMPARE(qFromLittleEndian<quint64>(sealed.constData() + 28), quint64(1)); // the first counter
}

void tst_KeyedEnvelope::floorCarriesAcrossARestart()
{
    // A's clock runs 5 s ahead of B's: what B took is stamped past the moment B restarts, so
    // only the floor B's first process left keeps the recording out of its second.
    KeyRing a({keyOf('a')}, 0xA), firstB({keyOf('a')}, 0xB1), secondB({keyOf('a')}, 0xB2);
    const qint64 ahead = 5000;
    const QByteArray recorded = a.seal(0, ToB, statementDatagram("update orders set freight = 0"), Now + ahead);
    ReplayGuard first;
    first.setFloor(Now - 10'000); // the first process started 10 s earlier
    QCOMPARE(int(firstB.open(recorded, ToB, first, Now).verdict), int(OpenVerdict::Opened));
    ReplayFloor left;
    const std::optional<qint64> floor = left.cover(Now + ahead);
    QVERIFY(floor && *floor > Now + ahead);
    left.written(*floor);
    // Stamps within the step are covered: one write per step, not one per datagram.
    QVERIFY(!left.cover(*floor - 1));
    QVERIFY(!left.cover(*floor));
    QCOMPARE(left.cover(*floor + 1), std::optional<qint64>(*floor + 1 + ReplayFloor::StepMs));

    const qint64 restartedAt = Now + 1000;
    ReplayGuard startOnly, withFloor;
    startOnly.setFloor(restartedAt);
    withFloor.setFloor(std::max(restartedAt, *floor));
    QCOMPARE(int(secondB.open(recorded, ToB, startOnly, restartedAt).verdict), int(OpenVerdict::Opened));
    QCOMPARE(int(secondB.open(recorded, ToB, withFloor, restartedAt).verdict), int(OpenVerdict::BeforeFloor));
    // What A seals afresh past the floor is taken.
    const QByteArray fresh = a.seal(0, ToB, statementDatagram("select 1"), *floor + 1);
    QCOMPARE(int(secondB.open(fresh, ToB, withFloor, restartedAt).verdict), int(OpenVerdict::Opened));
}

void tst_KeyedEnvelope::floorFile()
{
    QTemporaryDir dir;
    ReplayFloorFile file(dir.path(), 2267);
    QVERIFY(!file.load());
    QVERIFY(file.cover(Now).ok());
    QCOMPARE(file.load(), std::optional<qint64>(Now + ReplayFloor::StepMs));
    // Covered: nothing written (the file removed stays away).
    QVERIFY(QFile::remove(file.path()));
    QVERIFY(file.cover(Now + 10).ok());
    QVERIFY(!file.load());
    QVERIFY(file.cover(Now + ReplayFloor::StepMs + 1).ok());
    QCOMPARE(file.load(), std::optional<qint64>(Now + 2 * ReplayFloor::StepMs + 1));
    // Written whole by a rename: no temporary file stays behind.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("keyed-floor.2267")});
    // Another port, another file; and what is not a floor is none.
    QVERIFY(!ReplayFloorFile(dir.path(), 2268).load());
    QFile garbage(file.path());
    QVERIFY(garbage.open(QIODevice::WriteOnly | QIODevice::Truncate));
    garbage.write("not a number\n");
    garbage.close();
    QVERIFY(!file.load());
    // A FIFO in its place is not waited on.
    QVERIFY(QFile::remove(file.path()));
    QCOMPARE(::mkfifo(QFile::encodeName(file.path()).constData(), 0600), 0);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!file.load());
    QVERIFY(clock.elapsed() < 5000);
}

void tst_KeyedEnvelope::keyText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("ok");
    const QByteArray raw(KeyLength, '\x5a');
    QTest::newRow("hex") << raw.toHex() << true;
    QTest::newRow("HEX with line end") << raw.toHex().toUpper() + "\n" << true;
    QTest::newRow("base64") << raw.toBase64() << true;
    QTest::newRow("base64 with blanks around") << "  " + raw.toBase64() + "\r\n" << true;
    QTest::newRow("base64url") << QByteArray(KeyLength, '\xff').toBase64(QByteArray::Base64UrlEncoding) << true;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("31 bytes") << raw.left(31).toBase64() << false;
    QTest::newRow("33 bytes") << (raw + 'x').toBase64() << false;
    QTest::newRow("63 hex digits") << raw.toHex().left(63) << false;
    QTest::newRow("not base64") << QByteArray("this is not a key at all, not even close!!!!") << false;
    QTest::newRow("embedded NUL") << raw.toBase64().insert(10, '\0') << false;
    QTest::newRow("too long") << QByteArray(MaxKeyFileBytes + 1, ' ') + raw.toBase64() << false;
}

void tst_KeyedEnvelope::keyText()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, ok);
    const Result<SecretKey> key = parseKeyText(text);
    QCOMPARE(key.ok(), ok);
    if (ok) {
        // The same bytes however written: a datagram sealed with one opens with the other.
        const QByteArray sealed = KeyRing({key.value()}, 1).seal(0, ToB, "x", Now);
        const QByteArray expectedRaw = text.contains('_') || text.contains('-')
                ? QByteArray(KeyLength, '\xff') : QByteArray(KeyLength, '\x5a');
        std::array<unsigned char, KeyLength> bytes;
        std::memcpy(bytes.data(), expectedRaw.constData(), KeyLength);
        QCOMPARE(openOnce(KeyRing({SecretKey(bytes)}, 2), sealed).inner, QByteArray("x"));
    } else {
        QVERIFY(!key.errorString().isEmpty());
    }
}

void tst_KeyedEnvelope::newKeysDiffer()
{
    const QByteArray a = newKeyText();
    const QByteArray b = newKeyText();
    QVERIFY(a != b);
    QVERIFY(a.endsWith('\n'));
    QVERIFY(parseKeyText(a).ok());
    QCOMPARE(QByteArray::fromBase64(a.trimmed()).size(), KeyLength);
}

void tst_KeyedEnvelope::keyFileModes_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("ok");
    QTest::newRow("0600") << 0600 << true;
    QTest::newRow("0400") << 0400 << true;
    QTest::newRow("0640 (group reads)") << 0640 << false;
    QTest::newRow("0604 (others read)") << 0604 << false;
    QTest::newRow("0644") << 0644 << false;
    QTest::newRow("0620 (group writes)") << 0620 << false;
}

void tst_KeyedEnvelope::keyFileModes()
{
    QFETCH(int, mode);
    QFETCH(bool, ok);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("key"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(newKeyText());
    file.close();
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0);
    const Result<SecretKey> key = loadKeyFile(path);
    QCOMPARE(key.ok(), ok);
    if (!ok)
        QVERIFY2(key.errorString().contains(QLatin1String("group or others")), qPrintable(key.errorString()));
    QVERIFY(!loadKeyFile(dir.filePath(QStringLiteral("missing"))).ok());
    QVERIFY(!loadKeyFile(dir.path()).ok()); // a folder
}

void tst_KeyedEnvelope::keyFileNotARegularFile_data()
{
    QTest::addColumn<QString>("what");
    QTest::newRow("a folder") << QStringLiteral("folder");
    QTest::newRow("a FIFO (no writer: open() must not wait for one)") << QStringLiteral("fifo");
    QTest::newRow("a character device") << QStringLiteral("device");
    QTest::newRow("a link to a FIFO") << QStringLiteral("link");
}

void tst_KeyedEnvelope::keyFileNotARegularFile()
{
    QFETCH(QString, what);
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QString path = what == QLatin1String("folder") ? dir.path()
            : what == QLatin1String("fifo")        ? fifo
            : what == QLatin1String("device")      ? QStringLiteral("/dev/null")
                                                   : dir.filePath(QStringLiteral("link"));
    if (what == QLatin1String("link"))
        QVERIFY(QFile::link(fifo, path));
    QElapsedTimer clock;
    clock.start();
    const Result<SecretKey> key = loadKeyFile(path);
    QVERIFY(clock.elapsed() < 5000);
    QVERIFY(!key.ok());
    QVERIFY2(key.errorString().contains(QLatin1String("not a regular file")), qPrintable(key.errorString()));
}

QTEST_GUILESS_MAIN(tst_KeyedEnvelope)
#include "tst_keyedenvelope.moc"
