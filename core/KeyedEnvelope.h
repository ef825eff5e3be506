// The keyed envelope: how a network of machines that share a secret key seals every datagram it
// exchanges, so that only holders of the key can have a statement run, read what travels, or
// change it in flight.
//
// A sealed datagram keeps the 12-byte header layout, with a Kind (SealedKind) that no peer of
// the base protocol sends and every one of them drops as unknown. The whole datagram the
// unkeyed channel would have sent (data datagram, acknowledgement, probe, probe answer, cancel)
// travels inside, encrypted and authenticated with XChaCha20-Poly1305 (IETF). Layout:
//
//   0   4   "RSQK"
//   4   1   Kind: SealedKind
//   5   1   key id: which key sealed it (KeyId of the key)
//   6   6   zero
//   12  24  nonce: sender's instance id (u64 LE, random per process), time stamp (i64 LE,
//           milliseconds since the epoch), counter (u64 LE, per process)
//   36  n   the inner datagram, encrypted
//   36+n 16 tag
//
// The associated data are the 12 clear header bytes and the datagram's route (SealedRoute):
// the destination address and port its sender sent it to, and which way it goes. So a
// datagram opens only at the socket it was sealed for: not at another holder of the key, not
// reflected to its sender, not turned from a reply into a request.
//
// Everything here is pure (time passed in), so it can be tested and fuzzed from memory.
#pragma once

#include "RemoteSQLHeader.h"
#include "Result.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

namespace remotesql {

inline constexpr qsizetype KeyLength = 32;
// Envelope version 2 (the route in the associated data); 0xC1 was version 1, which bound the
// header bytes alone and is no longer opened.
inline constexpr quint8 SealedKind = 0xC2;
inline constexpr quint8 EarlierSealedKind = 0xC1;
inline constexpr qsizetype SealedNonceLength = 24;
inline constexpr qsizetype SealedTagLength = 16;
inline constexpr qsizetype SealedOverhead = HeaderLength + SealedNonceLength + SealedTagLength;
// The largest datagram that fits an envelope within BufferSize, and so the chunk a keyed
// transfer is cut into: 8128 bytes (a transfer of 204800 bytes is 26 datagrams).
inline constexpr qsizetype LargestSealedInner = BufferSize - SealedOverhead;
inline constexpr qsizetype KeyedChunk = LargestSealedInner - HeaderLength;
// A sealed datagram whose time stamp is further than this from the receiver's clock is stale.
inline constexpr qint64 KeyedWindowMs = 60'000;
// A key file is at most this long (a key in hex with a comment fits many times).
inline constexpr qsizetype MaxKeyFileBytes = 4096;

// One key of a keyed network. Its bytes are wiped when it goes.
class SecretKey
{
public:
    SecretKey() = default;
    explicit SecretKey(const std::array<unsigned char, KeyLength> &bytes);
    SecretKey(const SecretKey &other) = default;
    SecretKey &operator=(const SecretKey &other) = default;
    ~SecretKey();

