// The serving side's state of each statement, from memory: scripted events in, the actions it
// asks for out, written as one line per case. Every case ends its statement exactly once, with one
// log line that says how.
#include "AnswerStreams.h"

#include <QTest>

using namespace remotesql;

namespace {
// Drives an AnswerStreams object directly, with made-up events and a clock that is only a number
// handed in, so the tests open no socket and wait for nothing. The scripted test turns each step
// word into one call, drains takeActions() after it and renders every action through describe(),
// so a whole exchange is compared as one string. The other tests call the object themselves to
// check interleaved statements, how long ended records stay, and the bounds on records and on
// remembered machines. In all of them the id that statement() returns ties later events to their
// statement.
const QHostAddress Requester(QStringLiteral("10.1.2.3"));
// Must not be 0: a plain request is built with token 0, and the "cancel wrong" step expects 0 to
// be rejected.
constexpr quint64 Token = 0x7777;
// The rows that wait are written against this value: "wait 1000" reaches it exactly, and that
// already counts as no answer to the probe.
constexpr qint64 TimeoutMs = 1000;
constexpr qint64 StatementMs = 2000;

// Turns one action into the words used in the expected column. The switch has no default; a type
// it does not name falls through to the empty string, which shows as a gap in the joined text.
QString describe(const AnswerStreams::Action &a)
{
    using T = AnswerStreams::Action::Type;
    switch (a.type) {
    case T::Run:
        return QStringLiteral("run");
    case T::Send:
        // The last page is marked in its own name: page 3 with the flag set becomes "page3 last",
        // without it "page3".
        if (a.kind == rkPage)
            return QStringLiteral("page%1%2").arg(a.page).arg(a.last ? QStringLiteral(" last") : QString());
        // The two fixed texts are recognised by comparing them with the functions that produce
        // them, so the rows need not quote their wording. Other texts become plain "text",
        // whatever they say.
        if (a.kind == rkTextResult) {
            const QString text = QString::fromUtf8(a.payload);
            return text == tooLargeText() ? QStringLiteral("size text")
                    : text == AnswerStreams::shutdownText() ? QStringLiteral("shutdown text")
                                                           : QStringLiteral("text");
        }
        // The payload is decoded rather than just named, so the expected string checks both the
        // offset and the words, as in "text at 7: no such column: x".
        if (a.kind == rkPositionedText) {
            const std::optional<PositionedText> placed = decodePositionedText(a.payload);
            return placed ? QStringLiteral("text at %1: %2").arg(placed->offset).arg(QString::fromUtf8(placed->text))
                          : QStringLiteral("a place that does not decode");
        }
        return QStringLiteral("packet");
    case T::CancelSend:
        return QStringLiteral("drop transfer");
    case T::Stop:
        return QStringLiteral("stop");
    case T::MorePages:
        return QStringLiteral("more");
    case T::AskVersion:
        return QStringLiteral("ask");
    // The outcome is kept in full, which makes the exact log wording part of what the rows check.
    case T::Log:
        return QStringLiteral("log: ") + a.outcome;
    }
    return QString();
}
} // namespace

// Qt Test runs each private slot as a test and pairs script_data() with script() by name. Each
// test builds its own AnswerStreams, and script() builds one per row, so nothing carries over
// between cases.
class tst_AnswerStreams : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void script_data();
    void script();
    void oneLogLinePerStatement();
    void tokenOutlivesTheAnswerForAWhile();
    void endedRecordsMakeWayAtTheBound();
    void placelessMemoryKeepsWhatItHolds();
};

