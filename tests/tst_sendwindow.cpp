// The sending state machine against the receiving one, from memory: a scripted link between
// them loses, repeats and delays datagrams in either direction, and the transfer must arrive
// whole and exactly once, or fail with the time-out text; never arrive wrong.
#include "SendWindow.h"
#include "TransferTable.h"

#include <QTest>

#include <deque>
#include <set>

using namespace remotesql;
using Peer = SendWindow::Peer;

// Makes Peer storable in a QVariant, which is how addColumn<Peer> and QFETCH(Peer, ...) pass it
// around. The macro has to stand outside any namespace, hence its place before the anonymous one.
Q_DECLARE_METATYPE(SendWindow::Peer)

namespace {
// The sender's address as the table is told it; nothing is sent over a network here.
const QString Source = QStringLiteral("127.9.9.9");

// Which of two receivers simulate() plays. Both are backed by the same TransferTable; they differ
// in whether a probe is answered and whether the table gets to see the numbering.
enum class Receiver {
    Ours,  // understands numbering and answers probes
    Basic, // the base protocol: ignores numbering, plain acknowledgements, drops probes
};

// The script for one run. Numbers count what actually leaves, so probes and repeats use up numbers
// in dropData, and answers to probes use them up in dropAck. A set entry beyond the last datagram
// sent has no effect.
struct Link {
    // Datagrams (counted from 0 in sending order) that are lost, or delivered twice.
    std::set<int> dropData, dropAck, duplicateData;
    qint64 delayUs = 200; // one way
};

// What simulate() saw by the time the window left Sending or the step limit was reached. endUs is
// simulated time, not time spent running.
struct Run {
    QList<QByteArray> completed; // payloads handed on by the receiver
    SendWindow::State state = SendWindow::State::Sending;
    QString failure;
    int retransmissions = 0;
    qint64 endUs = 0;
};

// Plays a whole transfer on a simulated clock: takes the earliest event, moves now to it, lets the
// window or the receiver react, then puts whatever the window wants sent on the wire. Nothing
// sleeps, so a time-out of 1000 ms costs no real waiting and a given script plays out the same way
// again.
Run simulate(const QByteArray &payload, quint16 request, Receiver receiver, Peer known,
             const Link &link, qint64 timeoutMs)
{
    // Declared ahead of the window, which is given its address, so that it is destroyed after it.
    RttEstimator rtt;
    TransferTable table({SharedSectionSize, 64, timeoutMs});
    // Chunk is left at 0 here; the window fills it in for the datagrams it sends. A request of 0
    // makes the transfer unnumbered.
    const TRemoteSQLHeader header{42, rkSQLRequest, quint32(payload.size()), request, 0};
    SendWindow window(header, payload, timeoutMs, known, &rtt, 77);
    struct InFlight {
        qint64 atUs;
        QByteArray bytes;
        bool toReceiver;
    };
    // Datagrams under way in both directions, in the order they were put there, not in order of
    // arrival; the loop looks for the earliest itself.
    std::deque<InFlight> wire;
    int dataSent = 0, acksSent = 0;
    qint64 now = 0;
    Run run;

    // Empties the window's outgoing queue onto the wire. The number is taken before the loss is
    // decided, so a lost datagram counts too. A duplicate arrives at three times the delay: with
    // 200 us, the first copy comes at 200 and the second at 600, after the first one's
    // acknowledgement is back at 400.
    const auto flush = [&] {
        for (QByteArray &d : window.takeOutgoing()) {
            const int n = dataSent++;
            if (link.dropData.count(n))
                continue;
            wire.push_back({now + link.delayUs, d, true});
            if (link.duplicateData.count(n))
                wire.push_back({now + 3 * link.delayUs, d, true});
        }
    };
    // The way back, with its own count, shared by acknowledgements and answers to probes. Answers
    // can be lost but are not duplicated.
    const auto answer = [&](const QByteArray &bytes) {
        const int n = acksSent++;
        if (!link.dropAck.count(n))
            wire.push_back({now + link.delayUs, bytes, false});
    };

    window.start(now);
    flush();
    // The step limit ends the run if the window stays in Sending; link() then fails on the state
    // instead of hanging.
    for (int steps = 0; window.state() == SendWindow::State::Sending && steps < 100000; ++steps) {
        // The next event: a datagram arriving, or the window's timer.
        auto next = std::min_element(wire.begin(), wire.end(),
                                     [](const InFlight &a, const InFlight &b) { return a.atUs < b.atUs; });
        // A deadline of 0 means that no timer is set. When a datagram and the timer fall on the
        // same microsecond, the datagram goes first, so an acknowledgement arriving just in time
        // still counts.
        const qint64 deadline = window.deadlineUs();
        if (next != wire.end() && (deadline == 0 || next->atUs <= deadline)) {
            // The clock may stand still but must not run backwards, even if an event's time has
            // already passed.
            now = std::max(now, next->atUs);
            // Copied before the erase, which invalidates the iterator; answer() also adds to the
            // same deque further down.
            const InFlight d = *next;
            wire.erase(next);
            if (!d.toReceiver) {
                window.onAnswer(d.bytes, now);
            } else if (const auto nonce = decodeProbe(d.bytes)) {
                if (receiver == Receiver::Ours)
                    answer(encodeProbeAnswer(*nonce));
            } else {
                // A copy, since d is const. With the three numbering bytes cleared, the table
                // handles the datagram as an unnumbered one, and the acknowledgement built from
                // out.header carries no numbering either.
                QByteArray bytes = d.bytes;
                if (receiver == Receiver::Basic)
                    bytes[5] = bytes[6] = bytes[7] = 0; // it never looks at these
                // The table's clock runs in milliseconds, the simulation's in microseconds.
                const auto out = table.feed(Source, bytes, now / 1000);
                // A refused or ignored datagram gets no answer. The continue also skips flush(),
                // which loses nothing: the window was not called in this step and its queue was
                // emptied in the one before.
                if (out.verdict == TransferTable::Verdict::Refused
                    || out.verdict == TransferTable::Verdict::Ignored)
                    continue;
                // Acknowledged whether or not the transfer is complete. A repeat of a finished
                // transfer is thus answered again, while its payload is added to completed on the
                // Complete verdict alone.
                answer(encodeAck(out.header));
                if (out.verdict == TransferTable::Verdict::Complete)
                    run.completed << out.payload;
            }
        } else {
            // No datagram is due before the deadline, so the clock jumps straight to it and the
            // window decides whether to repeat, probe or give up.
            now = std::max(now, deadline);
            window.onTimer(now);
        }
        flush();
    }
    run.state = window.state();
    run.failure = window.failure();
    run.retransmissions = window.retransmissions();
    run.endUs = now;
    return run;
}

// A pattern with a period of 23: index 22 gives 'w' and index 23 gives 'a' again. A piece put at
// the wrong offset shows up in the comparison unless the shift is a multiple of 23.
QByteArray payloadOf(int length)
{
    QByteArray p(length, Qt::Uninitialized);
    for (int i = 0; i < length; ++i)
        p[i] = char('a' + i % 23);
    return p;
}
} // namespace

