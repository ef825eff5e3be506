/*
 * Seals datagrams with a shared key, opens them again, and decides whether an opened one may be
 * taken. KeyRing::seal() picks the key, builds a nonce from instance id, time and a running
 * counter, and hands both to sealDatagram(). KeyRing::open() goes the other way: openDatagram()
 * checks layout, key id and tag, and only then are the instance id and ReplayGuard::admit()
 * consulted. Both directions build the associated data with the same function, so a difference in
 * header or route makes the tag fail. Callers read the verdict first, since a refused datagram
 * comes back without contents.
 */
#include "KeyedEnvelope.h"

#include <QtEndian>

#include <algorithm>
#include <cctype>

#include <sodium.h>

#include <cstring>

namespace remotesql {

namespace {
constexpr char Magic[] = "RSQK";

// libsodium keeps its own state (the random source, the fastest implementation for this
// processor); initialising it is idempotent and thread-safe.
void ensureSodium()
{
    static const int ready = sodium_init();
    (void)ready;
}

// The byte order is fixed because these 24 bytes travel as the cipher's nonce; decodeNonce() must
// mirror the offsets 0, 8 and 16.
void encodeNonce(const SealNonce &n, unsigned char *out)
{
    qToLittleEndian<quint64>(n.instance, out);
    qToLittleEndian<qint64>(n.timeMs, out + 8);
    qToLittleEndian<quint64>(n.counter, out + 16);
}

SealNonce decodeNonce(const unsigned char *in)
{
    return {qFromLittleEndian<quint64>(in), qFromLittleEndian<qint64>(in + 8),
            qFromLittleEndian<quint64>(in + 16)};
}

const unsigned char *bytesOf(QByteArrayView v)
{
    return reinterpret_cast<const unsigned char *>(v.data());
}
} // namespace

SecretKey::SecretKey(const std::array<unsigned char, KeyLength> &bytes) : m_bytes(bytes)
{
    ensureSodium();
    unsigned char hash[crypto_generichash_BYTES];
    static constexpr char Context[] = "remotesql key id";
    // The context is the message and the secret is the hash's key; sizeof minus 1 leaves out the
    // NUL. Changing the context changes the id of a key, so peers would no longer recognise each
    // other's datagrams.
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char *>(Context),
                       sizeof Context - 1, m_bytes.data(), m_bytes.size());
    m_id = hash[0];
}

SecretKey::~SecretKey()
{
    // Unlike a plain memset, this is not optimised away just because the object is about to
    // vanish.
    sodium_memzero(m_bytes.data(), m_bytes.size());
}

Result<SecretKey> parseKeyText(QByteArrayView text)
{
    if (text.size() > MaxKeyFileBytes)
        return Result<SecretKey>::failure(QStringLiteral("a key file holds 32 bytes as hex or base64; this one is longer than %1 bytes").arg(MaxKeyFileBytes));
    QByteArray trimmed = text.toByteArray().trimmed();
    QByteArray raw;
    // Hex is tested first because 64 hex digits are valid base64 too, but would decode to 48
    // bytes. 32 bytes in base64 take 44 characters with padding, so the two forms can't be
    // confused.
    const bool hex = trimmed.size() == 2 * KeyLength
            && std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return std::isxdigit(uchar(c)); });
    if (hex) {
        raw = QByteArray::fromHex(trimmed);
    } else {
        // Strict decoding: without the abort flag Qt skips foreign characters, and a damaged key
        // could turn into a different one. The URL alphabet is tried when the standard one fails.
        auto decoded = QByteArray::fromBase64Encoding(trimmed, QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            decoded = QByteArray::fromBase64Encoding(trimmed, QByteArray::Base64UrlEncoding
                                                             | QByteArray::AbortOnBase64DecodingErrors);
        if (decoded)
            raw = *decoded;
        sodium_memzero(trimmed.data(), size_t(trimmed.size()));
    }
    if (raw.size() != KeyLength) {
        sodium_memzero(raw.data(), size_t(raw.size()));
        return Result<SecretKey>::failure(QStringLiteral("a key file holds 32 random bytes as 64 hex digits or as base64 ('remotesql keygen' makes one)"));
    }
    std::array<unsigned char, KeyLength> bytes;
    std::memcpy(bytes.data(), raw.constData(), KeyLength);
    sodium_memzero(raw.data(), size_t(raw.size()));
    SecretKey key(bytes);
    sodium_memzero(bytes.data(), bytes.size());
    return key;
}

QByteArray newKeyText()
{
    ensureSodium();
    QByteArray raw(KeyLength, Qt::Uninitialized);
    randombytes_buf(raw.data(), size_t(raw.size()));
    QByteArray text = raw.toBase64() + '\n';
    sodium_memzero(raw.data(), size_t(raw.size()));
    return text;
}