// Steps: stmt | stmt plain | stmt own | stmt again | stmt next (another call of the same machine,
// once the one before ended) | answer rows | answer text | answer big | answer error | answer
// placed (an error with its place) | page | sent | lost | cancel | cancel wrong | cancel other |
// version N | wait MS | shutdown
void tst_AnswerStreams::script_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("expected"); // the actions, in order, joined by "; "

    QTest::newRow("a packet delivered")
            << QStringList{"stmt", "answer rows", "sent"} << "run; packet; log: 3 rows";
    // The log joins the executor's outcome with the transfer's error: "1 rows changed", then ",
    // not delivered: ", then "gone".
    QTest::newRow("a text not delivered")
            << QStringList{"stmt", "answer text", "lost"} << "run; text; stop; log: 1 rows changed, not delivered: gone";
    // The page comes after the statement has ended, so it must add no action.
    QTest::newRow("an answer before any page goes whole")
            << QStringList{"stmt", "answer rows", "sent", "page"} << "run; packet; log: 3 rows";
    // The step hands in one byte more than SharedSectionSize with the outcome "9 rows". Since the
    // requester gets the size text instead, the log must carry the refusal and not "9 rows".
    QTest::newRow("an oversized packet becomes the size text")
            << QStringList{"stmt", "answer big", "sent"} << "run; size text; log: refused: the result is larger than 204800 bytes";
    // The first page is held until the version is known: it gives only "ask", and "version 2" lets
    // it out. Page 2 then needs no second question. The final rows travel as one more page, so
    // they continue the numbering as page 3.
    QTest::newRow("pages to a machine that takes them")
            << QStringList{"stmt", "page", "version 2", "sent", "page", "sent", "answer rows", "sent"}
            << "run; ask; page1; more; page2; more; page3 last; log: 3 rows";
    QTest::newRow("pages to this machine: no asking")
            << QStringList{"stmt own", "page", "sent", "answer rows", "sent"}
            << "run; page1; more; page2 last; log: 3 rows";
    // The page and the answer at the end arrive after the refusal and must add nothing to the
    // string.
    QTest::newRow("a requester of version 1 gets the size text")
            << QStringList{"stmt", "page", "version 1", "sent", "page", "answer rows"}
            << "run; ask; stop; size text; log: refused: the result is larger than 204800 bytes, and the requesting machine takes no pages";
    QTest::newRow("a requester that never answers the probe gets the size text")
            << QStringList{"stmt", "page", "wait 1000", "sent"}
            << "run; ask; stop; size text; log: refused: the result is larger than 204800 bytes, and the requesting machine takes no pages";
    // The answer comes while page 1 is still in flight. The two "sent" steps end two transfers,
    // first the page and then the text.
    QTest::newRow("an error after pages: its text after the pages")
            << QStringList{"stmt own", "page", "answer error", "sent", "sent"}
            << "run; page1; more; text; log: error: interrupted";
    // After pages the log counts what was streamed instead of naming an outcome. The later page
    // and answer belong to a statement that has ended and are ignored.
    QTest::newRow("the send failing mid-stream stops the statement")
            << QStringList{"stmt own", "page", "lost", "page", "answer rows"}
            << "run; page1; more; stop; log: 1 pages, not delivered: gone";
    // With a page in flight the cancel must also drop that transfer. The next row has nothing in
    // flight, and so no "drop transfer". The "sent" that still arrives for the dropped page
    // changes nothing.
    QTest::newRow("a cancel with its token while a page is in flight")
            << QStringList{"stmt own", "page", "cancel", "sent", "page"}
            << "run; page1; more; stop; drop transfer; log: cancelled by the requester (its time-out) after 1 pages";
    QTest::newRow("a cancel while it runs")
            << QStringList{"stmt", "cancel", "answer rows"} << "run; stop; log: cancelled by the requester (its time-out)";
    QTest::newRow("a forged cancel changes nothing")
            << QStringList{"stmt", "cancel wrong", "cancel other", "answer rows", "sent"} << "run; packet; log: 3 rows";
    // The early cancel carries the same handle, call number and token as the statement after it,
    // so a remembered cancel would stop that statement.
    QTest::newRow("a cancel before its statement is not remembered")
            << QStringList{"cancel", "stmt", "answer rows", "sent"} << "run; packet; log: 3 rows";
    QTest::newRow("a cancel after the answer changes nothing")
            << QStringList{"stmt", "answer rows", "sent", "cancel"} << "run; packet; log: 3 rows";
    QTest::newRow("another statement of a call that runs is not taken")
            << QStringList{"stmt", "stmt again", "answer rows", "sent"} << "run; packet; log: 3 rows";
    // A plain statement is stored with call number 0 and token 0, so the cancel step, which names
    // call 9, finds nothing to match.
    QTest::newRow("a plain request cannot be cancelled")
            << QStringList{"stmt plain", "cancel", "answer rows", "sent"} << "run; packet; log: 3 rows";
    // Waits add up: the clock stands at 3999 and then at 8000. The answer after that must produce
    // nothing.
    QTest::newRow("a statement that never answers is dropped")
            << QStringList{"stmt", "wait 3999", "wait 4001", "answer rows"}
            << "run; stop; log: dropped unrun: no worker was free before its requester stopped waiting";
    // At 3000 ms the clock is past both the 1000 ms time-out and the 2000 ms statement time, yet
    // the statement must still be there to take its page.
    QTest::newRow("a first page after the statement waited long is still sent")
            << QStringList{"stmt own", "wait 3000", "page", "sent", "answer rows", "sent"}
            << "run; page1; more; page2 last; log: 3 rows";
    // The stop goes out before the text, and the log line says why the statement ended, not what
    // the late answer holds.
    QTest::newRow("shutdown while it runs: the requester is told")
            << QStringList{"stmt", "shutdown", "sent", "answer rows"}
            << "run; stop; shutdown text; log: stopped: the server is shutting down";
    QTest::newRow("shutdown mid-stream: the page is dropped, the requester told")
            << QStringList{"stmt own", "page", "shutdown", "sent"}
            << "run; page1; more; stop; drop transfer; shutdown text; log: stopped after 1 pages: the server is shutting down";
    // The answer is already complete and in transfer, so neither a stop nor a shutdown text may
    // appear.
    QTest::newRow("shutdown leaves a whole answer on its way")
            << QStringList{"stmt", "answer rows", "shutdown", "sent"} << "run; packet; log: 3 rows";

    // An error with its place goes with it only to a machine that said it takes it.
    const QString placedLog = QStringLiteral("log: error: no such column: x");
    QTest::newRow("an error's place to this machine: no asking")
            << QStringList{"stmt own", "answer placed", "sent"} << "run; text at 7: no such column: x; " + placedLog;
    // Version 4 is enough to get the place; the next row shows that version 3 is not.
    QTest::newRow("an error's place to a machine of version 4")
            << QStringList{"stmt", "answer placed", "version 4", "sent"}
            << "run; ask; text at 7: no such column: x; " + placedLog;
    QTest::newRow("a machine of version 3 gets the text alone")
            << QStringList{"stmt", "answer placed", "version 3", "sent"} << "run; ask; text; " + placedLog;
    QTest::newRow("a plain request gets the text alone, unasked")
            << QStringList{"stmt plain", "answer placed", "sent"} << "run; text; " + placedLog;
    // The two waits reach 200 ms together. The second error comes from a machine now remembered as
    // silent, so it goes out with no "ask" before it.
    QTest::newRow("no word in time: the text alone, and the next error is not held")
            << QStringList{"stmt", "answer placed", "wait 199", "wait 1", "sent", "stmt next", "answer placed", "sent"}
            << "run; ask; text; " + placedLog + "; run; text; " + placedLog;
    // The second statement starts at 60200 ms, a minute after the machine was found silent, so the
    // question is put again.
    QTest::newRow("a silent machine is asked again a minute later")
            << QStringList{"stmt", "answer placed", "wait 200", "sent", "wait 60000", "stmt next", "answer placed",
                           "version 4", "sent"}
            << "run; ask; text; " + placedLog + "; run; ask; text at 7: no such column: x; " + placedLog;
    // The late version comes too late for the first error, whose text has gone, but it ends the
    // machine's silent state. The next error is again held behind an "ask" instead of going out as
    // bare text at once.
    QTest::newRow("a machine that answers a probe later is asked again at once")
            << QStringList{"stmt", "answer placed", "wait 200", "sent", "version 4", "stmt next", "answer placed",
                           "version 4", "sent"}
            << "run; ask; text; " + placedLog + "; run; ask; text at 7: no such column: x; " + placedLog;
    // The held text must never go out: neither the version nor the end of the wait may release it
    // after the cancel.
    QTest::newRow("a cancel while the place waits: nothing is sent")
            << QStringList{"stmt", "answer placed", "cancel", "version 4", "wait 200"}
            << "run; ask; stop; log: cancelled by the requester (its time-out)";
    // The statement has already answered, so there is no stop, and the log keeps the error as its
    // outcome instead of the shutdown.
    QTest::newRow("shutdown while the place waits: the text goes at once")
            << QStringList{"stmt", "answer placed", "shutdown", "sent", "version 4"} << "run; ask; text; " + placedLog;
    QTest::newRow("an error's text alone after pages, even to this machine")
            << QStringList{"stmt own", "page", "answer placed", "sent", "sent"}
            << "run; page1; more; text; " + placedLog;
}