class tst_SendWindow : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void link_data();
    void link();
    void rttEstimate();
    void emptyAnswerFailsAtOnce();
    void lateAcknowledgementOfAnotherChunkIsIgnored();
    void onlyItsOwnAcknowledgement_data();
    void onlyItsOwnAcknowledgement();
    void restartNoticeSendsTheTransferAgain();
    void unreachableAnswerIsRepeatedForAWhile_data();
    void unreachableAnswerIsRepeatedForAWhile();
};

// Rows for link(). The loss lists hold numbers as simulate() counts them, and maxMs bounds the
// simulated time. With 200 us each way a round trip takes 0.4 ms, so 26 of them one after another
// come to 10.4 ms, within the 50 allowed.
void tst_SendWindow::link_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("numbered");
    QTest::addColumn<int>("receiver");
    QTest::addColumn<Peer>("known");
    QTest::addColumn<QList<int>>("dropData");
    QTest::addColumn<QList<int>>("dropAck");
    QTest::addColumn<QList<int>>("duplicate");
    QTest::addColumn<bool>("arrives");
    QTest::addColumn<int>("maxMs"); // time the transfer may take at most

    // Receiver travels through the table as an int and is cast back in link().
    const int ours = int(Receiver::Ours), basic = int(Receiver::Basic);
    const QList<int> none;
    QTest::newRow("clean, one datagram") << 10 << true << ours << Peer::Unknown << none << none << none << true << 5;
    QTest::newRow("clean, 26 datagrams") << 204800 << true << ours << Peer::Unknown << none << none << none << true << 50;
    // Datagram 0 is lost; the window does not know yet whether the peer numbers, so datagram 1 is
    // a probe, and its answer permits the repeat as datagram 2.
    QTest::newRow("first datagram lost, peer unknown: probe, then repeat")
            << 10 << true << ours << Peer::Unknown << QList<int>{0} << none << none << true << 200;
    QTest::newRow("middle datagram lost, peer learnt")
            << 50000 << true << ours << Peer::Unknown << QList<int>{3} << none << none << true << 200;
    // The peer is known to number, so the repeat needs no probe. The receiver sees the same
    // datagram twice and must acknowledge it twice but complete it once.
    QTest::newRow("acknowledgement lost: repeat acknowledged, handed on once")
            << 10 << true << ours << Peer::Extended << none << QList<int>{0} << none << true << 200;
    QTest::newRow("last acknowledgement lost, long transfer")
            << 20000 << true << ours << Peer::Unknown << none << QList<int>{2} << none << true << 300;
    // The numbers fall on whatever is sent at that point, first sends, repeats or probes alike, so
    // a change in the sending order changes which ones are lost.
    QTest::newRow("many losses both ways")
            << 100000 << true << ours << Peer::Unknown << QList<int>{0, 5, 9, 10}
            << QList<int>{0, 3, 7} << none << true << 1000;
    // The second copy of datagram 0 arrives at 600 us, together with the next datagram, which left
    // at 400.
    QTest::newRow("duplicated and late datagrams")
            << 40000 << true << ours << Peer::Extended << none << none << QList<int>{0, 2, 4} << true << 50;
    QTest::newRow("basic receiver, clean") << 20000 << true << basic << Peer::Unknown << none << none << none << true << 5;
    // Probes go unanswered, so the window cannot learn that a repeat would be recognised. It waits
    // out its 1000 ms; the bound of 1100 leaves 100 ms of slack.
    QTest::newRow("basic receiver, datagram lost: never repeated, times out")
            << 20000 << true << basic << Peer::Unknown << QList<int>{1} << none << none << false << 1100;
    QTest::newRow("basic receiver, acknowledgement lost: never repeated")
            << 10 << true << basic << Peer::Unknown << none << QList<int>{0} << none << false << 1100;
    // The peer could number, but request 0 leaves the transfer unnumbered, and that alone rules
    // out a repeat.
    QTest::newRow("unnumbered transfer, datagram lost: no repeat")
            << 10 << false << ours << Peer::Extended << QList<int>{0} << none << none << false << 1100;
    // The list has to cover each send that fits into 1000 ms. The waits double through backOff(),
    // so the sends soon grow sparse; a faster schedule would need more entries, or one datagram
    // would get through.
    QTest::newRow("everything lost: time-out")
            << 10 << true << ours << Peer::Extended << QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}
            << none << none << false << 1100;
}

