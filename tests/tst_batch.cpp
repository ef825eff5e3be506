// A batch's payload and its answer as bytes: what decodes, what is refused, and which
// statements a batch may not hold.
#include "Batch.h"
#include "RemoteSQLHeader.h"

#include <QTest>
#include <QtEndian>

using namespace remotesql;

namespace {
// Builds batch payloads and batch answers byte by byte, independently of the encoder, and feeds
// them to the decoders. Numbers are little-endian; a batch is a count followed by length-prefixed
// statements, and an answer is a status byte, the number of the failed statement, a count and then
// the items. Whatever decodes is encoded again and must give the same bytes, which ties both
// directions to one layout. The last two tables check, on statement text alone, which statements
// control a transaction and which of them are plain.
QByteArray u16(quint16 v)
{
    QByteArray b(2, '\0');
    qToLittleEndian<quint16>(v, b.data());
    return b;
}
QByteArray u32(quint32 v)
{
    QByteArray b(4, '\0');
    qToLittleEndian<quint32>(v, b.data());
    return b;
}
// One answer inside a batch answer: a kind byte, a 32-bit length and the bytes. "SQL done"
// therefore takes 1 + 4 + 8 = 13 bytes.
QByteArray item(quint8 kind, const QByteArray &payload)
{
    return QByteArray(1, char(kind)) + u32(quint32(payload.size())) + payload;
}
} // namespace

// Each decoding table uses -1 as its expected count for input that must be refused; otherwise the
// number is how many entries must come out.
class tst_Batch : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void statementsTravelAsWritten();
    void batchDecoding_data();
    void batchDecoding();
    void answerDecoding_data();
    void answerDecoding();
    void transactionControl_data();
    void transactionControl();
    void plainTransactionStatements_data();
    void plainTransactionStatements();
};

void tst_Batch::statementsTravelAsWritten()
{
    // The three statements cover the plain case, multi-byte text with a semicolon that must not
    // split it, and 70000 bytes, more than a 16-bit length can hold.
    const QList<QByteArray> statements{"insert into t values (1)", QStringLiteral("select '中文;'").toUtf8(),
                                       QByteArray(70000, 'x')};
    const QByteArray payload = encodeBatch(statements);
    QCOMPARE(payload.left(2), u16(3));
    // The first length starts right after the two count bytes; "insert into t values (1)" is 24
    // bytes long.
    QCOMPARE(payload.mid(2, 4), u32(24));
    const Result<QList<QByteArray>> back = decodeBatch(payload);
    QVERIFY2(back, qPrintable(back.errorString()));
    QCOMPARE(back.value(), statements);

    BatchAnswer answer;
    answer.committed = true;
    answer.answers = {{rkTextResult, "SQL done"}, {rkDataResult, QByteArray(300, 'p')}};
    const QByteArray bytes = encodeBatchAnswer(answer);
    // The size computed beforehand must equal the real one: 5 bytes of header, 5 + 8 for the text
    // and 5 + 300 for the rows, 323 in all.
    QCOMPARE(bytes.size(), batchAnswerSize(answer.answers));
    const Result<BatchAnswer> again = decodeBatchAnswer(bytes);
    QVERIFY2(again, qPrintable(again.errorString()));
    QVERIFY(again->committed);
    // Failed statements are numbered from 1, so 0 can mean that none failed.
    QCOMPARE(again->failed, 0);
    QCOMPARE(again->answers.size(), 2);
    QCOMPARE(again->answers.at(1).kind, quint8(rkDataResult));
    QCOMPARE(again->answers.at(1).payload, QByteArray(300, 'p'));
}

