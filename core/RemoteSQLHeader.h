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
    // Numbered extension only: the requester gave up on its call (Handle, Request); the
    // serving process stops its statement and sends nothing more for it.
    rkCancel = 4,
    // Numbered extension only, to a machine that said it takes them: one page of a result set
    // too large for one packet (a data packet of its own); its header carries the page number
    // and whether it is the last.
    rkPage = 5,
    // Numbered extension only, to a machine that said it runs them (BatchVersion): several
    // statements run in one transaction (see Batch.h), and the answer that holds theirs.
    rkBatch = 6,
    rkBatchResult = 7,
    // Numbered extension only, to a machine that said it takes them (PositionsVersion): a
    // message text (as rkTextResult) led by where in the statement the database found the
    // error (see encodePositionedText).
    rkPositionedText = 8,
};

// Codes posted with the channel notification between processes of one machine.
enum TNotifyCode : quint32 {
    ncServerGone = 9,  // the serving process is ending: whoever can, take the port over
    ncTextReady = 10,  // a message text waits in the requester's shared section
    ncDataReady = 11,  // a data packet waits in the requester's shared section
    // (12 and 13 are not used: the calls each process waits for are in its CallRegistry.)
    // A page of a result waits in the requester's shared section (TMessage::page, lastPage,
    // from); the requester answers with ncPageTaken (wParam: its requester id) to `from` once
    // it has handled it, so that no more than a few pages wait for a slow reader.
    ncPageReady = 14,
    ncPageTaken = 15,
    ncBatchReady = 16, // a batch's answer waits in the requester's shared section
};

inline constexpr quint16 DefaultPort = 2267;
// Largest transfer, and the size of every shared section.
inline constexpr qsizetype SharedSectionSize = 204800;
// No datagram of the channel is longer than this.
inline constexpr qsizetype BufferSize = 8192;
inline constexpr qsizetype HeaderLength = 12;
inline constexpr qsizetype LargestChunk = BufferSize - HeaderLength;
// A page datagram (rkPage) carries 8 more header bytes: the page number (u32 LE, from 1), the
// page flags (u8) and 3 bytes of zero.
inline constexpr qsizetype PageHeaderLength = HeaderLength + 8;
inline constexpr quint8 PageFlagLast = 0x01;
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

// Leads every data datagram. On the wire: Handle (u32 LE), Kind (u8), Chunk (u8), Request
// (u16 LE), Size (u32 LE).
//
// Chunk and Request fill what the base protocol reserves (zero when sent, ignored when
// received). A *numbered* transfer (Chunk != 0) counts its datagrams 1, 2, ... in Chunk and
// carries in Request the number the requester gave its call (copied into the answer), so a
// receiver can tell a repeated datagram from a new one and a caller its own answer from a late
// one. A transfer with zeros there is handled exactly as the base protocol says.
struct TRemoteSQLHeader {
    quint32 Handle = 0;  // requester id of the process that started the exchange
    quint8 Kind = 0;     // a TRemoteKind
    quint32 Size = 0;    // length of the whole transfer's payload, not of one chunk
    quint16 Request = 0; // the requester's call number; 0: none
    quint8 Chunk = 0;    // 1-based datagram number within a numbered transfer; 0: not numbered
    // rkPage only: the page's number within its result (from 1), and whether it is the last.
    quint32 Page = 0;
    bool LastPage = false;

    bool numbered() const { return Chunk != 0; }
    friend bool operator==(const TRemoteSQLHeader &, const TRemoteSQLHeader &) = default;
};

// The header's length on the wire: PageHeaderLength for a page, HeaderLength otherwise.
constexpr qsizetype headerLength(quint8 kind)
{
    return kind == rkPage ? PageHeaderLength : HeaderLength;
}
// Writes the header's headerLength(header.Kind) bytes at out.
void encodeHeader(const TRemoteSQLHeader &header, char *out);
QByteArray encodeHeader(const TRemoteSQLHeader &header);
// Reads the header at the start of a datagram; nullopt when the datagram is shorter than it
// (12 bytes, or 20 for a page).
std::optional<TRemoteSQLHeader> decodeHeader(QByteArrayView datagram);