// Plays one row. Every step is matched against the fixed words, makes its calls at the current
// time, and has its actions collected before the next step. At the end the joined actions must
// match and no statement may still be live.
void tst_AnswerStreams::script()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, expected);
    AnswerStreams streams({TimeoutMs, StatementMs});
    qint64 now = 0;
    quint64 id = 0;
    // Raised before use, so the first "stmt next" is call 10 and does not clash with call 9 of the
    // plain "stmt".
    quint16 next = 9;
    QStringList got;
    // Call number 0 means a plain request and goes with token 0; any other number gets the shared
    // token.
    const auto statement = [&](quint16 request, bool own) {
        AnswerStreams::Statement s;
        s.source = Requester;
        s.handle = 42;
        s.request = request;
        s.token = request ? Token : 0;
        s.ownMachine = own;
        s.text = QStringLiteral("select ...");
        return streams.statement(s, now);
    };
    for (const QString &step : steps) {
        // Holds what follows the first space: "4" for "version 4", "60000" for "wait 60000". Only
        // those two steps read it.
        const QString arg = step.section(QLatin1Char(' '), 1);
        if (step == QLatin1String("stmt") || step == QLatin1String("stmt own") || step == QLatin1String("stmt plain")) {
            const std::optional<quint64> taken = statement(step == QLatin1String("stmt plain") ? 0 : 9,
                                                           step == QLatin1String("stmt own"));
            // QVERIFY leaves the function when it fails, so the dereference below is reached only
            // with a value.
            QVERIFY(taken);
            id = *taken;
        } else if (step == QLatin1String("stmt again")) {
            // The id is left alone on purpose: later steps must still speak of the first
            // statement.
            QVERIFY(!statement(9, false));
        } else if (step == QLatin1String("stmt next")) {
            const std::optional<quint64> taken = statement(++next, false);
            QVERIFY(taken);
            id = *taken;
        } else if (step == QLatin1String("answer rows")) {
            streams.executorAnswer(id, rkDataResult, "packet", QStringLiteral("3 rows"), now);
        } else if (step == QLatin1String("answer text")) {
            streams.executorAnswer(id, rkTextResult, "done", QStringLiteral("1 rows changed"), now);
        } else if (step == QLatin1String("answer big")) {
            streams.executorAnswer(id, rkDataResult, QByteArray(SharedSectionSize + 1, 'b'), QStringLiteral("9 rows"), now);
        } else if (step == QLatin1String("answer error")) {
            streams.executorAnswer(id, rkTextResult, "interrupted", QStringLiteral("error: interrupted"), now);
        } else if (step == QLatin1String("answer placed")) {
            // The final argument is the place of the error, which shows up again as "text at 7".
            streams.executorAnswer(id, rkTextResult, "no such column: x", QStringLiteral("error: no such column: x"),
                                   now, 7);
        } else if (step == QLatin1String("page")) {
            streams.page(id, "a page", now);
        } else if (step == QLatin1String("sent")) {
            streams.transferEnded(id, QString(), now);
        } else if (step == QLatin1String("lost")) {
            streams.transferEnded(id, QStringLiteral("gone"), now);
        } else if (step == QLatin1String("cancel")) {
            // The verdict is not checked here, because rows also send this cancel before the
            // statement exists or after it has ended.
            streams.cancel(Requester, 42, 9, Token, CancelTimedOut, now);
        } else if (step == QLatin1String("cancel wrong")) {
            // A near miss and a missing token must both be told apart from an unknown call: the
            // address, handle and call number do match a running statement.
            QCOMPARE(streams.cancel(Requester, 42, 9, Token + 1, CancelByUser, now), AnswerStreams::CancelVerdict::WrongToken);
            QCOMPARE(streams.cancel(Requester, 42, 9, 0, CancelByUser, now), AnswerStreams::CancelVerdict::WrongToken);
        } else if (step == QLatin1String("cancel other")) {
            // The right token from another address, or for another call, is no cancel of this one.
            QCOMPARE(streams.cancel(QHostAddress(QStringLiteral("10.1.2.4")), 42, 9, Token, CancelByUser, now),
                     AnswerStreams::CancelVerdict::Unknown);
            QCOMPARE(streams.cancel(Requester, 42, 10, Token, CancelByUser, now), AnswerStreams::CancelVerdict::Unknown);
        } else if (step.startsWith(QLatin1String("version"))) {
            streams.versionLearnt(Requester, quint8(arg.toInt()), now);
        } else if (step.startsWith(QLatin1String("wait"))) {
            // The clock only moves here; all other steps happen at the time the last wait left.
            now += arg.toLongLong();
            streams.onTimer(now);
        } else if (step == QLatin1String("shutdown")) {
            streams.shutdown();
        } else {
            // A misspelt step fails the row instead of passing as one that did nothing.
            QFAIL(qPrintable(QStringLiteral("unknown step ") + step));
        }
        // Draining after each step keeps the actions in the order of the events that caused them.
        for (const AnswerStreams::Action &a : streams.takeActions())
            got << describe(a);
    }
    QCOMPARE(got.join(QStringLiteral("; ")), expected);
    // Every row has to script its statement to the end, or it fails here even with the right
    // actions.
    QCOMPARE(streams.live(), 0);
}