void tst_SendWindow::link()
{
    QFETCH(int, length);
    QFETCH(bool, numbered);
    QFETCH(int, receiver);
    QFETCH(Peer, known);
    QFETCH(QList<int>, dropData);
    QFETCH(QList<int>, dropAck);
    QFETCH(QList<int>, duplicate);
    QFETCH(bool, arrives);
    QFETCH(int, maxMs);

    Link link;
    link.dropData = {dropData.begin(), dropData.end()};
    link.dropAck = {dropAck.begin(), dropAck.end()};
    link.duplicateData = {duplicate.begin(), duplicate.end()};
    const QByteArray payload = payloadOf(length);
    const Run run = simulate(payload, numbered ? 9 : 0, Receiver(receiver), known, link, 1000);

    // Whatever happened on the link, the receiver never hands on a wrong or second copy.
    QVERIFY(run.completed.size() <= 1);
    if (!run.completed.isEmpty())
        QCOMPARE(run.completed.first(), payload);
    // Failed rows make no demand for an empty completed list: when just the acknowledgement is
    // lost, the receiver has the whole payload although the sender reports a time-out.
    if (arrives) {
        QCOMPARE(run.state, SendWindow::State::Done);
        QCOMPARE(run.completed.size(), 1);
    } else {
        QCOMPARE(run.state, SendWindow::State::Failed);
        QCOMPARE(run.failure, noAnswerText(1000));
    }
    QVERIFY2(run.endUs <= qint64(maxMs) * 1000, qPrintable(QString::number(run.endUs)));
    // Without numbering a repeat could not be told from new data, so not one may be sent, whatever
    // was lost.
    if (receiver == int(Receiver::Basic) || !numbered)
        QCOMPARE(run.retransmissions, 0);
}

