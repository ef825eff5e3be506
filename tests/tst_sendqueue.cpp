// The sender's policy from memory: what it sends, what it takes for an answer and for which
// transfer, and how each transfer ends, with no socket and time passed in.
#include "SendQueue.h"

#include <QTest>

using namespace remotesql;

namespace {
const QHostAddress D1(QStringLiteral("127.1.1.1"));
const QHostAddress D2(QStringLiteral("127.2.2.2"));
constexpr quint16 Port = 2267;
constexpr qint64 TimeoutMs = 1000;

TRemoteSQLHeader plain(quint32 size) { return {7, rkSQLRequest, size, 0, 0}; }
TRemoteSQLHeader numbered(quint32 size, quint16 request) { return {7, rkSQLRequest, size, request, 0}; }

QByteArray ackOf(const QByteArray &datagram, AckStatus status = AckAccepted)
{
    return encodeAck(*decodeHeader(datagram), status);
}

TRemoteSQLHeader answer(quint32 handle, quint16 request, quint32 size) { return {handle, rkDataResult, size, request, 0}; }

// A destination that answered a numbered transfer with an extended acknowledgement: it numbers.
void makeNumbering(SendQueue &q, const QHostAddress &d, qint64 nowUs)
{
    q.enqueue(d, Port, numbered(1, 999), "n", {}, nowUs);
    const auto out = q.takeOutgoing();
    q.onDatagram(d, Port, ackOf(out.back().bytes), nowUs);
    q.takeCompletions();
}
} // namespace

class tst_SendQueue : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void icmpFailsOnlyItsDestinationAtOnce();
    void latePlainAcknowledgementIsNotTakenForTheSuccessor();
    void extendedAcknowledgementCountsOnlyForItsDatagram_data();
    void extendedAcknowledgementCountsOnlyForItsDatagram();
    void cancelStartsTheSuccessor();
    void refusingAcknowledgementEndsTheTransferAtOnce();
    void queuePerDestinationIsBounded();
    void fullSocketBufferIsALossForNumberedOnly();
    void learnsWhatADestinationTakes_data();
    void learnsWhatADestinationTakes();
    void pageDatagramsCarryThePageHeader();
    void lanesDoNotWaitForEachOther();
    void oneAtATimeUntilTheDestinationNumbers();
    void plainAcknowledgementAnswersOnlyThePlainLane();
    void learntVersionIsReported_data();
    void learntVersionIsReported();
    void probeNoncesComeFromTheRandomSource();
    void completionCarriesTheCancelToken();
    void answerToAnUnprovenAddressSpendsItsBudget_data();
    void answerToAnUnprovenAddressSpendsItsBudget();
    void proofsLastAWhile();
    void probesPerMinuteAreBounded();
};

void tst_SendQueue::icmpFailsOnlyItsDestinationAtOnce()
{
    SendQueue q(TimeoutMs);
    const quint64 a = q.enqueue(D1, Port, plain(3), "abc", {}, 0);
    const quint64 b = q.enqueue(D2, Port, plain(3), "def", {}, 0);
    QCOMPARE(q.takeOutgoing().size(), size_t(2));
    q.onUnreachable(D1, Port, QStringLiteral("refused"), 10);
    const auto ended = q.takeCompletions();
    QCOMPARE(ended.size(), size_t(1));
    QCOMPARE(ended[0].id, a);
    QCOMPARE(ended[0].failure, QStringLiteral("refused"));
    q.onDatagram(D2, Port, AckText, 20);
    const auto second = q.takeCompletions();
    QCOMPARE(second.size(), size_t(1));
    QCOMPARE(second[0].id, b);
    QVERIFY(second[0].failure.isEmpty());
    QVERIFY(q.empty());
}