namespace {
// The associated data, built where every datagram is sealed and opened: on the stack.
using AssociatedData = std::array<unsigned char, HeaderLength + SealedRouteLength>;

AssociatedData associatedData(QByteArrayView clearHeader, const SealedRoute &route)
{
    // Zero-filled, so a header shorter than 12 bytes would leave zeros rather than stray stack
    // bytes. The route takes bytes 12 to 18: address, port, way.
    AssociatedData ad{};
    std::memcpy(ad.data(), clearHeader.data(), size_t(std::min<qsizetype>(clearHeader.size(), HeaderLength)));
    qToBigEndian<quint32>(route.address, ad.data() + HeaderLength);
    qToLittleEndian<quint16>(route.port, ad.data() + HeaderLength + 4);
    ad[HeaderLength + 6] = quint8(route.way);
    return ad;
}
} // namespace

QByteArray sealedAssociatedData(QByteArrayView clearHeader, const SealedRoute &route)
{
    const AssociatedData ad = associatedData(clearHeader, route);
    return QByteArray(reinterpret_cast<const char *>(ad.data()), qsizetype(ad.size()));
}

bool isSealed(QByteArrayView datagram)
{
    // The length test comes first because byte 4 is read below. The minimum is 12 + 24 + 16 = 52
    // bytes, an envelope around an empty datagram. The earlier kind passes here, but
    // openDatagram() calls it malformed.
    return datagram.size() >= SealedOverhead && datagram.size() <= BufferSize
            && datagram.startsWith(QByteArrayView(Magic, 4))
            && (quint8(datagram[4]) == SealedKind || quint8(datagram[4]) == EarlierSealedKind);
}

QByteArray sealDatagram(const SecretKey &key, const SealNonce &nonce, const SealedRoute &route,
                        QByteArrayView inner)
{
    ensureSodium();
    if (inner.size() > LargestSealedInner)
        return {};
    // Filling with zeros also writes the reserved bytes 6 to 11, which openDatagram() insists on.
    QByteArray out(SealedOverhead + inner.size(), '\0');
    auto *p = reinterpret_cast<unsigned char *>(out.data());
    std::memcpy(p, Magic, 4);
    p[4] = SealedKind;
    p[5] = key.id();
    encodeNonce(nonce, p + HeaderLength);
    // Taken after the header is complete, since the receiver computes it from the bytes that
    // arrive.
    const AssociatedData ad = associatedData(QByteArrayView(out.constData(), HeaderLength), route);
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
            p + HeaderLength + SealedNonceLength, &written, bytesOf(inner),
            static_cast<unsigned long long>(inner.size()), ad.data(), ad.size(), nullptr, p + HeaderLength,
            key.data());
    Q_ASSERT(qsizetype(written) == inner.size() + SealedTagLength);
    return out;
}

Opened openDatagram(const std::vector<SecretKey> &keys, const SealedRoute &route, QByteArrayView datagram)
{
    ensureSodium();
    Opened out;
    if (!isSealed(datagram) || quint8(datagram[4]) != SealedKind) {
        out.verdict = OpenVerdict::Malformed;
        return out;
    }
    const unsigned char *p = bytesOf(datagram);
    // The reserved bytes are part of what is authenticated; a sender of this version writes
    // zeros there, and anything else is a later version this one cannot read.
    if (std::any_of(p + 6, p + HeaderLength, [](unsigned char c) { return c != 0; })) {
        out.verdict = OpenVerdict::Malformed;
        return out;
    }
    const AssociatedData ad = associatedData(datagram.first(HeaderLength), route);
    // Stays if no key bears the named id; a key that does but fails to verify changes it to
    // BadTag. The id is one byte, so two keys may share it, and the loop therefore goes on to the
    // next.
    out.verdict = OpenVerdict::UnknownKey;
    // Ciphertext plus tag: a 60-byte datagram has 60 - 12 - 24 = 24 here, and 8 of contents.
    const qsizetype sealedLength = datagram.size() - HeaderLength - SealedNonceLength;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i].id() != p[5])
            continue;
        QByteArray inner(sealedLength - SealedTagLength, Qt::Uninitialized);
        unsigned long long length = 0;
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(
                    reinterpret_cast<unsigned char *>(inner.data()), &length, nullptr,
                    p + HeaderLength + SealedNonceLength, static_cast<unsigned long long>(sealedLength),
                    ad.data(), ad.size(), p + HeaderLength, keys[i].data())
            != 0) {
            out.verdict = OpenVerdict::BadTag;
            continue;
        }
        out.verdict = OpenVerdict::Opened;
        out.inner = std::move(inner);
        out.keyIndex = int(i);
        out.nonce = decodeNonce(p + HeaderLength);
        return out;
    }
    return out;
}