void tst_Batch::batchDecoding_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("statements"); // -1: refused
    const QByteArray one = u32(8) + "select 1";
    QTest::newRow("one statement") << u16(1) + one << 1;
    QTest::newRow("two statements") << u16(2) + one + one << 2;
    QTest::newRow("nothing") << QByteArray() << -1;
    QTest::newRow("count cut") << QByteArray(1, '\1') << -1;
    QTest::newRow("no statement") << u16(0) << -1;
    QTest::newRow("past the most statements") << u16(batch::MaxStatements + 1) + one << -1;
    QTest::newRow("fewer than counted") << u16(2) + one << -1;
    // States nine bytes where eight follow, the smallest overrun.
    QTest::newRow("length past the end") << u16(1) + u32(9) + "select 1" << -1;
    // A length that turns negative as a signed 32-bit number and wraps when added to an offset in
    // 32 bits; the bounds check has to hold regardless.
    QTest::newRow("length past everything") << u16(1) + u32(0xFFFFFFFF) + "select 1" << -1;
    QTest::newRow("empty statement") << u16(1) + u32(0) << -1;
    QTest::newRow("bytes after the last") << u16(1) + one + "x" << -1;
    // Exactly the permitted number of statements, each complete, to show that the limit itself is
    // still accepted.
    QByteArray most = u16(batch::MaxStatements);
    for (int i = 0; i < batch::MaxStatements; ++i)
        most += one;
    QTest::newRow("the most statements") << most << batch::MaxStatements;
}

void tst_Batch::batchDecoding()
{
    QFETCH(QByteArray, payload);
    QFETCH(int, statements);
    const Result<QList<QByteArray>> decoded = decodeBatch(payload);
    if (statements < 0) {
        QVERIFY(!decoded);
        // A refusal has to come with a reason as well.
        QVERIFY(!decoded.errorString().isEmpty());
        return;
    }
    QVERIFY2(decoded, qPrintable(decoded.errorString()));
    QCOMPARE(decoded->size(), statements);
    // Encoding the result again must reproduce the input, so a decoder that dropped or altered a
    // byte would be caught.
    QCOMPARE(encodeBatch(decoded.value()), payload);
}

void tst_Batch::answerDecoding_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("answers"); // -1: refused
    const QByteArray text = item(rkTextResult, "SQL done");
    const QByteArray rows = item(rkDataResult, "packet");
    const QByteArray error = item(rkTextResult, "no such table: x");
    QTest::newRow("committed") << QByteArray(1, '\0') + u16(0) + u16(2) + text + rows << 2;
    // The failure number is 2 and two answers follow: a rolled-back batch carries the answers up
    // to the failed statement, whose error comes last.
    QTest::newRow("rolled back at the second") << QByteArray(1, '\1') + u16(2) + u16(2) + text + error << 2;
    QTest::newRow("rolled back at the first") << QByteArray(1, '\1') + u16(1) + u16(1) + error << 1;
    QTest::newRow("cut header") << QByteArray(1, '\0') + u16(0) << -1;
    QTest::newRow("unknown status") << QByteArray(1, '\2') + u16(0) + u16(1) + text << -1;
    // Status and failure number must agree: a committed batch names no failure, and in the next
    // row a rolled-back one must name one.
    QTest::newRow("committed naming a failure") << QByteArray(1, '\0') + u16(1) + u16(1) + text << -1;
    QTest::newRow("rolled back naming none") << QByteArray(1, '\1') + u16(0) + u16(1) + error << -1;
    // The failure is the first statement, so a second answer contradicts it.
    QTest::newRow("rolled back, answers past the failure") << QByteArray(1, '\1') + u16(1) + u16(2) + error + text << -1;
    // The failed statement's answer has to be a text; rows in that position are refused.
    QTest::newRow("rolled back, rows where the error goes") << QByteArray(1, '\1') + u16(1) + u16(1) + rows << -1;
    // Pages are a known kind elsewhere, but not inside a batch answer.
    QTest::newRow("unknown kind") << QByteArray(1, '\0') + u16(0) + u16(1) + item(rkPage, "p") << -1;
    QTest::newRow("fewer than counted") << QByteArray(1, '\0') + u16(0) + u16(3) + text + rows << -1;
    QTest::newRow("length past the end") << QByteArray(1, '\0') + u16(0) + u16(1) + QByteArray(1, '\2') + u32(99) + "x"
                                         << -1;
    QTest::newRow("bytes after the last") << QByteArray(1, '\0') + u16(0) + u16(1) + text + "!" << -1;
    // No items follow, so the decoder must refuse this without reading past the five header bytes.
    QTest::newRow("too many answers") << QByteArray(1, '\0') + u16(0) + u16(batch::MaxStatements + 1) << -1;
}