// The acknowledgement of a numbered datagram: "Received." followed by the version, the chunk,
// the request number and the requester id it answers, so that a sender takes it for that
// datagram alone. An unnumbered datagram is acknowledged with exactly AckText; senders of the
// base protocol take any non-empty datagram as the acknowledgement, so both serve them.
//
// A receiver that will not take a numbered result (no call of its machine waits for it: its
// call ended, or it was never asked for) says so with one more byte, AckRefused: the sender
// stops that transfer at once instead of repeating its datagram until the time-out. A sender
// that reads only 17 bytes takes it as an acknowledgement, as before.
//
// The acknowledgement of the datagram that completes a numbered statement carries, after the
// status byte, the statement's cancel token (u64 LE, 26 bytes in all): a random number the serving
// process drew for it, which a cancel of that call must carry (see encodeCancel). A repeat of
// that datagram is acknowledged with the same token.
inline constexpr quint8 ExtensionVersion = 1;
inline constexpr qsizetype ExtendedAckLength = 17;
inline constexpr qsizetype RefusingAckLength = 18;
inline constexpr qsizetype TokenAckLength = 26;
enum AckStatus : quint8 {
    AckAccepted = 0,
    AckRefused = 1, // nothing waits for this transfer here: stop sending it
};
// `cancelToken` != 0 (with AckAccepted): the token of the statement the datagram completes.
QByteArray encodeAck(const TRemoteSQLHeader &acknowledged, AckStatus status = AckAccepted,
                     quint64 cancelToken = 0);
struct AckInfo {
    bool extended = false; // false: the plain "Received." of the base protocol
    quint8 chunk = 0;
    quint16 request = 0;
    quint32 handle = 0;
    bool refused = false;
    quint64 cancelToken = 0; // 0: none
};

// A cancel's payload (kind 4): why the requester gave up (CancelReason), then the token the
// acknowledgement of its statement carried (u64 LE). A serving process takes a cancel only with
// its statement's token, so that nobody but the caller can stop a statement.
enum CancelReason : quint8 {
    CancelUnsaid = 0,
    CancelTimedOut = 1,   // the requester's time-out passed
    CancelByUser = 2,     // Ctrl-C, a Stop button, the call cancelled by its program
    CancelEnough = 3,     // the rows wanted are in (--max-rows, a reader gone)
};
inline constexpr qsizetype CancelLength = 9;
QByteArray encodeCancel(CancelReason reason, quint64 token);
struct CancelInfo {
    quint8 reason = CancelUnsaid;
    quint64 token = 0; // 0: none given (a cancel of the older form, one byte)
};
std::optional<CancelInfo> decodeCancel(QByteArrayView payload);
// nullopt when the datagram is no acknowledgement (empty, or not starting with AckText).
std::optional<AckInfo> decodeAck(QByteArrayView datagram);

// Capability probe: a datagram shorter than the header, which every serving endpoint of the
// base protocol drops without an answer, and to which ours answer. A sender retransmits a
// numbered datagram only to a destination that answered a probe or an extended acknowledgement,
// since a receiver that ignores chunk numbers would append a repeated chunk twice.
inline constexpr qsizetype ProbeLength = 8;
inline constexpr qsizetype ProbeAnswerLength = 9;
QByteArray encodeProbe(quint32 nonce);
std::optional<quint32> decodeProbe(QByteArrayView datagram);
// The version a probe answer carries: 1, the machine numbers its transfers; 2, its processes
// also take results in pages (rkPage); 3, it also runs batches (rkBatch); 4, its processes also
// take error texts with their place (rkPositionedText).
inline constexpr quint8 PagesVersion = 2;
inline constexpr quint8 BatchVersion = 3;
inline constexpr quint8 PositionsVersion = 4;
QByteArray encodeProbeAnswer(quint32 nonce, quint8 version = PositionsVersion);
// The nonce answered, when the datagram is a probe answer.
std::optional<quint32> decodeProbeAnswer(QByteArrayView datagram);
// The version of a probe answer (0 when the datagram is none).
quint8 probeAnswerVersion(QByteArrayView datagram);