// Checks the bounds of the retransmission time-out: the initial value before a sample, the floor,
// the doubling by backOff() and the cap.
void tst_SendWindow::rttEstimate()
{
    RttEstimator rtt;
    QCOMPARE(rtt.rtoUs(), RttEstimator::InitialRtoUs);
    for (int i = 0; i < 20; ++i)
        rtt.sample(300);
    QCOMPARE(rtt.rtoUs(), RttEstimator::MinRtoUs); // a LAN's round trip: the floor
    rtt.backOff();
    QCOMPARE(rtt.rtoUs(), 2 * RttEstimator::MinRtoUs);
    // Twenty more doublings would give the floor times 2 to the power of 21; the cap has to hold
    // it.
    for (int i = 0; i < 20; ++i)
        rtt.backOff();
    QCOMPARE(rtt.rtoUs(), RttEstimator::MaxRtoUs);
    // Fifty equal samples must settle the estimate just above the round trip, whatever back-off
    // went before: at least 200 ms, with a margin below 100.
    for (int i = 0; i < 50; ++i)
        rtt.sample(200'000);
    QVERIFY(rtt.rtoUs() >= 200'000 && rtt.rtoUs() < 300'000);
}

// To a peer not known to number, an empty datagram ends the transfer at once, 10 us after the
// start, with the same text as a real time-out. To a numbering peer it is ignored, as a row of
// onlyItsOwnAcknowledgement_data() shows.
void tst_SendWindow::emptyAnswerFailsAtOnce()
{
    RttEstimator rtt;
    SendWindow w({1, rkSQLRequest, 3, 5, 0}, "abc", 30000, Peer::Unknown, &rtt, 1);
    w.start(0);
    QCOMPARE(w.takeOutgoing().size(), size_t(1));
    w.onAnswer(QByteArrayView(), 10);
    QCOMPARE(w.state(), SendWindow::State::Failed);
    QCOMPARE(w.failure(), noAnswerText(30000));
}

// 9000 bytes make two datagrams, numbered from 1. The acknowledgement of chunk 1 releases chunk 2;
// after that, just the one naming handle 1, request 5 and chunk 2 may finish the transfer.
void tst_SendWindow::lateAcknowledgementOfAnotherChunkIsIgnored()
{
    RttEstimator rtt;
    const QByteArray payload = payloadOf(9000);
    SendWindow w({1, rkSQLRequest, 9000, 5, 0}, payload, 30000, Peer::Extended, &rtt, 1);
    w.start(0);
    const auto first = w.takeOutgoing();
    QCOMPARE(decodeHeader(first.at(0))->Chunk, quint8(1));
    w.onAnswer(encodeAck({1, rkSQLRequest, 9000, 5, 1}), 100);
    const auto second = w.takeOutgoing();
    QCOMPARE(decodeHeader(second.at(0))->Chunk, quint8(2));
    // Chunk 1 again, another request, another requester: none acknowledges chunk 2.
    w.onAnswer(encodeAck({1, rkSQLRequest, 9000, 5, 1}), 200);
    w.onAnswer(encodeAck({1, rkSQLRequest, 9000, 6, 2}), 200);
    w.onAnswer(encodeAck({2, rkSQLRequest, 9000, 5, 2}), 200);
    w.onAnswer("garbage", 200);
    QCOMPARE(w.state(), SendWindow::State::Sending);
    w.onAnswer(encodeAck({1, rkSQLRequest, 9000, 5, 2}), 300);
    QCOMPARE(w.state(), SendWindow::State::Done);
}

// A numbered datagram is acknowledged only by the acknowledgement that names it (chunk, request
// and requester), or, by a destination not known to number, by the base protocol's exact
// "Received.". Anything else leaves it unacknowledged: it is repeated (or, to a destination not
// known to number, probed for) until its own acknowledgement comes.
void tst_SendWindow::onlyItsOwnAcknowledgement_data()
{
    QTest::addColumn<Peer>("known");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("taken");
    const TRemoteSQLHeader own{7, rkSQLRequest, 3, 5, 1};
    const auto ackNaming = [](quint32 handle, quint16 request, quint8 chunk) {
        return encodeAck({handle, rkSQLRequest, 3, request, chunk});
    };
    // "Received." is nine characters long, so index 9 is the first byte beyond it. With that byte
    // zero the answer must still not pass for the plain text.
    QByteArray versionZero = ackNaming(7, 6, 1);
    versionZero[9] = 0;
    for (const Peer known : {Peer::Unknown, Peer::Extended}) {
        const char *k = known == Peer::Unknown ? "unknown" : "numbering";
        QTest::addRow("%s: its own acknowledgement", k) << known << encodeAck(own) << true;
        QTest::addRow("%s: another request", k) << known << ackNaming(7, 6, 1) << false;
        QTest::addRow("%s: another chunk", k) << known << ackNaming(7, 5, 2) << false;
        QTest::addRow("%s: another requester", k) << known << ackNaming(8, 5, 1) << false;
        QTest::addRow("%s: 17 bytes of version 0 naming another request", k) << known << versionZero << false;
        QTest::addRow("%s: Received. and one byte more", k) << known << QByteArray("Received.x") << false;
        // A refusal meant for request 6 must not fail request 5 either; the test expects the
        // window to be still Sending.
        QTest::addRow("%s: a refusal of another request", k) << known << encodeAck({7, rkSQLRequest, 3, 6, 1}, AckRefused) << false;
    }
    QTest::newRow("unknown: the base protocol's Received.") << Peer::Unknown << QByteArray("Received.") << true;
    QTest::newRow("numbering: a plain Received.") << Peer::Extended << QByteArray("Received.") << false;
    QTest::newRow("numbering: an empty datagram") << Peer::Extended << QByteArray() << false;
}

void tst_SendWindow::onlyItsOwnAcknowledgement()
{
    QFETCH(Peer, known);
    QFETCH(QByteArray, answer);
    QFETCH(bool, taken);
    RttEstimator rtt;
    const TRemoteSQLHeader header{7, rkSQLRequest, 3, 5, 0};
    SendWindow w(header, "abc", 30000, known, &rtt, 99);
    w.start(0);
    QCOMPARE(w.takeOutgoing().size(), size_t(1));
    w.onAnswer(answer, 100);
    // Three bytes fit into one datagram, so one accepted acknowledgement completes the transfer.
    if (taken) {
        QCOMPARE(w.state(), SendWindow::State::Done);
        return;
    }
    QCOMPARE(w.state(), SendWindow::State::Sending);
    // At its retransmission time-out the datagram goes again (or a probe asks first).
    w.onTimer(w.deadlineUs());
    const auto again = w.takeOutgoing();
    QCOMPARE(again.size(), size_t(1));
    if (known == Peer::Extended)
        QCOMPARE(decodeHeader(again.at(0))->Chunk, quint8(1));
    else
        QVERIFY(decodeProbe(again.at(0)).has_value());
    // Its own acknowledgement still completes the transfer after a repeat, and also while a probe
    // is waiting for its answer.
    w.onAnswer(encodeAck({7, rkSQLRequest, 3, 5, 1}), w.deadlineUs());
    QCOMPARE(w.state(), SendWindow::State::Done);
}

// The receiver holds nothing of the transfer (the process that took its first datagrams ended):
// its restart notice for the datagram in flight makes the whole transfer go again, from its first
// datagram; a notice for another datagram changes nothing, and a receiver that keeps asking is
// followed only so often.
void tst_SendWindow::restartNoticeSendsTheTransferAgain()
{
    RttEstimator rtt;
    const QByteArray payload = payloadOf(3 * LargestChunk);
    const TRemoteSQLHeader header{7, rkDataResult, quint32(payload.size()), 5, 0};
    SendWindow w(header, payload, 30000, Peer::Extended, &rtt, 1);
    w.start(0);
    w.takeOutgoing();
    w.onAnswer(encodeAck({7, rkDataResult, header.Size, 5, 1}), 10);
    QCOMPARE(decodeHeader(w.takeOutgoing().at(0))->Chunk, quint8(2));
    // Not for the datagram in flight: ignored.
    w.onAnswer(encodeRestart({7, rkDataResult, header.Size, 5, 1}), 20);
    w.onAnswer(encodeRestart({7, rkDataResult, header.Size, 6, 2}), 20);
    w.onAnswer(encodeRestart({8, rkDataResult, header.Size, 5, 2}), 20);
    QVERIFY(w.takeOutgoing().empty());
    // Each round starts with chunk 2 in flight, takes the notice for it, checks that chunk 1 goes
    // out again with the payload's first bytes, and acknowledges it so that chunk 2 is in flight
    // for the next round.
    for (int restart = 1; restart <= SendWindow::MaxRestarts; ++restart) {
        w.onAnswer(encodeRestart({7, rkDataResult, header.Size, 5, 2}), 30 * restart);
        const auto again = w.takeOutgoing();
        QCOMPARE(again.size(), size_t(1));
        QCOMPARE(decodeHeader(again.at(0))->Chunk, quint8(1));
        QCOMPARE(again.at(0).mid(HeaderLength), payload.left(LargestChunk));
        w.onAnswer(encodeAck({7, rkDataResult, header.Size, 5, 1}), 30 * restart + 1);
        QCOMPARE(decodeHeader(w.takeOutgoing().at(0))->Chunk, quint8(2));
    }
    // One notice more than MaxRestarts is ignored rather than treated as a failure: chunk 2 stays
    // in flight and can still be acknowledged.
    w.onAnswer(encodeRestart({7, rkDataResult, header.Size, 5, 2}), 1000);
    QVERIFY(w.takeOutgoing().empty());
    QCOMPARE(w.state(), SendWindow::State::Sending);
    // And it completes as ever.
    w.onAnswer(encodeAck({7, rkDataResult, header.Size, 5, 2}), 1001);
    w.takeOutgoing();
    w.onAnswer(encodeAck({7, rkDataResult, header.Size, 5, 3}), 1002);
    QCOMPARE(w.state(), SendWindow::State::Done);
}

// An answer's destination port unreachable: its machine may be handing the port on, so the
// datagram is repeated for a while; a statement's fails at once, as does an answer's once the
// while is over or to a destination of the base protocol.
void tst_SendWindow::unreachableAnswerIsRepeatedForAWhile_data()
{
    QTest::addColumn<quint8>("kind");
    QTest::addColumn<quint16>("request");
    QTest::addColumn<Peer>("known");
    QTest::addColumn<bool>("repeated");
    QTest::newRow("numbered answer") << quint8(rkDataResult) << quint16(5) << Peer::Extended << true;
    QTest::newRow("numbered text") << quint8(rkTextResult) << quint16(5) << Peer::Extended << true;
    QTest::newRow("page") << quint8(rkPage) << quint16(5) << Peer::Extended << true;
    QTest::newRow("statement") << quint8(rkSQLRequest) << quint16(5) << Peer::Extended << false;
    QTest::newRow("plain answer") << quint8(rkDataResult) << quint16(0) << Peer::Unknown << false;
    QTest::newRow("answer to the base protocol") << quint8(rkDataResult) << quint16(5) << Peer::Basic << false;
}

void tst_SendWindow::unreachableAnswerIsRepeatedForAWhile()
{
    QFETCH(quint8, kind);
    QFETCH(quint16, request);
    QFETCH(Peer, known);
    QFETCH(bool, repeated);
    RttEstimator rtt;
    TRemoteSQLHeader header{7, kind, 3, request, 0};
    if (kind == rkPage)
        header.Page = 1;
    SendWindow w(header, "abc", 30000, known, &rtt, 1);
    w.start(0);
    w.takeOutgoing();
    const QString text = QStringLiteral("unreachable");
    w.onUnreachable(text, 1000);
    if (!repeated) {
        QCOMPARE(w.state(), SendWindow::State::Failed);
        QCOMPARE(w.failure(), text);
        return;
    }
    QCOMPARE(w.state(), SendWindow::State::Sending);
    qint64 now = 1000;
    int repeats = 0;
    // Jumps from one deadline to the next, reporting the port unreachable after each repeat. The
    // grace counts from the first report at 1000 us, so these later reports must not extend it.
    // The report is left out once the grace is over, because the one after the loop is the one
    // that must fail.
    while (now < 1000 + SendWindow::HandoverGraceUs) {
        now = w.deadlineUs();
        w.onTimer(now);
        repeats += int(w.takeOutgoing().size());
        if (now < 1000 + SendWindow::HandoverGraceUs) {
            w.onUnreachable(text, now);
            QCOMPARE(w.state(), SendWindow::State::Sending);
        }
    }
    QVERIFY(repeats >= 3);
    w.onUnreachable(text, now);
    QCOMPARE(w.state(), SendWindow::State::Failed);
    // An acknowledgement in the while starts it afresh.
    SendWindow again(header, "abc", 30000, known, &rtt, 1);
    again.start(0);
    again.onUnreachable(text, 10);
    again.onAnswer(encodeAck({7, kind, 3, request, 1}), 20);
    QCOMPARE(again.state(), SendWindow::State::Done);
}

// No application object is needed: time is simulated and there is no event loop.
QTEST_APPLESS_MAIN(tst_SendWindow)
#include "tst_sendwindow.moc"