// However a stream goes, each statement writes its one log line, and none twice: many statements
// at once, their events interleaved.
void tst_AnswerStreams::oneLogLinePerStatement()
{
    AnswerStreams streams({TimeoutMs, StatementMs});
    std::vector<quint64> ids;
    // Call numbers and tokens both run from 1 to 50, and ownMachine is set so that pages go out
    // without a question about the version.
    for (quint16 r = 1; r <= 50; ++r) {
        AnswerStreams::Statement s;
        s.source = Requester;
        s.handle = 7;
        s.request = r;
        s.token = r;
        s.ownMachine = true;
        ids.push_back(*streams.statement(s, 0));
    }
    std::map<quint64, int> logs;
    // Counts log lines by statement id and discards the other actions. It runs after every
    // statement's events, so a second line for the same id would be added up, not overwritten.
    const auto drain = [&] {
        for (const auto &a : streams.takeActions()) {
            if (a.type == AnswerStreams::Action::Type::Log)
                ++logs[a.id];
        }
    };
    for (size_t i = 0; i < ids.size(); ++i) {
        const quint64 id = ids[i];
        // Splits the 50 statements into five groups of ten, each taking another way to its end.
        switch (i % 5) {
        case 0:
            streams.executorAnswer(id, rkDataResult, "p", QStringLiteral("1 rows"), 1);
            streams.transferEnded(id, QString(), 2);
            break;
        case 1:
            streams.page(id, "x", 1);
            // The index starts at 0 and the calls at 1, so index 1 cancels call 2 with token 2.
            // The transfer's end reported afterwards must not write a second log line.
            streams.cancel(Requester, 7, quint16(i + 1), quint64(i + 1), CancelByUser, 2);
            streams.transferEnded(id, QString(), 3);
            break;
        case 2:
            streams.page(id, "x", 1);
            streams.transferEnded(id, QStringLiteral("lost"), 2);
            // An answer after a failed transfer is late and must not log again.
            streams.executorAnswer(id, rkDataResult, "p", QStringLiteral("1 rows"), 3);
            break;
        case 3:
            streams.page(id, "x", 1);
            streams.transferEnded(id, QString(), 2);
            break; // still streaming at the shutdown
        default:
            break; // still running at the shutdown
        }
        drain();
    }
    streams.shutdown();
    drain();
    for (const auto &a : std::vector<quint64>(ids)) {
        Q_UNUSED(a);
    }
    // The shutdown texts go out and end their records.
    for (size_t i = 0; i < ids.size(); ++i) {
        // Only groups 3 and 4 were still open at the shutdown: twenty statements, each with a
        // shutdown text to finish.
        if (i % 5 >= 3)
            streams.transferEnded(ids[i], QString(), 11);
    }
    drain();
    QCOMPARE(streams.live(), 0);
    // A statement that never logged reads as 0 from the map and fails just like one that logged
    // twice.
    for (const quint64 id : ids)
        QVERIFY2(logs[id] == 1, qPrintable(QStringLiteral("statement %1: %2 log lines").arg(id).arg(logs[id])));
}