void tst_Batch::answerDecoding()
{
    QFETCH(QByteArray, payload);
    QFETCH(int, answers);
    const Result<BatchAnswer> decoded = decodeBatchAnswer(payload);
    if (answers < 0) {
        QVERIFY(!decoded);
        return;
    }
    QVERIFY2(decoded, qPrintable(decoded.errorString()));
    QCOMPARE(decoded->answers.size(), answers);
    QCOMPARE(encodeBatchAnswer(decoded.value()), payload);
}

void tst_Batch::transactionControl_data()
{
    QTest::addColumn<QString>("statement");
    QTest::addColumn<bool>("refused");
    // Case and leading white space must not matter, and the two-phase forms with "prepared" count
    // too. Each statement is also its row's name, passed through "%s" so that its text is never
    // read as a format.
    for (const char *s : {"begin", "BEGIN TRANSACTION", "begin immediate", "start transaction", "commit", "COMMIT WORK",
                          "end", "end transaction", "rollback", "ROLLBACK AND CHAIN", "rollback prepared 'x'", "abort",
                          "prepare transaction 'x'", "commit prepared 'x'", "  \n commit"})
        QTest::addRow("%s", s) << QString::fromLatin1(s) << true;
    // Going back to a savepoint stays inside the transaction and is allowed. The others hold a
    // control word only as part of a longer word, further inside the statement or, like "prepare
    // q", with another meaning.
    for (const char *s : {"rollback to savepoint a", "ROLLBACK TO a", "rollback transaction to savepoint a",
                          "ROLLBACK WORK TO a", "savepoint a", "release savepoint a", "select 1",
                          "insert into begin_log values (1)", "prepare q as select 1", "update t set commit = 1",
                          "create trigger x after insert on t begin select 1; end", "beginning", "endpoint", ""})
        QTest::addRow("%s", s) << QString::fromLatin1(s) << false;
}

void tst_Batch::transactionControl()
{
    QFETCH(QString, statement);
    QFETCH(bool, refused);
    QCOMPARE(controlsTransaction(statement), refused);
}

void tst_Batch::plainTransactionStatements_data()
{
    QTest::addColumn<QString>("statement");
    QTest::addColumn<bool>("plain");
    // A closing semicolon and the optional words "work" and "transaction" leave a statement plain.
    for (const char *s : {"begin", "BEGIN TRANSACTION", "begin work", "start transaction", "commit", "commit work;",
                          "end", "END TRANSACTION", "rollback", "rollback work", "abort"})
        QTest::addRow("%s", s) << QString::fromLatin1(s) << true;
    // Options would be lost in a transaction sent whole; a savepoint is no transaction of its own.
    for (const char *s : {"begin read only", "start transaction isolation level serializable", "begin immediate",
                          "begin deferrable", "commit and chain", "rollback and chain", "rollback to savepoint a",
                          "begin transaction foo", "select 1", "", "savepoint a"})
        QTest::addRow("%s", s) << QString::fromLatin1(s) << false;
}

// Stricter than the check before: "begin immediate" controls a transaction in that table but is
// not plain in this one, because of its option.
void tst_Batch::plainTransactionStatements()
{
    QFETCH(QString, statement);
    QFETCH(bool, plain);
    QCOMPARE(plainTransactionStatement(statement), plain);
}

QTEST_GUILESS_MAIN(tst_Batch)
#include "tst_batch.moc"