void tst_SendQueue::latePlainAcknowledgementIsNotTakenForTheSuccessor()
{
    SendQueue q(TimeoutMs);
    const quint64 first = q.enqueue(D1, Port, plain(1), "a", {}, 0);
    const quint64 second = q.enqueue(D1, Port, plain(1), "b", {}, 0);
    QCOMPARE(q.takeOutgoing().size(), size_t(1)); // one at a time
    q.onTimer(TimeoutMs * 1000);
    // The destination never answered: the one behind cannot tell a late answer from its own.
    const auto ended = q.takeCompletions();
    QCOMPARE(ended.size(), size_t(2));
    QCOMPARE(ended[0].id, first);
    QCOMPARE(ended[1].id, second);
    QCOMPARE(ended[1].failure, noAnswerText(TimeoutMs));
    QVERIFY(q.takeOutgoing().empty());
    q.onDatagram(D1, Port, AckText, TimeoutMs * 1000 + 5);
    QVERIFY(q.takeCompletions().empty());
}

void tst_SendQueue::extendedAcknowledgementCountsOnlyForItsDatagram_data()
{
    QTest::addColumn<int>("field"); // 0 request, 1 chunk, 2 handle
    QTest::newRow("another request") << 0;
    QTest::newRow("another chunk") << 1;
    QTest::newRow("another handle") << 2;
}

void tst_SendQueue::extendedAcknowledgementCountsOnlyForItsDatagram()
{
    QFETCH(int, field);
    SendQueue q(TimeoutMs);
    const QByteArray payload(LargestChunk + 10, 'x');
    const quint64 id = q.enqueue(D1, Port, numbered(quint32(payload.size()), 40), payload, {}, 0);
    const auto out = q.takeOutgoing();
    QCOMPARE(out.size(), size_t(1));
    TRemoteSQLHeader other = *decodeHeader(out[0].bytes);
    if (field == 0)
        other.Request += 1;
    else if (field == 1)
        other.Chunk = 2;
    else
        other.Handle += 1;
    q.onDatagram(D1, Port, encodeAck(other), 100);
    QVERIFY(q.takeOutgoing().empty()); // chunk 2 not sent: chunk 1 is not acknowledged
    QVERIFY(q.takeCompletions().empty());
    q.onDatagram(D1, Port, ackOf(out[0].bytes), 200);
    const auto next = q.takeOutgoing();
    QCOMPARE(next.size(), size_t(1));
    QCOMPARE(decodeHeader(next[0].bytes)->Chunk, quint8(2));
    q.onDatagram(D1, Port, ackOf(next[0].bytes), 300);
    const auto ended = q.takeCompletions();
    QCOMPARE(ended.size(), size_t(1));
    QCOMPARE(ended[0].id, id);
    QVERIFY(ended[0].failure.isEmpty());
}

void tst_SendQueue::cancelStartsTheSuccessor()
{
    SendQueue q(TimeoutMs);
    const quint64 first = q.enqueue(D1, Port, numbered(1, 1), "a", {}, 0);
    const quint64 second = q.enqueue(D1, Port, numbered(1, 2), "b", {}, 0);
    QCOMPARE(q.takeOutgoing().size(), size_t(1));
    q.cancel(first, 10);
    const auto out = q.takeOutgoing();
    QCOMPARE(out.size(), size_t(1));
    QCOMPARE(out[0].id, second);
    QCOMPARE(decodeHeader(out[0].bytes)->Request, quint16(2));
    q.onDatagram(D1, Port, ackOf(out[0].bytes), 20);
    const auto ended = q.takeCompletions();
    QCOMPARE(ended.size(), size_t(1)); // the cancelled one never completes
    QCOMPARE(ended[0].id, second);
}

void tst_SendQueue::refusingAcknowledgementEndsTheTransferAtOnce()
{
    SendQueue q(TimeoutMs);
    q.prove(D1, Port, 0); // (an answer to an address that proved nothing is held to a budget)
    const QByteArray payload(3 * LargestChunk, 'r');
    const quint64 id = q.enqueue(D1, Port, {9, rkDataResult, quint32(payload.size()), 5, 0}, payload, {}, 0);
    const auto out = q.takeOutgoing();
    QCOMPARE(out.size(), size_t(1));
    q.onDatagram(D1, Port, ackOf(out[0].bytes, AckRefused), 50);
    QVERIFY(q.takeOutgoing().empty()); // nothing more goes to it
    const auto ended = q.takeCompletions();
    QCOMPARE(ended.size(), size_t(1));
    QCOMPARE(ended[0].id, id);
    QCOMPARE(ended[0].failure, refusedText());
    QCOMPARE(q.nextDeadlineUs(), qint64(-1));
}

