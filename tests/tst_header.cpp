#include "RemoteSQLHeader.h"

#include <QTest>

using namespace remotesql;

class tst_Header : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void encodeDecode_data();
    void encodeDecode();
    void decodeIgnoresReservedAndRefusesShort();
    void chunkPlan_data();
    void chunkPlan();
    void requesterIdText_data();
    void requesterIdText();
    void noAnswerText_data();
    void noAnswerText();
    void messageTexts();
};

void tst_Header::encodeDecode_data()
{
    QTest::addColumn<quint32>("handle");
    QTest::addColumn<quint8>("kind");
    QTest::addColumn<quint32>("size");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("request") << 0x01020304u << quint8(rkSQLRequest) << 20u
                             << QByteArray::fromHex("040302010100000014000000");
    QTest::newRow("text result") << 7u << quint8(rkTextResult) << 0u
                                 << QByteArray::fromHex("070000000200000000000000");
    QTest::newRow("data result, largest") << 0xFFFFFFFFu << quint8(rkDataResult) << 204800u
                                          << QByteArray::fromHex("ffffffff0300000000200300");
}

void tst_Header::encodeDecode()
{
    QFETCH(quint32, handle);
    QFETCH(quint8, kind);
    QFETCH(quint32, size);
    QFETCH(QByteArray, bytes);

    const TRemoteSQLHeader header{handle, kind, size};
    QCOMPARE(encodeHeader(header), bytes);
    const auto decoded = decodeHeader(bytes + QByteArray("chunk"));
    QVERIFY(decoded);
    QCOMPARE(*decoded, header);
}

void tst_Header::decodeIgnoresReservedAndRefusesShort()
{
    QByteArray bytes = QByteArray::fromHex("0500000001abcdef09000000");
    const auto decoded = decodeHeader(bytes);
    QVERIFY(decoded);
    QCOMPARE(*decoded, (TRemoteSQLHeader{5, rkSQLRequest, 9}));
    QVERIFY(!decodeHeader(bytes.left(11)));
    QVERIFY(!decodeHeader(QByteArray()));
}

void tst_Header::chunkPlan_data()
{
    QTest::addColumn<qsizetype>("length");
    QTest::addColumn<int>("datagrams");
    QTest::addColumn<qsizetype>("first");
    QTest::addColumn<qsizetype>("last");

    QTest::newRow("0 bytes: nothing") << qsizetype(0) << 0 << qsizetype(0) << qsizetype(0);
    QTest::newRow("1 byte") << qsizetype(1) << 1 << qsizetype(1) << qsizetype(1);
    QTest::newRow("8180 bytes: one full datagram") << qsizetype(8180) << 1 << qsizetype(8180)
                                                   << qsizetype(8180);
    QTest::newRow("8181 bytes: 8192 + 13") << qsizetype(8181) << 2 << qsizetype(8180)
                                           << qsizetype(1);
    QTest::newRow("204800 bytes: 25 full + 312") << qsizetype(204800) << 26 << qsizetype(8180)
                                                 << qsizetype(300);
}

void tst_Header::chunkPlan()
{
    QFETCH(qsizetype, length);
    QFETCH(int, datagrams);
    QFETCH(qsizetype, first);
    QFETCH(qsizetype, last);

    const std::vector<qsizetype> plan = remotesql::chunkPlan(length);
    QCOMPARE(int(plan.size()), datagrams);
    qsizetype total = 0;
    for (qsizetype c : plan) {
        QVERIFY(c > 0 && c <= LargestChunk);
        QVERIFY(c + HeaderLength <= BufferSize);
        total += c;
    }
    QCOMPARE(total, length);
    if (datagrams > 0) {
        QCOMPARE(plan.front(), first);
        QCOMPARE(plan.back(), last);
    }
}

void tst_Header::requesterIdText_data()
{
    QTest::addColumn<quint32>("id");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << 0u << QStringLiteral("0");
    QTest::newRow("small") << 4242u << QStringLiteral("4242");
    QTest::newRow("2^31 stays unsigned") << 2147483648u << QStringLiteral("2147483648");
    QTest::newRow("largest") << 4294967295u << QStringLiteral("4294967295");
}

void tst_Header::requesterIdText()
{
    QFETCH(quint32, id);
    QFETCH(QString, text);
    QCOMPARE(remotesql::requesterIdText(id), text);
}

void tst_Header::noAnswerText_data()
{
    QTest::addColumn<qint64>("timeoutMs");
    QTest::addColumn<QString>("text");
    QTest::newRow("default") << qint64(30000) << QStringLiteral("接收端經過 30 秒仍無回應.");
    QTest::newRow("rounds down") << qint64(1499) << QStringLiteral("接收端經過 1 秒仍無回應.");
    QTest::newRow("rounds half up") << qint64(1500) << QStringLiteral("接收端經過 2 秒仍無回應.");
    QTest::newRow("under half a second") << qint64(300)
                                         << QStringLiteral("接收端經過 0 秒仍無回應.");
}

void tst_Header::noAnswerText()
{
    QFETCH(qint64, timeoutMs);
    QFETCH(QString, text);
    QCOMPARE(remotesql::noAnswerText(timeoutMs), text);
}

void tst_Header::messageTexts()
{
    QCOMPARE(tooLargeText(), QStringLiteral("傳送之資料大小超過 204800 bytes"));
    QCOMPARE(ownAddressText(QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.1")),
             QStringLiteral("接收端( IP = 10.0.0.1 )不能是本機 ( IP = 10.0.0.1 )."));
    QCOMPARE(rowsAffectedText(-1), QStringLiteral("SQL 執行完成. 共有 -1 筆資料受影響."));
    QCOMPARE(sharedMemoryText(QStringLiteral("Map12")),
             QStringLiteral("存取共用記憶體空間 Map12 時, 發生錯誤"));
    QCOMPARE(QByteArray(ChannelMessageName), QStringLiteral("BDE遠端執行SQL通話頻道").toUtf8());
}

QTEST_APPLESS_MAIN(tst_Header)
#include "tst_header.moc"