// A repeat of a statement's last datagram is acknowledged with the same token, for a while after
// its answer went; then it is forgotten.
void tst_AnswerStreams::tokenOutlivesTheAnswerForAWhile()
{
    AnswerStreams streams({TimeoutMs, StatementMs});
    AnswerStreams::Statement s;
    s.source = Requester;
    s.handle = 3;
    s.request = 4;
    s.token = Token;
    const quint64 id = *streams.statement(s, 0);
    QCOMPARE(streams.tokenOf(Requester, 3, 4), Token);
    // 0 is the reply for a call that is not known, which is why real tokens differ from it.
    QCOMPARE(streams.tokenOf(Requester, 3, 5), quint64(0));
    streams.executorAnswer(id, rkTextResult, "ok", QStringLiteral("ok"), 10);
    streams.transferEnded(id, QString(), 20);
    QCOMPARE(streams.tokenOf(Requester, 3, 4), Token);
    // The time counts from the end of the transfer at 20, so the record has to be gone at 20 +
    // 1000 + 1 = 1021.
    streams.onTimer(20 + TimeoutMs + 1);
    QCOMPARE(streams.tokenOf(Requester, 3, 4), quint64(0));
    QVERIFY(!streams.statementOf(id));
}

// Under load the ended records linger by the thousand: at the bound the oldest ended make way
// (a new statement is never refused for them), the live ones stay, and the tokens of the
// newest ended are still known.
void tst_AnswerStreams::endedRecordsMakeWayAtTheBound()
{
    AnswerStreams streams({TimeoutMs, StatementMs});
    // Each handle gets a token of its own, Token + handle, so a lookup that returned another
    // record's token would be noticed.
    const auto statement = [](quint32 handle) {
        AnswerStreams::Statement s;
        s.source = Requester;
        s.handle = handle;
        s.request = 1;
        s.token = Token + handle;
        return s;
    };
    // Handle 1 is never answered. It is the oldest record of all and must survive while ended ones
    // are removed around it.
    const std::optional<quint64> running = streams.statement(statement(1), 0);
    QVERIFY(running);
    // Twice the bound guarantees that ended records have to be removed for the later statements to
    // fit.
    const quint32 total = quint32(AnswerStreams::MaxRecords) * 2;
    for (quint32 h = 2; h <= total; ++h) {
        // All within the lingering time: only the bound makes them go.
        const std::optional<quint64> id = streams.statement(statement(h), 10);
        QVERIFY2(id, qPrintable(QStringLiteral("statement %1 refused").arg(h)));
        streams.executorAnswer(*id, rkTextResult, "ok", QStringLiteral("ok"), 10);
        streams.transferEnded(*id, QString(), 10);
    }
    // Ended records that linger do not count as live, so only handle 1 is left.
    QCOMPARE(streams.live(), 1);
    QVERIFY(streams.statementOf(*running));
    QCOMPARE(streams.tokenOf(Requester, 1, 1), Token + 1);
    QCOMPARE(streams.tokenOf(Requester, total, 1), Token + total);
    QCOMPARE(streams.tokenOf(Requester, 2, 1), quint64(0)); // the oldest ended made way
}

