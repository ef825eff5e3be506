// The wire vocabulary of the remote statement channel: the 12-byte header that leads every data
// datagram, the payload kinds, the notification codes, the fixed numbers and the texts the
// channel reports. Everything here is a pure function over bytes, so it can be tested and fuzzed
// without a socket.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QMetaType>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace remotesql {

// Payload kinds carried in TRemoteSQLHeader::Kind.
enum TRemoteKind : quint8 {
    rkSQLRequest = 1, // statement text, requester -> serving process of the destination
    rkTextResult = 2, // message text, back to the serving process of the requesting machine
    rkDataResult = 3, // data packet, back to the serving process of the requesting machine
};

// Codes posted with the channel notification between processes of one machine.
enum TNotifyCode : quint32 {
    ncServerGone = 9,  // the serving process is ending: whoever can, take the port over
    ncTextReady = 10,  // a message text waits in the requester's shared section
    ncDataReady = 11,  // a data packet waits in the requester's shared section
};

inline constexpr quint16 DefaultPort = 2267;
// Largest transfer, and the size of every shared section.
inline constexpr qsizetype SharedSectionSize = 204800;
// No datagram of the channel is longer than this.
inline constexpr qsizetype BufferSize = 8192;
inline constexpr qsizetype HeaderLength = 12;
inline constexpr qsizetype LargestChunk = BufferSize - HeaderLength;
inline constexpr QByteArrayView AckText = "Received.";
inline constexpr int DefaultReceiveTimeoutMs = 30000;
// Name under which every process of a machine registers the notification message.
inline constexpr char ChannelMessageName[] = "BDE遠端執行SQL通話頻道";

// The channel's own message texts, as printf-style formats (UTF-8).
namespace texts {
inline constexpr char OwnAddress[] = "接收端( IP = %s )不能是本機 ( IP = %s ).";
inline constexpr char TooLarge[] = "傳送之資料大小超過 %d bytes";
inline constexpr char NoAnswer[] = "接收端經過 %d 秒仍無回應.";
inline constexpr char RowsAffected[] = "SQL 執行完成. 共有 %d 筆資料受影響.";
inline constexpr char SharedMemory[] = "存取共用記憶體空間 %s 時, 發生錯誤";
} // namespace texts

// Leads every data datagram; every datagram of one transfer carries the same header.
// On the wire: Handle (u32 LE), Kind (u8), three reserved zero bytes, Size (u32 LE).
struct TRemoteSQLHeader {
    quint32 Handle = 0; // requester id of the process that started the exchange
    quint8 Kind = 0;    // a TRemoteKind
    quint32 Size = 0;   // length of the whole transfer's payload, not of one chunk

    friend bool operator==(const TRemoteSQLHeader &, const TRemoteSQLHeader &) = default;
};

// Writes the 12 header bytes at out[0..11].
void encodeHeader(const TRemoteSQLHeader &header, char *out);
QByteArray encodeHeader(const TRemoteSQLHeader &header);
// Reads the first 12 bytes of a datagram; nullopt when there are fewer. Reserved bytes are ignored.
std::optional<TRemoteSQLHeader> decodeHeader(QByteArrayView datagram);

bool isKnownKind(quint8 kind);

// The requester id as text: unsigned decimal, no sign, no leading zeros.
QString requesterIdText(quint32 id);

// The chunk lengths a payload of `length` bytes is cut into: LargestChunk bytes each, the rest
// last; empty for a length of 0 (nothing is sent).
std::vector<qsizetype> chunkPlan(qsizetype length);

// "接收端經過 %d 秒仍無回應." with the time-out in whole seconds, rounded to nearest.
QString noAnswerText(qint64 receiveTimeoutMs);
QString tooLargeText();
QString ownAddressText(const QString &host, const QString &ownAddress);
QString rowsAffectedText(qint64 rows);
QString sharedMemoryText(const QString &sectionName);

} // namespace remotesql

Q_DECLARE_METATYPE(remotesql::TRemoteSQLHeader)