    const unsigned char *data() const { return m_bytes.data(); }
    // Names the key in every datagram it seals: a receiver holding two keys (a rotation) tries
    // the one it names. Not secret: one byte of a hash of the key.
    quint8 id() const { return m_id; }

private:
    std::array<unsigned char, KeyLength> m_bytes{};
    quint8 m_id = 0;
};

// A key file's text: 32 bytes as 64 hex digits or as base64, blanks around it ignored.
Result<SecretKey> parseKeyText(QByteArrayView text);
// A new random key as a key file's text (base64 and a line end).
QByteArray newKeyText();

// Which way a sealed datagram goes: to a serving port (everything a client endpoint sends:
// statements, results, pages, cancels, probes), or back from one (what a serving
// endpoint replies to the datagram it received: acknowledgements, probe answers, restart
// notices). Defined by the sockets, not by who asked: a serving process that also asks sends
// both from its client endpoint, and receives every one of them at its serving port.
enum class SealedWay : quint8 { ToServingPort = 1, FromServingPort = 2 };

// Where a sealed datagram is bound: the IPv4 address and port its sender sent it to, as they
// are on the wire (the receiver reads the address from the datagram, not from its bind), and
// the way. Part of the associated data, never sent.
struct SealedRoute {
    quint32 address = 0; // host order
    quint16 port = 0;
    SealedWay way = SealedWay::ToServingPort;
};
inline constexpr qsizetype SealedRouteLength = 7;
// The associated data of a sealed datagram: its 12 clear bytes, the route's address (the four
// bytes as written: 192.0.2.1 is C0 00 02 01), port (u16 LE) and way (one byte).
QByteArray sealedAssociatedData(QByteArrayView clearHeader, const SealedRoute &route);

struct SealNonce {
    quint64 instance = 0;
    qint64 timeMs = 0;
    quint64 counter = 0;
    friend auto operator<=>(const SealNonce &, const SealNonce &) = default;
};

// Whether a datagram is laid out as a sealed one (says nothing of its tag).
bool isSealed(QByteArrayView datagram);
// The sealed datagram carrying `inner` (at most LargestSealedInner bytes; empty when longer)
// to `route`.
QByteArray sealDatagram(const SecretKey &key, const SealNonce &nonce, const SealedRoute &route,
                        QByteArrayView inner);

enum class OpenVerdict { Opened, Malformed, UnknownKey, BadTag, Stale, Replayed, BeforeFloor, OwnInstance };
struct Opened {
    OpenVerdict verdict = OpenVerdict::Malformed;
    QByteArray inner;
    int keyIndex = -1; // which of the keys given opened it
    SealNonce nonce;
};
// Opens a sealed datagram that reached `route` with whichever of `keys` it names and verifies.
// Checks neither time nor repeats (see ReplayGuard).
Opened openDatagram(const std::vector<SecretKey> &keys, const SealedRoute &route, QByteArrayView datagram);
const char *openVerdictText(OpenVerdict verdict);

// Remembers the nonces of the sealed datagrams taken within the window, so that a datagram
// recorded and sent again is dropped, and drops those whose time stamp lies outside the window.
// Bounded: when full, the oldest is forgotten and nothing stamped before it is taken any more
// (its sender repeats such a datagram under a fresh stamp). One guard per receiving socket.
//
// A floor (setFloor) carries this across restarts: nothing stamped at or before it is taken.
// A serving process sets it to the moment it claimed the port, or to the floor its predecessor
// left (ReplayFloorFile), whichever is later; so what one process took, the next never takes.
class ReplayGuard
{
public:
    static constexpr size_t MaxRemembered = 65536;

    // Stale, BeforeFloor, Replayed or Opened (taken, and remembered).
    OpenVerdict admit(const SealNonce &nonce, qint64 nowMs);
    size_t size() const { return m_seen.size(); }
    // Raises the floor (never lowers it).
    void setFloor(qint64 floorMs) { m_restartFloorMs = std::max(m_restartFloorMs, floorMs); }
    qint64 floor() const { return m_restartFloorMs; }

private:
    std::set<SealNonce> m_seen; // ordered by time stamp first
    qint64 m_floorMs = std::numeric_limits<qint64>::min(); // below it, forgotten when full
    qint64 m_restartFloorMs = std::numeric_limits<qint64>::min();
};

// The floor a serving process leaves for the next: before it acts on a statement stamped past
// the floor it wrote, it writes one StepMs beyond that stamp (so at most one write per StepMs
// of time), and the next process takes nothing stamped at or before it. After a restart within
// StepMs of the last statement taken, fresh datagrams stamped before the floor are dropped for
// what remains of it; their senders repeat them under fresh stamps.
class ReplayFloor
{
public:
    static constexpr qint64 StepMs = 250;
    explicit ReplayFloor(qint64 writtenMs = std::numeric_limits<qint64>::min()) : m_writtenMs(writtenMs) { }
    // The floor to write before acting on a datagram stamped `stampMs`; nullopt when the one
    // written covers it.
    std::optional<qint64> cover(qint64 stampMs) const;
    void written(qint64 floorMs) { m_writtenMs = std::max(m_writtenMs, floorMs); }

private:
    qint64 m_writtenMs;
};

// What a process holds of a keyed network: its keys (the first is the one it seals its own
// requests with; a second is accepted too, for a rotation), its instance id and counter.
class KeyRing
{
public:
    KeyRing(std::vector<SecretKey> keys, quint64 instance);

    bool empty() const { return m_keys.empty(); }
    size_t size() const { return m_keys.size(); }
    quint64 instance() const { return m_instance; }
    // Seals `inner` for `route` with key `index` (0: the current key).
    QByteArray seal(int index, const SealedRoute &route, QByteArrayView inner, qint64 nowMs);
    // Opens what reached `route`, refuses what this process sealed itself, checks the stamp
    // against the window and the nonce against what `guard` took before.
    Opened open(QByteArrayView datagram, const SealedRoute &route, ReplayGuard &guard, qint64 nowMs) const;

private:
    std::vector<SecretKey> m_keys;
    quint64 m_instance;
    quint64 m_counter = 0;
};

// The texts of the keyed channel.
QString keyedNoAnswerNote();
// Added to a keyed transfer's time-out when plain datagrams came from its destination meanwhile.
QString plainDatagramsNote(const QString &host);
QString keyRequiredText();

} // namespace remotesql