void tst_AnswerStreams::placelessMemoryKeepsWhatItHolds()
{
    // The memory of silent machines is full, and a machine in it already is silent again (two
    // of its errors waited at once): no other machine is forgotten for it.
    AnswerStreams streams({TimeoutMs, StatementMs});
    // Starts a statement from the given machine and at once answers it with a placed error. That
    // leaves the error waiting for the machine's version, unless the machine is already known to
    // be silent.
    const auto placed = [&](const QHostAddress &machine, quint16 request, qint64 now) {
        AnswerStreams::Statement s;
        s.source = machine;
        s.handle = 42;
        s.request = request;
        s.token = Token + request;
        const std::optional<quint64> id = streams.statement(s, now);
        if (id)
            streams.executorAnswer(*id, rkTextResult, "no such column: x", QStringLiteral("error"), now, 7);
        return id;
    };
    // Taken as a number so that consecutive addresses come from adding to it, with carries into
    // the higher octets.
    const quint32 first = QHostAddress(QStringLiteral("10.1.0.1")).toIPv4Address();
    const QHostAddress again(QStringLiteral("10.9.9.9")); // after all the others in the memory's order
    // Stops one machine short of the bound; the machine added after the loop fills the last place.
    for (quint32 i = 0; i + 1 < quint32(AnswerStreams::MaxPlacelessMachines); ++i)
        QVERIFY(placed(QHostAddress(first + i), 1, 0));
    QVERIFY(placed(again, 1, 0));
    // A second error from the same machine while its first still waits, so this machine is found
    // silent twice when the wait ends.
    QVERIFY(placed(again, 2, 0));
    // Ends the wait for all the held errors together, which fills the memory of silent machines.
    streams.onTimer(AnswerStreams::PlaceWaitMs);
    (void)streams.takeActions();
    // The machine remembered first is still known to be silent: its next error goes at once,
    // without asking.
    const std::optional<quint64> id = placed(QHostAddress(first), 2, AnswerStreams::PlaceWaitMs + 10);
    QVERIFY(id);
    QStringList got;
    for (const AnswerStreams::Action &a : streams.takeActions())
        got << describe(a);
    // Had the first machine been forgotten, "ask" would stand here in place of "text".
    QCOMPARE(got.join(QStringLiteral("; ")), QStringLiteral("run; text"));
}

// Runs without an application object or event loop, which is enough because time is passed in by
// hand.
QTEST_APPLESS_MAIN(tst_AnswerStreams)
#include "tst_answerstreams.moc"
