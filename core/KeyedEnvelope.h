// The keyed envelope: how a network of machines that share a secret key seals every datagram it
// exchanges, so that only holders of the key can have a statement run, read what travels, or
// change it in flight.
//
// A sealed datagram keeps the 12-byte header layout, with a Kind (SealedKind) that no peer of
// the base protocol sends and every one of them drops as unknown. The whole datagram the
// unkeyed channel would have sent (data datagram, acknowledgement, probe, probe answer, cancel)
// travels inside, encrypted and authenticated with XChaCha20-Poly1305 (IETF); the 12 clear
// header bytes are its associated data. Layout:
//
//   0   4   "RSQK"
//   4   1   Kind: SealedKind
//   5   1   key id: which key sealed it (KeyId of the key)
//   6   6   zero
//   12  24  nonce: sender's instance id (8 random bytes per process), time stamp (u64 LE,
//           milliseconds since the epoch), counter (u64 LE, per process)
//   36  n   the inner datagram, encrypted
//   36+n 16 tag
//
// Everything here is pure (time passed in), so it can be tested and fuzzed from memory.
#pragma once

#include "RemoteSQLHeader.h"
#include "Result.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <array>
#include <limits>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

namespace remotesql {

inline constexpr qsizetype KeyLength = 32;
inline constexpr quint8 SealedKind = 0xC1;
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

struct SealNonce {
    quint64 instance = 0;
    qint64 timeMs = 0;
    quint64 counter = 0;
    friend auto operator<=>(const SealNonce &, const SealNonce &) = default;
};

// Whether a datagram is laid out as a sealed one (says nothing of its tag).
bool isSealed(QByteArrayView datagram);
// The sealed datagram carrying `inner` (at most LargestSealedInner bytes; empty when longer).
QByteArray sealDatagram(const SecretKey &key, const SealNonce &nonce, QByteArrayView inner);

enum class OpenVerdict { Opened, Malformed, UnknownKey, BadTag, Stale, Replayed };
struct Opened {
    OpenVerdict verdict = OpenVerdict::Malformed;
    QByteArray inner;
    int keyIndex = -1; // which of the keys given opened it
    SealNonce nonce;
};
// Opens a sealed datagram with whichever of `keys` it names and verifies. Checks neither time
// nor repeats (see ReplayGuard).
Opened openDatagram(const std::vector<SecretKey> &keys, QByteArrayView datagram);
const char *openVerdictText(OpenVerdict verdict);

// Remembers the nonces of the sealed datagrams taken within the window, so that a datagram
// recorded and sent again is dropped, and drops those whose time stamp lies outside the window.
// Bounded: when full, the oldest is forgotten and nothing stamped before it is taken any more
// (its sender repeats such a datagram under a fresh stamp).
class ReplayGuard
{
public:
    static constexpr size_t MaxRemembered = 65536;

    // Stale, Replayed or Opened (taken, and remembered).
    OpenVerdict admit(const SealNonce &nonce, qint64 nowMs);
    size_t size() const { return m_seen.size(); }

private:
    std::set<SealNonce> m_seen; // ordered by time stamp first
    qint64 m_floorMs = std::numeric_limits<qint64>::min();
};

// What a process holds of a keyed network: its keys (the first is the one it seals its own
// requests with; a second is accepted too, for a rotation), its instance id and counter, and
// the replay guard of everything it receives.
class KeyRing
{
public:
    KeyRing(std::vector<SecretKey> keys, quint64 instance);

    bool empty() const { return m_keys.empty(); }
    size_t size() const { return m_keys.size(); }
    // Seals `inner` with key `index` (0: the current key).
    QByteArray seal(int index, QByteArrayView inner, qint64 nowMs);
    // Opens, checks the stamp against the window and the nonce against what was taken before.
    Opened open(QByteArrayView datagram, qint64 nowMs);

private:
    std::vector<SecretKey> m_keys;
    quint64 m_instance;
    quint64 m_counter = 0;
    ReplayGuard m_guard;
};

// The texts of the keyed channel.
QString keyedNoAnswerNote();
QString plainAnswerText(const QString &host);
QString keyRequiredText();

} // namespace remotesql
