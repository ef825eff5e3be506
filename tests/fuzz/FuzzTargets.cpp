/*
 * Runs arbitrary bytes through the datagram, packet, text, worker-frame and sealing code and calls
 * std::abort() as soon as a result breaks a rule, so a broken rule shows up as a crash. Input that
 * a decoder rejects is an ordinary outcome, and the entry points then return 0. Much of the
 * checking is by round trip: what decodes is encoded again and compared, either byte for byte or
 * field by field. Objects that carry state, such as tables, queues and replay guards, are built
 * anew in each call, so a failing input reproduces by itself; only constant sources and keys are
 * static.
 */
#include "FuzzTargets.h"

#include "Batch.h"
#include "DataPacket.h"
#include "IniText.h"
#include "KeyedEnvelope.h"
#include "SqlCompletion.h"
#include "SqlText.h"
#include "SendQueue.h"
#include "SendWindow.h"
#include "TransferTable.h"
#include "WorkerFrame.h"

#include <QString>
#include <QtEndian>

#include <cstdlib>
#include <set>

using namespace remotesql;

namespace {
// Page is set by assignment after the braces, which fill only the first five fields.
TRemoteSQLHeader pageHeader(quint32 size)
{
    TRemoteSQLHeader h{1, rkPage, size, 6, 0};
    h.Page = 2;
    return h;
}
} // namespace