void tst_SendQueue::queuePerDestinationIsBounded()
{
    SendQueue q(TimeoutMs);
    for (size_t i = 0; i < SendQueue::MaxQueuedPerDestination; ++i)
        q.enqueue(D1, Port, numbered(1, quint16(i + 1)), "q", {}, 0);
    QVERIFY(q.takeCompletions().empty());
    const quint64 over = q.enqueue(D1, Port, numbered(1, 999), "q", {}, 0);
    const auto ended = q.takeCompletions();
    QCOMPARE(ended.size(), size_t(1));
    QCOMPARE(ended[0].id, over);
    QVERIFY(!ended[0].failure.isEmpty());
    QCOMPARE(q.queued(D1, Port), SendQueue::MaxQueuedPerDestination);
    // Other destinations are not held up by it.
    q.enqueue(D2, Port, numbered(1, 1), "q", {}, 0);
    QVERIFY(q.takeCompletions().empty());
}

void tst_SendQueue::fullSocketBufferIsALossForNumberedOnly()
{
    SendQueue q(TimeoutMs);
    const quint64 n = q.enqueue(D1, Port, numbered(1, 3), "n", {}, 0);
    const quint64 p = q.enqueue(D2, Port, plain(1), "p", {}, 0);
    q.takeOutgoing();
    q.onSendFailed(n, QStringLiteral("full"), true, 1);
    q.onSendFailed(p, QStringLiteral("full"), true, 1);
    const auto ended = q.takeCompletions();
    QCOMPARE(ended.size(), size_t(1)); // the plain one cannot be repeated
    QCOMPARE(ended[0].id, p);
    // The numbered one goes out again once its retransmission time comes (a probe first, as
    // the destination is not known to understand numbers yet).
    q.onTimer(q.nextDeadlineUs());
    QCOMPARE(q.takeOutgoing().size(), size_t(1));
    QVERIFY(q.takeCompletions().empty());
}

void tst_SendQueue::learnsWhatADestinationTakes_data()
{
    QTest::addColumn<int>("answerVersion"); // 0: never answers
    QTest::newRow("takes pages") << 2;
    QTest::newRow("numbers only") << 1;
    QTest::newRow("base protocol") << 0;
}