// Restart notice: the answer of a receiver to a numbered datagram past the first of a transfer
// it holds nothing of (the process that took the earlier datagrams ended, and another process of
// the machine took the port): "RSQ^", the datagram's Chunk, a zero byte, its Request (u16 LE)
// and Handle (u32 LE). A sender that numbers its datagrams sends the transfer again from its
// first datagram; one that does not never gets it. Not an acknowledgement: it starts like none.
inline constexpr qsizetype RestartLength = 12;
QByteArray encodeRestart(const TRemoteSQLHeader &datagram);
struct RestartInfo {
    quint8 chunk = 0;
    quint16 request = 0;
    quint32 handle = 0;
};
std::optional<RestartInfo> decodeRestart(QByteArrayView datagram);

bool isKnownKind(quint8 kind);
// Kinds that exist only in numbered transfers: a plain datagram of one is dropped like any
// unknown kind (a peer of the base protocol never sends them).
inline bool numberedOnly(quint8 kind)
{
    return kind == rkCancel || kind == rkPage || kind == rkBatch || kind == rkBatchResult
            || kind == rkPositionedText;
}
// What a requester sends to be run (a statement, or a batch of them).
inline bool isRequestKind(quint8 kind)
{
    return kind == rkSQLRequest || kind == rkBatch;
}
// What a serving process sends back for a request: taken only while a call waits for it.
inline bool isResultKind(quint8 kind)
{
    return kind == rkTextResult || kind == rkDataResult || kind == rkPage || kind == rkBatchResult
            || kind == rkPositionedText;
}

// The payload of an rkPositionedText answer: the error's place in the statement, as the count of
// the statement's bytes (its UTF-8 text as sent) before it (u32 LE), then the message text,
// exactly as an rkTextResult would carry it (at least one byte). The whole is at most one
// transfer: a longer text is cut as fitTextAnswer() cuts one.
inline constexpr qsizetype PositionLength = 4;
struct PositionedText {
    quint32 offset = 0;
    QByteArray text;
};
QByteArray encodePositionedText(quint32 offset, const QByteArray &text);
// nullopt for a payload too short to hold a place and a text.
std::optional<PositionedText> decodePositionedText(QByteArrayView payload);

// The requester id as text: unsigned decimal, no sign, no leading zeros.
QString requesterIdText(quint32 id);

// The chunk lengths a payload of `length` bytes is cut into: LargestChunk bytes each, the rest
// last; empty for a length of 0 (nothing is sent).
std::vector<qsizetype> chunkPlan(qsizetype length, qsizetype largest = LargestChunk);

// "接收端經過 %d 秒仍無回應." with the time-out in whole seconds, rounded to nearest.
QString noAnswerText(qint64 receiveTimeoutMs);
QString tooLargeText();
QString ownAddressText(const QString &host, const QString &ownAddress);
QString rowsAffectedText(qint64 rows);
// The number of rows a rows-affected text names (line ends after it allowed); nullopt for any
// other text.
std::optional<qint64> rowsAffectedIn(const QString &text);
QString sharedMemoryText(const QString &sectionName);
QString unreachableText(const QString &host, quint16 port, const QString &reason);
// Why a transfer ended on an acknowledgement with AckRefused.
QString refusedText();

// A message text as it goes on the wire: UTF-8, cut at a character boundary with a marker so
// that it fits the largest transfer.
QByteArray fitTextAnswer(const QString &text, qsizetype limit = SharedSectionSize);

} // namespace remotesql

Q_DECLARE_METATYPE(remotesql::TRemoteSQLHeader)