const char *openVerdictText(OpenVerdict verdict)
{
    switch (verdict) {
    case OpenVerdict::Opened:
        return "opened";
    case OpenVerdict::Malformed:
        return "a sealed datagram of an unknown layout (or another envelope version)";
    case OpenVerdict::UnknownKey:
        return "sealed with a key this machine does not hold";
    case OpenVerdict::BadTag:
        return "a sealed datagram whose tag does not verify (wrong key, changed in flight, or "
               "sealed for another address, port or way)";
    case OpenVerdict::Stale:
        return "a sealed datagram stamped outside the accepted window (replayed, or a clock far off)";
    case OpenVerdict::Replayed:
        return "a sealed datagram taken before (replayed)";
    case OpenVerdict::BeforeFloor:
        return "a sealed datagram stamped before this process took the port (replayed across a "
               "restart, or its sender's clock lags)";
    case OpenVerdict::OwnInstance:
        return "a sealed datagram this process sealed itself (reflected back to it)";
    }
    return "?";
}

OpenVerdict ReplayGuard::admit(const SealNonce &nonce, qint64 nowMs)
{
    // Nothing older than the window can come in, so nothing older needs remembering.
    const qint64 oldest = nowMs - KeyedWindowMs;
    while (!m_seen.empty() && m_seen.begin()->timeMs < oldest)
        m_seen.erase(m_seen.begin());
    // Both window edges are accepted: at nowMs 100000, stamps from 40000 to 160000 pass this part
    // of the test.
    if (nonce.timeMs < oldest || nonce.timeMs > nowMs + KeyedWindowMs || nonce.timeMs <= m_floorMs)
        return OpenVerdict::Stale;
    if (nonce.timeMs <= m_restartFloorMs)
        return OpenVerdict::BeforeFloor;
    if (m_seen.contains(nonce))
        return OpenVerdict::Replayed;
    if (m_seen.size() >= MaxRemembered) {
        m_floorMs = std::max(m_floorMs, m_seen.begin()->timeMs);
        m_seen.erase(m_seen.begin());
        if (nonce.timeMs <= m_floorMs)
            return OpenVerdict::Stale;
    }
    m_seen.insert(nonce);
    return OpenVerdict::Opened;
}

// With 1000 written, a stamp of 1000 needs nothing and 1001 gives 1251. This only computes: the
// caller reports the floor through written() once it is stored, or the next stamp asks for
// another.
std::optional<qint64> ReplayFloor::cover(qint64 stampMs) const
{
    if (stampMs <= m_writtenMs)
        return std::nullopt;
    return stampMs + StepMs;
}

KeyRing::KeyRing(std::vector<SecretKey> keys, quint64 instance)
    : m_keys(std::move(keys)), m_instance(instance)
{
}

QByteArray KeyRing::seal(int index, const SealedRoute &route, QByteArrayView inner, qint64 nowMs)
{
    if (index < 0 || size_t(index) >= m_keys.size())
        return {};
    // The counter makes nonces differ within one millisecond and is shared by the keys. A repeated
    // nonce under one key would break the cipher's secrecy, so nothing here resets it.
    return sealDatagram(m_keys[size_t(index)], SealNonce{m_instance, nowMs, ++m_counter}, route, inner);
}

Opened KeyRing::open(QByteArrayView datagram, const SealedRoute &route, ReplayGuard &guard, qint64 nowMs) const
{
    Opened out = openDatagram(m_keys, route, datagram);
    // The guard is asked only about datagrams whose tag verified, so others can't use up its
    // memory or block a nonce.
    if (out.verdict != OpenVerdict::Opened)
        return out;
    // Another process never draws this instance id (64 random bits): a datagram carrying it
    // left this process, and came back.
    out.verdict = out.nonce.instance == m_instance ? OpenVerdict::OwnInstance : guard.admit(out.nonce, nowMs);
    // The contents go, while verdict, keyIndex and nonce stay for reporting.
    if (out.verdict != OpenVerdict::Opened)
        out.inner.clear();
    return out;
}

QString keyedNoAnswerNote()
{
    return QStringLiteral(" (no keyed answer: the destination may serve without a key or with another key)");
}

QString plainDatagramsNote(const QString &host)
{
    return QStringLiteral(" (plain datagrams came from %1 meanwhile: a keyed call takes only keyed answers)").arg(host);
}

QString keyRequiredText()
{
    return QStringLiteral("this machine runs only keyed statements: give the network's key "
                          "(--key-file FILE or REMOTESQL_KEY_FILE)");
}

} // namespace remotesql