void tst_SendQueue::learnsWhatADestinationTakes()
{
    QFETCH(int, answerVersion);
    SendQueue q(TimeoutMs);
    q.allow(D1, Port, 1000); // what its probes may weigh while it proved nothing
    q.learn(D1, Port, 0);
    auto out = q.takeOutgoing();
    QCOMPARE(out.size(), size_t(1));
    const std::optional<quint32> nonce = decodeProbe(out[0].bytes);
    QVERIFY(nonce);
    q.learn(D1, Port, 10); // one probe out at a time
    QVERIFY(q.takeOutgoing().empty());
    QCOMPARE(q.versionOf(D1, Port, 10), quint8(0));
    // Lost: asked again at the retransmission time-out, then ever more slowly.
    QVERIFY(q.nextDeadlineUs() > 0);
    q.onTimer(q.nextDeadlineUs());
    QCOMPARE(q.takeOutgoing().size(), size_t(1));
    if (answerVersion == 0) {
        // Nobody answers: given up at the time-out, and the queue stops asking.
        int probes = 0;
        while (q.nextDeadlineUs() > 0 && probes < 100) {
            q.onTimer(q.nextDeadlineUs());
            probes += int(q.takeOutgoing().size());
        }
        QVERIFY(probes < 100);
        QCOMPARE(q.nextDeadlineUs(), qint64(-1));
        QCOMPARE(q.versionOf(D1, Port, TimeoutMs * 1000 * 2), quint8(0));
        return;
    }
    // An answer with another nonce is not this one's.
    q.onDatagram(D1, Port, encodeProbeAnswer(*nonce + 1, quint8(answerVersion)), 100'000);
    QCOMPARE(q.versionOf(D1, Port, 100'000), quint8(0));
    q.onDatagram(D1, Port, encodeProbeAnswer(*nonce, quint8(answerVersion)), 100'000);
    QCOMPARE(q.versionOf(D1, Port, 100'000), quint8(answerVersion));
    QCOMPARE(q.peerOf(D1, Port, 100'000), SendWindow::Peer::Extended);
    QCOMPARE(q.nextDeadlineUs(), qint64(-1));
    q.learn(D1, Port, 200'000); // known: nothing is sent
    QVERIFY(q.takeOutgoing().empty());
    // Forgotten after a while: the serving process there may have been replaced.
    QCOMPARE(q.versionOf(D1, Port, 100'000 + SendQueue::PeerMemoryUs + 1), quint8(0));
}

void tst_SendQueue::pageDatagramsCarryThePageHeader()
{
    for (const qsizetype chunk : {LargestChunk, qsizetype(8128)}) {
        SendQueue q(TimeoutMs);
        q.prove(D1, Port, 0); // (an answer to an address that proved nothing is held to a budget)
        TRemoteSQLHeader header{7, rkPage, 20000, 9, 0};
        header.Page = 4;
        header.LastPage = true;
        const QByteArray payload(20000, 'p');
        q.enqueue(D1, Port, header, payload, {}, 0, chunk);
        QByteArray joined;
        for (int i = 0; i < 10 && !q.empty(); ++i) {
            const auto out = q.takeOutgoing();
            QCOMPARE(out.size(), size_t(1));
            QVERIFY(out[0].bytes.size() <= chunk + HeaderLength);
            const std::optional<TRemoteSQLHeader> h = decodeHeader(out[0].bytes);
            QVERIFY(h);
            QCOMPARE(h->Page, quint32(4));
            QVERIFY(h->LastPage);
            QCOMPARE(h->Chunk, quint8(i + 1));
            joined += out[0].bytes.mid(PageHeaderLength);
            q.onDatagram(D1, Port, ackOf(out[0].bytes), 10 * (i + 1));
        }
        QCOMPARE(joined, payload);
        QVERIFY(q.takeCompletions().at(0).failure.isEmpty());
    }
}

// A slow reader of one result (its page never acknowledged) holds up its own lane only: another
// call's answer to the same machine goes at once and completes, and only the unanswered datagram
// is repeated.
void tst_SendQueue::lanesDoNotWaitForEachOther()
{
    SendQueue q(TimeoutMs);
    makeNumbering(q, D1, 0);
    const QByteArray big(2 * LargestChunk, 'b');
    const quint64 slow = q.enqueue(D1, Port, answer(7, 1, quint32(big.size())), big, {}, 10);
    const quint64 second = q.enqueue(D1, Port, answer(7, 2, 3), "abc", {}, 10);
    const quint64 third = q.enqueue(D1, Port, answer(8, 1, 3), "def", {}, 10);
    auto out = q.takeOutgoing();
    QCOMPARE(out.size(), size_t(3)); // one datagram of each, at once
    q.onDatagram(D1, Port, ackOf(out[1].bytes), 20);
    q.onDatagram(D1, Port, ackOf(out[2].bytes), 20);
    auto ended = q.takeCompletions();
    QCOMPARE(ended.size(), size_t(2));
    QCOMPARE(ended[0].id, second);
    QCOMPARE(ended[1].id, third);
    // The slow one repeats its own datagram, nothing else.
    q.onTimer(q.nextDeadlineUs());
    out = q.takeOutgoing();
    QCOMPARE(out.size(), size_t(1));
    QCOMPARE(out[0].id, slow);
    QCOMPARE(decodeHeader(out[0].bytes)->Chunk, quint8(1));
    // A transfer behind it in its own lane waits for it.
    const quint64 behind = q.enqueue(D1, Port, answer(7, 1, 3), "ghi", {}, 30);
    QVERIFY(q.takeOutgoing().empty());
    q.onDatagram(D1, Port, ackOf(out[0].bytes), 40);
    out = q.takeOutgoing();
    QCOMPARE(out.size(), size_t(1));
    QCOMPARE(decodeHeader(out[0].bytes)->Chunk, quint8(2));
    q.onDatagram(D1, Port, ackOf(out[0].bytes), 50);
    QCOMPARE(q.takeCompletions().at(0).id, slow);
    out = q.takeOutgoing();
    QCOMPARE(out.size(), size_t(1));
    QCOMPARE(out[0].id, behind);
}

// To a destination not known to number, a plain "Received." names nothing: one transfer at a
// time, in the order queued, until an extended acknowledgement says it numbers; then the others
// start at once.
void tst_SendQueue::oneAtATimeUntilTheDestinationNumbers()
{
    SendQueue q(TimeoutMs);
    q.prove(D1, Port, 0); // (an answer to an address that proved nothing is held to a budget)
    const QByteArray big(LargestChunk + 5, 'x');
    const quint64 first = q.enqueue(D1, Port, answer(7, 1, quint32(big.size())), big, {}, 0);
    const quint64 second = q.enqueue(D1, Port, answer(7, 2, 3), "abc", {}, 0);
    const quint64 third = q.enqueue(D1, Port, answer(9, 5, 3), "def", {}, 0);
    auto out = q.takeOutgoing();
    QCOMPARE(out.size(), size_t(1));
    QCOMPARE(out[0].id, first);
    q.onDatagram(D1, Port, ackOf(out[0].bytes), 10); // extended: it numbers
    out = q.takeOutgoing();
    QCOMPARE(out.size(), size_t(3));
    QCOMPARE(out[0].id, first);
    QCOMPARE(decodeHeader(out[0].bytes)->Chunk, quint8(2));
    QVERIFY(std::any_of(out.begin(), out.end(), [&](const auto &d) { return d.id == second; }));
    QVERIFY(std::any_of(out.begin(), out.end(), [&](const auto &d) { return d.id == third; }));
}

// Beside numbered transfers in flight, a plain transfer's "Received." completes the plain one and
// nothing else; an empty datagram fails the plain one (the base protocol) and nothing else.
void tst_SendQueue::plainAcknowledgementAnswersOnlyThePlainLane()
{
    SendQueue q(TimeoutMs);
    makeNumbering(q, D1, 0);
    const quint64 numberedOne = q.enqueue(D1, Port, answer(7, 1, 3), "abc", {}, 10);
    const quint64 plainOne = q.enqueue(D1, Port, answer(7, 0, 3), "def", {}, 10);
    QCOMPARE(q.takeOutgoing().size(), size_t(2));
    q.onDatagram(D1, Port, AckText, 20);
    auto ended = q.takeCompletions();
    QCOMPARE(ended.size(), size_t(1));
    QCOMPARE(ended[0].id, plainOne);
    QVERIFY(ended[0].failure.isEmpty());
    const quint64 plainTwo = q.enqueue(D1, Port, answer(7, 0, 3), "ghi", {}, 30);
    QCOMPARE(q.takeOutgoing().size(), size_t(1));
    q.onDatagram(D1, Port, QByteArray(), 40);
    ended = q.takeCompletions();
    QCOMPARE(ended.size(), size_t(1));
    QCOMPARE(ended[0].id, plainTwo);
    QVERIFY(!ended[0].failure.isEmpty());
    QCOMPARE(q.queued(D1, Port), size_t(1));
    Q_UNUSED(numberedOne);
}

void tst_SendQueue::learntVersionIsReported_data()
{
    QTest::addColumn<int>("answerVersion"); // 0: never answers
    QTest::newRow("takes pages") << 2;
    QTest::newRow("numbers only") << 1;
    QTest::newRow("never answers") << 0;
}

// Whoever waits for what a destination takes is told once it is known, or once it is clear that
// no answer comes: no polling.
void tst_SendQueue::learntVersionIsReported()
{
    QFETCH(int, answerVersion);
    SendQueue q(TimeoutMs);
    q.allow(D1, Port, 1000); // what its probes may weigh while it proved nothing
    q.learn(D1, Port, 0);
    const std::optional<quint32> nonce = decodeProbe(q.takeOutgoing().at(0).bytes);
    QVERIFY(nonce);
    QVERIFY(q.takeLearnt().empty());
    qint64 now = 0;
    if (answerVersion == 0) {
        while (q.nextDeadlineUs() > 0) {
            now = q.nextDeadlineUs();
            q.onTimer(now);
            q.takeOutgoing();
        }
    } else {
        now = 1000;
        q.onDatagram(D1, Port, encodeProbeAnswer(*nonce, quint8(answerVersion)), now);
    }
    const auto learnt = q.takeLearnt();
    QCOMPARE(learnt.size(), size_t(1));
    QCOMPARE(learnt[0].to, D1);
    QCOMPARE(learnt[0].port, Port);
    QCOMPARE(int(learnt[0].version), answerVersion);
    // Asked again while it is known: told at once.
    q.learn(D1, Port, now + 1);
    if (answerVersion != 0) {
        QVERIFY(q.takeOutgoing().empty());
        QCOMPARE(int(q.takeLearnt().at(0).version), answerVersion);
    }
}

// Probe nonces are drawn, not counted: an answer forged for a guessed nonce does not count.
void tst_SendQueue::probeNoncesComeFromTheRandomSource()
{
    quint32 next = 0x5EED0000;
    SendQueue q(TimeoutMs, {}, [&next] { return next += 0x1111; });
    q.allow(D1, Port, 1000); // what its probes may weigh while it proved nothing
    q.learn(D1, Port, 0);
    const std::optional<quint32> nonce = decodeProbe(q.takeOutgoing().at(0).bytes);
    QCOMPARE(nonce, std::optional<quint32>(0x5EED1111));
    for (quint32 guess = 0; guess < 64; ++guess)
        q.onDatagram(D1, Port, encodeProbeAnswer(guess, 2), 10);
    QCOMPARE(q.versionOf(D1, Port, 10), quint8(0));
    QVERIFY(q.takeLearnt().empty());
    q.onDatagram(D1, Port, encodeProbeAnswer(*nonce, 2), 20);
    QCOMPARE(q.versionOf(D1, Port, 20), quint8(2));
}

// The acknowledgement that completes a statement carries its cancel token to the completion.
void tst_SendQueue::completionCarriesTheCancelToken()
{
    SendQueue q(TimeoutMs);
    const QByteArray payload(LargestChunk + 1, 's');
    const quint64 id = q.enqueue(D1, Port, numbered(quint32(payload.size()), 12), payload, {}, 0);
    auto out = q.takeOutgoing();
    q.onDatagram(D1, Port, encodeAck(*decodeHeader(out[0].bytes), AckAccepted, 0xAABB), 10);
    out = q.takeOutgoing();
    q.onDatagram(D1, Port, encodeAck(*decodeHeader(out[0].bytes), AckAccepted, 0x1234567890ABCDEFull), 20);
    const auto ended = q.takeCompletions();
    QCOMPARE(ended.size(), size_t(1));
    QCOMPARE(ended[0].id, id);
    QCOMPARE(ended[0].cancelToken, 0x1234567890ABCDEFull);
}

// An answer to an address that proved nothing (a statement forged with another machine's address
// asked for it) weighs no more than its budget until the address acknowledges what it got: the
// first datagram is cut to the budget, repeats and probes are paid from it too, and once the
// address acknowledges by name the rest goes at full size.
void tst_SendQueue::answerToAnUnprovenAddressSpendsItsBudget_data()
{
    QTest::addColumn<bool>("acknowledged"); // whether the address answers at all
    QTest::addColumn<bool>("numbered");
    QTest::newRow("a numbering requester acknowledges") << true << true;
    QTest::newRow("a base-protocol requester acknowledges") << true << false;
    QTest::newRow("nobody there, numbered") << false << true;
    QTest::newRow("nobody there, plain") << false << false;
}

void tst_SendQueue::answerToAnUnprovenAddressSpendsItsBudget()
{
    QFETCH(bool, acknowledged);
    QFETCH(bool, numbered);
    SendQueue q(TimeoutMs);
    const qsizetype budget = 3 * 82; // three times a statement of 70 bytes
    q.allow(D1, Port, budget);
    const QByteArray payload(3 * LargestChunk, 'r');
    q.enqueue(D1, Port, answer(7, numbered ? 4 : 0, quint32(payload.size())), payload, {}, 0, LargestChunk, true);
    qsizetype sent = 0;
    QByteArray joined;
    auto out = q.takeOutgoing();
    QCOMPARE(out.size(), size_t(1));
    QVERIFY(out[0].bytes.size() <= budget);
    sent += out[0].bytes.size();
    if (!acknowledged) {
        // Repeats and probes until the time-out: never past the budget.
        qint64 now = 0;
        while (q.nextDeadlineUs() > 0) {
            now = q.nextDeadlineUs();
            q.onTimer(now);
            for (const auto &d : q.takeOutgoing())
                sent += d.bytes.size();
        }
        QVERIFY2(sent <= budget, qPrintable(QStringLiteral("%1 bytes").arg(sent)));
        QVERIFY(!q.takeCompletions().at(0).failure.isEmpty());
        return;
    }
    joined += out[0].bytes.mid(HeaderLength);
    q.onDatagram(D1, Port, numbered ? ackOf(out[0].bytes) : AckText.toByteArray(), 100);
    QVERIFY(q.proven(D1, Port, 100));
    for (int i = 0; i < 10 && q.takeCompletions().empty(); ++i) {
        out = q.takeOutgoing();
        QCOMPARE(out.size(), size_t(1));
        QCOMPARE(out[0].bytes.size(), qsizetype(std::min(BufferSize, HeaderLength + payload.size() - joined.size())));
        joined += out[0].bytes.mid(HeaderLength);
        q.onDatagram(D1, Port, numbered ? ackOf(out[0].bytes) : AckText.toByteArray(), 200 + i);
    }
    QCOMPARE(joined, payload);
}

// A probe answered with its nonce, or the caller's word (a sealed datagram), proves an address
// for a while; then it must prove itself again. A statement's own transfer (no answer) is never
// held to a budget.
void tst_SendQueue::proofsLastAWhile()
{
    SendQueue q(TimeoutMs);
    QVERIFY(!q.proven(D1, Port, 0));
    q.prove(D1, Port, 0);
    QVERIFY(q.proven(D1, Port, SendQueue::ProofMemoryUs));
    QVERIFY(!q.proven(D1, Port, SendQueue::ProofMemoryUs + 1));
    q.learn(D2, Port, 0);
    QVERIFY(q.takeOutgoing().empty()); // nothing to pay a probe with
    q.allow(D2, Port, 100);
    q.onTimer(q.nextDeadlineUs());
    const auto probe = q.takeOutgoing();
    QCOMPARE(probe.size(), size_t(1));
    q.onDatagram(D2, Port, encodeProbeAnswer(*decodeProbe(probe[0].bytes), 2), 10);
    QVERIFY(q.proven(D2, Port, 10));
    const QByteArray statement(2 * LargestChunk, 's');
    q.enqueue(QHostAddress(QStringLiteral("127.3.3.3")), Port, numbered(quint32(statement.size()), 5), statement, {}, 20);
    QCOMPARE(q.takeOutgoing().at(0).bytes.size(), BufferSize);
}

void tst_SendQueue::probesPerMinuteAreBounded()
{
    SendQueue q(600'000); // a long time-out: its probes would go on and on
    q.allow(D1, Port, SendQueue::MaxBudget);
    int probes = 0;
    qint64 now = 0;
    for (quint16 r = 1; r <= 20; ++r)
        q.enqueue(D1, Port, answer(7, r, 3), "abc", {}, now, LargestChunk, true);
    while (now < 60'000'000 && q.nextDeadlineUs() > 0) {
        for (const auto &d : q.takeOutgoing())
            probes += decodeProbe(d.bytes) ? 1 : 0;
        now = q.nextDeadlineUs();
        q.onTimer(now);
    }
    QVERIFY2(probes <= SendQueue::MaxProbesPerMinute, qPrintable(QStringLiteral("%1 probes").arg(probes)));
    QVERIFY(probes > 0);
}

QTEST_GUILESS_MAIN(tst_SendQueue)
#include "tst_sendqueue.moc"