// The input is a series of records: two control bytes, then the datagram. The first control byte
// times 40 is the length; the second chooses source, time step, destination and whether completion
// is allowed. For example 0x02 0x35 (53) asks for 80 bytes from sources[2], moves the clock by 3,
// allows completion (bit 1 clear) and hands the bytes to the queue as coming from d1 (bit 0 set).
int fuzzDatagrams(const uint8_t *data, size_t size)
{
    // The 8 here is the bound that the last check of the loop applies to entries and buffered
    // bytes; change them together.
    TransferTable table({SharedSectionSize, 8, 1000, 4});
    // The same bytes also reach a sender as answers: they may never finish it wrongly.
    RttEstimator rtt;
    // The size in the header equals the payload's length, as it does for the transfers queued
    // below.
    SendWindow window({1, rkSQLRequest, 9000, 3, 0}, QByteArray(9000, 's'), 1000,
                      SendWindow::Peer::Unknown, &rtt, 5);
    window.start(0);
    // And to a queue of transfers to two destinations: each ends at most once, never twice.
    SendQueue queue(1000);
    const QHostAddress d1(QStringLiteral("127.0.0.1")), d2(QStringLiteral("127.0.0.2"));
    // Holds the ids not yet completed. An id leaves the set at its first completion, so a second
    // completion, or one for an id never handed out, finds nothing to erase.
    std::set<quint64> open = {queue.enqueue(d1, 2267, {1, rkSQLRequest, 9000, 3, 0}, QByteArray(9000, 'q'), {}, 0),
                              queue.enqueue(d1, 2267, {1, rkSQLRequest, 1, 0, 0}, "p", {}, 0),
                              queue.enqueue(d2, 2267, {1, rkDataResult, 5, 4, 0}, "hello", {}, 0),
                              queue.enqueue(d2, 2267, pageHeader(9000), QByteArray(9000, 'g'), {}, 0)};
    // Only d1 is learned, so the queue is run with one destination of each sort.
    queue.learn(d1, 2267, 0);
    static const QString sources[] = {QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2"),
                                      QStringLiteral("10.0.0.9")};
    // Steps of a made-up clock, which keeps a run repeatable. The table gets it times 100, the
    // window and the queue times 100'000: the same instant in units a thousand times finer.
    qint64 now = 0;
    size_t at = 0;
    // Both control bytes must be there; a single byte left at the end is ignored.
    while (at + 2 <= size) {
        const size_t length = size_t(data[at]) * 40; // up to 10200 bytes: past the buffer too
        const QString &source = sources[data[at + 1] % 3];
        // Adds 0 to 15 steps, so time may stand still between datagrams but never runs backwards.
        now += data[at + 1] >> 4;
        at += 2;
        // The last record may promise more than is left and is cut to fit; an empty datagram is
        // possible too. From here to the end of the loop body, data[at - 1] is the second control
        // byte, so `at` must not move before the last statement.
        const size_t take = std::min(length, size - at);
        const QByteArrayView bytes(reinterpret_cast<const char *>(data + at), qsizetype(take));
        // Now and then the receiver is not ready for another page: nothing may complete then.
        const bool mayComplete = (data[at - 1] & 2) == 0;
        const auto out = table.feed(source, bytes, now * 100, mayComplete);
        if (!mayComplete && out.verdict == TransferTable::Verdict::Complete)
            std::abort();
        if (const auto h = decodeHeader(bytes); h && bytes.size() < headerLength(h->Kind))
            std::abort();
        if (const auto ack = decodeAck(bytes); ack && ack->extended && bytes.size() < ExtendedAckLength)
            std::abort();
        if (decodeProbe(bytes) && bytes.size() != ProbeLength)
            std::abort();
        if (probeAnswerVersion(bytes) != 0 && !decodeProbeAnswer(bytes))
            std::abort();
        if (const auto restart = decodeRestart(bytes)) {
            // The formats must exclude each other: bytes that read as a restart may not also read
            // as an acknowledgement or a probe answer.
            if (bytes.size() < RestartLength || decodeAck(bytes) || decodeProbeAnswer(bytes))
                std::abort();
            TRemoteSQLHeader named{restart->handle, rkDataResult, 0, restart->request, restart->chunk};
            // Only the first RestartLength bytes are compared, so a longer datagram is accepted.
            // Offset 5 is zeroed in the received copy: whatever arrived there is disregarded,
            // while the encoder has to write zero.
            if (encodeRestart(named) != bytes.first(RestartLength).toByteArray().replace(5, 1, QByteArray(1, '\0')))
                std::abort();
        }
        window.onAnswer(bytes, now * 100'000);
        window.onTimer(now * 100'000);
        window.takeOutgoing();
        if (const auto ack = decodeAck(bytes); ack && ack->refused && bytes.size() < RefusingAckLength)
            std::abort();
        queue.onDatagram(data[at - 1] & 1 ? d1 : d2, 2267, bytes, now * 100'000);
        queue.onTimer(now * 100'000);
        queue.takeOutgoing();
        for (const SendQueue::Completion &c : queue.takeCompletions()) {
            if (open.erase(c.id) != 1)
                std::abort();
        }
        // A cancel or page header without a number may not get as far as being stored or
        // completed.
        if ((out.header.Kind == rkCancel || out.header.Kind == rkPage) && !out.header.numbered()
            && out.verdict != TransferTable::Verdict::Refused && out.verdict != TransferTable::Verdict::Ignored)
            std::abort();
        if (out.verdict == TransferTable::Verdict::Complete && out.payload.size() != qsizetype(out.header.Size))
            std::abort();
        if (out.verdict == TransferTable::Verdict::Repeated && !out.header.numbered())
            std::abort();
        if (table.size() > 8 || table.bufferedBytes() > 8 * SharedSectionSize)
            std::abort();
        at += take;
    }
    return 0;
}

namespace {
// The same bytes as a batch and as a batch's answer: what decodes encodes to the same bytes.
void fuzzBatch(QByteArrayView bytes)
{
    if (const Result<QList<QByteArray>> statements = decodeBatch(bytes)) {
        if (statements->isEmpty() || statements->size() > batch::MaxStatements || encodeBatch(statements.value()) != bytes)
            std::abort();
    }
    if (const Result<BatchAnswer> answer = decodeBatchAnswer(bytes)) {
        // `committed` must be true exactly when `failed` is 0. Committed with failed 3 compares
        // true with true and aborts; not committed with failed 0 compares false with false and
        // aborts as well. batchAnswerSize() must foretell the encoded length to the byte.
        if (encodeBatchAnswer(answer.value()) != bytes || batchAnswerSize(answer->answers) != bytes.size()
            || answer->committed == (answer->failed != 0))
            std::abort();
        // An item's payload need not be a valid packet, so the result is dropped; decoding it just
        // has to return.
        for (const BatchItem &item : answer->answers)
            static_cast<void>(decodePacket(item.payload));
    }
}

// The same bytes as an error text with its place: what decodes encodes to the same bytes.
void fuzzPositionedText(QByteArrayView bytes)
{
    const std::optional<PositionedText> placed = decodePositionedText(bytes);
    if (!placed) {
        // Rejection is allowed only for input with no text after the position; anything longer
        // than PositionLength has to decode.
        if (bytes.size() > PositionLength)
            std::abort();
        return;
    }
    // Input above SharedSectionSize is exempt from the byte comparison, but its text must still
    // not be empty.
    if (placed->text.isEmpty() || (bytes.size() <= SharedSectionSize && encodePositionedText(placed->offset, placed->text) != bytes))
        std::abort();
}
} // namespace

int fuzzDataPacket(const uint8_t *data, size_t size)
{
    // These two come first because the return below, taken when the bytes are no packet, would
    // otherwise skip them.
    fuzzBatch(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
    fuzzPositionedText(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
    const Result<DataTable> table = decodePacket(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
    if (!table)
        return 0;
    for (const QVariantList &row : table->rows) {
        if (row.size() != table->columns.size())
            std::abort();
        for (qsizetype i = 0; i < row.size(); ++i) {
            if (!valueFits(row[i], table->columns[i].type))
                std::abort();
        }
    }
    // Compares the number of rows only, not bytes or values.
    const Result<DataTable> again = decodePacket(encodePacket(table.value()));
    if (!again || again->rows.size() != table->rows.size())
        std::abort();
    // Whatever a packet held, it travels in pages that each fit and hold its rows in order.
    const Result<QList<QByteArray>> pages = encodeInPages(table.value());
    // A table that decodes may still be refused by the paging, which is no failure here.
    if (!pages)
        return 0;
    qsizetype rows = 0;
    // Each page must decode by itself with the full column list. The row counts must add up: 10
    // rows may come as pages of 4, 4 and 2, but a lost or doubled row changes the sum.
    for (const QByteArray &page : pages.value()) {
        const Result<DataTable> part = decodePacket(page);
        if (!packetFits(page) || !part || part->columns != table->columns)
            std::abort();
        rows += part->rows.size();
    }
    if (rows != table->rows.size())
        std::abort();
    return 0;
}

int fuzzText(const uint8_t *data, size_t size)
{
    // fromUtf8() replaces invalid sequences, so any input gives a string; positions below count
    // its UTF-16 units, not input bytes.
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const Result<QList<IniSection>> ini = parseIni(text);
    if (ini) {
        for (const IniSection &section : ini.value()) {
            for (auto it = section.values.begin(); it != section.values.end(); ++it) {
                // A key holding '=' would mean the line was split after its first one: "a=b=c" may
                // not give the key "a=b".
                if (it.key().isEmpty() || it.key().contains(QLatin1Char('=')))
                    std::abort();
            }
        }
    }
    const PreparedSql marked = prepareSql(text, true);
    const PreparedSql raw = prepareSql(text, false);
    // With false the text must come back untouched and without parameters, yet the statement count
    // must match the one found with true.
    if (raw.text != text || !raw.parameters.isEmpty() || raw.statements != marked.statements)
        std::abort();
    // Two semicolons part at most three statements, as in "a;b;c". Semicolons that end nothing
    // only make the bound looser.
    if (marked.statements < 0 || marked.statements > text.count(QLatin1Char(';')) + 1)
        std::abort();
    // A script's statements, each sent on its own, are exactly the ones the far end counts,
    // in order of their lines.
    const QList<ScriptStatement> split = splitStatements(text);
    if (split.size() != raw.statements)
        std::abort();
    int line = 1;
    for (const ScriptStatement &s : split) {
        // Lines start at 1 and may repeat, since two statements can share a line, but may not go
        // back. A statement's text begins past blanks and control characters, and counts as
        // exactly one when prepared alone.
        if (s.line < line || s.text.isEmpty() || s.text.front().unicode() <= 32
            || prepareSql(s.text, false).statements != 1)
            std::abort();
        line = s.line;
    }
    // A table's name as typed after \d: one or two parts, none empty.
    if (const std::optional<QStringList> parts = splitQualifiedName(text)) {
        if (parts->isEmpty() || parts->size() > 2
            || std::any_of(parts->begin(), parts->end(), [](const QString &p) { return p.isEmpty(); }))
            std::abort();
    }
    // Completion of the text as typed so far: every candidate begins with the word, and the
    // common beginning with the word and lies within every candidate.
    const Completion completion = completeWord(text, {QStringLiteral("orders"), QStringLiteral("OrderNo")},
                                               {QStringLiteral("\\d"), QStringLiteral("\\dt")});
    // wordStart may equal the text's length, which makes the word empty.
    if (completion.wordStart < 0 || completion.wordStart > text.size())
        std::abort();
    const QString word = text.mid(completion.wordStart);
    // Case matters here but not for the candidates: the typed letters must be kept, so "or" stays
    // "or" even though "OrderNo" may be offered for it.
    if (!completion.common.startsWith(word))
        std::abort();
    for (const QString &candidate : completion.candidates) {
        if (!candidate.startsWith(word, Qt::CaseInsensitive)
            || !candidate.startsWith(completion.common, Qt::CaseInsensitive))
            std::abort();
    }
    return 0;
}

int fuzzWorkerFrames(const uint8_t *data, size_t size)
{
    QByteArrayView rest(reinterpret_cast<const char *>(data), qsizetype(size));
    while (rest.size() >= worker::FrameHeaderLength) {
        const std::optional<qsizetype> length = frameBodyLength(rest, worker::MaxAnswerBytes);
        // A bad length or a body cut short ends the run, since the start of the next frame is then
        // unknown.
        if (!length || rest.size() - worker::FrameHeaderLength < *length)
            break;
        const QByteArrayView body = rest.sliced(worker::FrameHeaderLength, *length);
        rest = rest.sliced(worker::FrameHeaderLength + *length);
        // The same body is tried as a statement and as an answer, whichever it was meant to be.
        // Fields are compared rather than bytes, so two encodings of one meaning would pass.
        if (const Result<WorkerStatement> statement = decodeWorkerStatement(body)) {
            const Result<WorkerStatement> back = decodeWorkerStatement(encodeWorkerStatement(statement.value()));
            if (!back || back->mayPage != statement->mayPage || back->batch != statement->batch
                || back->statement != statement->statement)
                std::abort();
        }
        const Result<WorkerAnswer> answer = decodeWorkerAnswer(body);
        if (!answer)
            continue;
        const Result<WorkerAnswer> again = decodeWorkerAnswer(encodeWorkerAnswer(answer.value()));
        // An error offset may accompany only a text result.
        if (!again || again->kind != answer->kind || again->payload != answer->payload
            || again->errorOffset != answer->errorOffset || (answer->errorOffset && answer->kind != rkTextResult))
            std::abort();
    }
    return 0;
}

int fuzzKeyed(const uint8_t *data, size_t size)
{
    static const std::vector<SecretKey> keys = [] {
        std::array<unsigned char, KeyLength> a, b;
        a.fill(0x11);
        b.fill(0x22);
        return std::vector<SecretKey>{SecretKey(a), SecretKey(b)};
    }();
    constexpr qint64 now = 1'760'000'000'000;
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    // The route follows the input, so every field of it is varied.
    const SealedRoute route{size >= 4 ? qFromBigEndian<quint32>(data) : 0x0A000002,
                            quint16(size >= 6 ? data[4] | data[5] << 8 : 2267),
                            size % 3 == 0 ? SealedWay::FromServingPort : SealedWay::ToServingPort};
    KeyRing ring(keys, 0x5eed);
    ReplayGuard guard;
    // Raw input must never open, since it was not sealed with these keys.
    const Opened forged = ring.open(bytes, route, guard, now);
    if (forged.verdict == OpenVerdict::Opened)
        std::abort();
    (void)parseKeyText(bytes);
    if (bytes.size() > LargestSealedInner)
        return 0;
    // The parity of the size picks the key, and the peer must report the same index when it opens
    // the datagram.
    const int slot = int(size % 2);
    QByteArray sealed = ring.seal(slot, route, bytes, now);
    // Byte 4 must not be a known kind, so that a sealed datagram cannot be taken for a plain one.
    if (!isSealed(sealed) || sealed.size() > BufferSize || isKnownKind(quint8(sealed[4])))
        std::abort();
    // Never opened by the process that sealed it; by another, at its route alone, once.
    if (ring.open(sealed, route, guard, now).verdict != OpenVerdict::OwnInstance)
        std::abort();
    // Same keys but another instance number, which is what lets this ring open what the first one
    // sealed.
    KeyRing peer(keys, 0x9ee5);
    SealedRoute elsewhere = route;
    // Flipping a single bit guarantees a different address; the remainder keeps the shift within
    // the 32 bits, as the one below does for the port's 16.
    elsewhere.address ^= 1u << (size % 32);
    SealedRoute otherPort = route;
    otherPort.port ^= quint16(1u << (size % 16));
    SealedRoute flipped = route;
    flipped.way = route.way == SealedWay::ToServingPort ? SealedWay::FromServingPort : SealedWay::ToServingPort;
    // These attempts share the guard with the proper opening after them, so a failed tag must
    // leave no trace in it; otherwise that opening would report a replay.
    for (const SealedRoute &wrong : {elsewhere, otherPort, flipped}) {
        if (peer.open(sealed, wrong, guard, now).verdict != OpenVerdict::BadTag)
            std::abort();
    }
    const Opened back = peer.open(sealed, route, guard, now);
    if (back.verdict != OpenVerdict::Opened || back.inner != bytes || back.keyIndex != slot)
        std::abort();
    if (peer.open(sealed, route, guard, now).verdict != OpenVerdict::Replayed)
        std::abort();
    // A guard that has seen nothing cannot know the replay, so the floor has to refuse it. Sealing
    // time and floor are both `now`: a datagram exactly at the floor is refused too.
    ReplayGuard restarted;
    restarted.setFloor(now);
    if (peer.open(sealed, route, restarted, now).verdict != OpenVerdict::BeforeFloor)
        std::abort();
    // Flips one bit at a place the input chooses. This comes last because it spoils `sealed`. The
    // new guard and the new instance number rule out a refusal as a replay or as the ring's own
    // datagram, leaving the changed bit as the cause.
    const size_t at = size == 0 ? 0 : size_t(data[0]) * 31 % size_t(sealed.size());
    sealed[qsizetype(at)] = char(sealed[qsizetype(at)] ^ (1 << (size % 8)));
    ReplayGuard fresh;
    if (KeyRing(keys, 7).open(sealed, route, fresh, now).verdict == OpenVerdict::Opened)
        std::abort();
    return 0;
}
