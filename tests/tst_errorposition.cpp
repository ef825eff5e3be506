// A database error's position after its message text: what is taken for one (a NUL, the mark
// and the digits of a place within a statement), what is not, and that a reader of the text
// alone (loadLines, as every requester reads a message text) sees exactly the text.
#include "ErrorPosition.h"
#include "SqlText.h"

#include <QTest>

using namespace remotesql;

// positionIn tests the reading side alone, against payloads written out by hand. withPosition
// tests the writing side and then reads its result back, so the two functions must agree on the
// format.
class tst_ErrorPosition : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void positionIn_data();
    void positionIn();
    void withPosition_data();
    void withPosition();
};

namespace {
// Built by count, because a QByteArray made from the literal "\0" would be empty.
const QByteArray Nul(1, '\0');
const QByteArray Syntax("near \"fro\": syntax error");
} // namespace

void tst_ErrorPosition::positionIn_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<qint64>("position"); // -1: none

    QTest::newRow("a text alone") << Syntax << qint64(-1);
    QTest::newRow("with a position") << Syntax + Nul + "position=9" << qint64(9);
    QTest::newRow("an empty text at 0") << Nul + "position=0" << qint64(0);
    // The limit is inclusive: 204800 is still a position, and 204801 in the next case is not.
    QTest::newRow("at the largest statement's end") << Syntax + Nul + "position=204800" << qint64(204800);
    QTest::newRow("past it") << Syntax + Nul + "position=204801" << qint64(-1);
    // Seven digits are refused although their value is only 9; the largest position has six.
    QTest::newRow("too many digits") << Syntax + Nul + "position=0000009" << qint64(-1);
    QTest::newRow("no NUL") << Syntax + " position=9" << qint64(-1);
    QTest::newRow("no digits") << Syntax + Nul + "position=" << qint64(-1);
    QTest::newRow("not only digits") << Syntax + Nul + "position=9x" << qint64(-1);
    QTest::newRow("a sign") << Syntax + Nul + "position=-1" << qint64(-1);
    // A number parser that skips leading blanks would read 9 here; only digits may follow the
    // equals sign.
    QTest::newRow("a blank") << Syntax + Nul + "position= 9" << qint64(-1);
    QTest::newRow("another mark") << Syntax + Nul + "Position=9" << qint64(-1);
    QTest::newRow("something after it") << Syntax + Nul + "position=9" + Nul << qint64(-1);
    // The text ends at the first NUL and the mark must follow at once. Here "b" follows, so the
    // later mark does not count.
    QTest::newRow("only after the first NUL") << "a" + Nul + "b" + Nul + "position=2" << qint64(-1);
    QTest::newRow("a text of several lines") << QByteArray("no such table: t\r\nLINE 1") + Nul + "position=14" << qint64(14);
}

void tst_ErrorPosition::positionIn()
{
    QFETCH(QByteArray, payload);
    QFETCH(qint64, position);
    // value_or turns "no position" into the -1 of the data rows, which no accepted position
    // equals.
    QCOMPARE(errorPositionIn(payload).value_or(-1), position);
}

void tst_ErrorPosition::withPosition_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("position");
    QTest::addColumn<QByteArray>("payload");

    QTest::newRow("a place") << Syntax << qint64(9) << Syntax + Nul + "position=9";
    // The position is a place in the statement, not in the message: 14 is written as given
    // although this text has 11 characters and 29 bytes in UTF-8.
    QTest::newRow("wide characters") << QStringLiteral("沒有這個資料表: 客戶").toUtf8() << qint64(14)
                                     << QStringLiteral("沒有這個資料表: 客戶").toUtf8() + Nul + "position=14";
    // The text's own NUL becomes U+FFFD, the bytes EF BF BD, so the first NUL in the payload is
    // the one put before the real mark. A reader finds 5 and not 3.
    QTest::newRow("a NUL of the text cannot pose as the mark")
            << "a" + Nul + "position=3" << qint64(5) << QByteArray("a\xEF\xBF\xBDposition=3") + Nul + "position=5";
    QTest::newRow("no place: the text alone") << Syntax << qint64(-1) << Syntax;
    QTest::newRow("beyond any statement: the text alone") << Syntax << qint64(MaxErrorPosition + 1) << Syntax;
    // The 11 bytes left free are the NUL, the nine characters of "position=" and one digit, so
    // position 9 fills the section exactly.
    const QByteArray full(SharedSectionSize - 11, 'x');
    QTest::newRow("just room in a transfer") << full << qint64(9) << full + Nul + "position=9";
    // One byte more and the mark has no room. The position is dropped and the text kept whole.
    QTest::newRow("no room in a transfer: the text alone") << full + "y" << qint64(9) << full + "y";
}

void tst_ErrorPosition::withPosition()
{
    QFETCH(QByteArray, text);
    QFETCH(qint64, position);
    QFETCH(QByteArray, payload);
    const QByteArray made = withErrorPosition(text, position);
    QCOMPARE(made, payload);
    QVERIFY(made.size() <= SharedSectionSize);
    // Output longer than the input means a position was added, and it must read back as the same
    // number; otherwise none may be found.
    QCOMPARE(errorPositionIn(made), made.size() > text.size() ? std::optional<qint64>(position) : std::nullopt);
    // What a reader that knows nothing of positions shows: the text, as without one.
    QCOMPARE(joinLines(loadLines(made)), joinLines(loadLines(withErrorPosition(text, -1))));
}

QTEST_GUILESS_MAIN(tst_ErrorPosition)
#include "tst_errorposition.moc"
