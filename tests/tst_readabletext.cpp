// The channel's texts as people read them: every known text in English and, under a zh_TW
// locale, in its original wording byte for byte; any other text passed through.
#include "ReadableText.h"
#include "RemoteSQLHeader.h"

#include <QCoreApplication>
#include <QTest>

using namespace remotesql;

// Both tests are table-driven. texts() checks what readableText() shows under three locales, and
// rowsAffected() checks the count read back out of a text.
class tst_ReadableText : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void texts_data();
    void texts();
    void rowsAffected_data();
    void rowsAffected();
};

void tst_ReadableText::texts_data()
{
    QTest::addColumn<QString>("wire");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("chinese");
    // The parameters are QStrings so that rows can mix plain literals, QStringLiteral and the
    // results of the text functions.
    const auto row = [](const char *name, const QString &wire, const QString &english, const QString &chinese) {
        QTest::newRow(name) << wire << english << chinese;
    };
    // This wire text ends with a line break that neither reading keeps. The three counts also
    // cover the English plural: 1 gives "row", 0 and 123456 give "rows".
    row("rows affected, one", rowsAffectedText(1) + QStringLiteral("\r\n"), "SQL done: 1 row affected.",
        QStringLiteral("SQL 執行完成. 共有 1 筆資料受影響."));
    row("rows affected, none", rowsAffectedText(0), "SQL done: 0 rows affected.", QStringLiteral("SQL 執行完成. 共有 0 筆資料受影響."));
    row("rows affected, many", rowsAffectedText(123456), "SQL done: 123456 rows affected.",
        QStringLiteral("SQL 執行完成. 共有 123456 筆資料受影響."));
    // The argument is in milliseconds. 700 must read as 1 second, not 0, and 30000 in the next row
    // as 30.
    row("no answer, one second", noAnswerText(700), "No answer from the other machine after 1 second.",
        QStringLiteral("接收端經過 1 秒仍無回應."));
    row("no answer, thirty seconds", noAnswerText(30000), "No answer from the other machine after 30 seconds.",
        QStringLiteral("接收端經過 30 秒仍無回應."));
    row("size", tooLargeText(), "The data is larger than 204800 bytes.", QStringLiteral("傳送之資料大小超過 204800 bytes"));
    row("own address", ownAddressText(QStringLiteral("10.0.0.5"), QStringLiteral("10.0.0.5")),
        "The destination (10.0.0.5) cannot be this machine (10.0.0.5).", QStringLiteral("接收端( IP = 10.0.0.5 )不能是本機 ( IP = 10.0.0.5 )."));
    row("shared memory", sharedMemoryText(QStringLiteral("/remotesql-1-2")), "Shared memory /remotesql-1-2 could not be used.",
        QStringLiteral("存取共用記憶體空間 /remotesql-1-2 時, 發生錯誤"));
    // Only the frame around the reason is translated; "Connection refused" stays as it came in
    // both languages.
    row("unreachable", unreachableText(QStringLiteral("10.0.0.9"), 2267, QStringLiteral("Connection refused")),
        "10.0.0.9 port 2267 cannot be reached: Connection refused", QStringLiteral("無法連到 10.0.0.9 的埠 2267: Connection refused"));
    // The wire wording is already English here, yet it cannot simply pass through: "1 rows taken"
    // must become "1 row taken". The size, 0.5, is carried over as written.
    row("window full, one row",
        QStringLiteral("The result is larger than the window of 0.5 MiB: 1 rows taken. Raise it with --max-result-mb or "
                       "REMOTESQL_MAX_RESULT_MB, or narrow the statement."),
        "The result is larger than the window of 0.5 MiB: 1 row taken. Raise it with --max-result-mb or "
        "REMOTESQL_MAX_RESULT_MB, or narrow the statement.",
        QStringLiteral("查詢結果超過 0.5 MiB 的視窗上限, 已取得 1 筆資料. 請以 --max-result-mb 或 REMOTESQL_MAX_RESULT_MB "
                       "調整上限, 或縮小查詢範圍."));
    row("window full, many rows",
        QStringLiteral("The result is larger than the window of 256 MiB: 8123456 rows taken. Raise it with --max-result-mb or "
                       "REMOTESQL_MAX_RESULT_MB, or narrow the statement."),
        "The result is larger than the window of 256 MiB: 8123456 rows taken. Raise it with --max-result-mb or "
        "REMOTESQL_MAX_RESULT_MB, or narrow the statement.",
        QStringLiteral("查詢結果超過 256 MiB 的視窗上限, 已取得 8123456 筆資料. 請以 --max-result-mb 或 "
                       "REMOTESQL_MAX_RESULT_MB 調整上限, 或縮小查詢範圍."));
    // Anything else, as it was (but the wire's line ends).
    row("a database's error", QStringLiteral("near \"selec\": syntax error\r\n"), "near \"selec\": syntax error",
        QStringLiteral("near \"selec\": syntax error"));
    // A line break inside the text shrinks from CR LF to LF, and the one at the end is dropped.
    row("two lines", QStringLiteral("first\r\nsecond\r\n"), "first\nsecond", QStringLiteral("first\nsecond"));
    // One of ours followed by a notice: each line read on its own.
    row("rows affected, then a notice",
        rowsAffectedText(0) + QStringLiteral("\r\nThe transaction this statement left open was rolled back\r\n"),
        "SQL done: 0 rows affected.\nThe transaction this statement left open was rolled back",
        QStringLiteral("SQL 執行完成. 共有 0 筆資料受影響.\nThe transaction this statement left open was rolled back"));
    // The first line is recognised and translated, while the second is unknown and stays English
    // even in the Chinese reading.
    row("no answer, then why", noAnswerText(2000) + QStringLiteral("\r\nplain datagrams came from 10.0.0.9"),
        "No answer from the other machine after 2 seconds.\nplain datagrams came from 10.0.0.9",
        QStringLiteral("接收端經過 2 秒仍無回應.\nplain datagrams came from 10.0.0.9"));
    // An x where the number belongs means the text is not recognised, so the English reading keeps
    // the Chinese wording too.
    row("almost rows affected", QStringLiteral("SQL 執行完成. 共有 x 筆資料受影響."), QStringLiteral("SQL 執行完成. 共有 x 筆資料受影響."),
        QStringLiteral("SQL 執行完成. 共有 x 筆資料受影響."));
    row("empty", QString(), "", QString());
}

// Each installTranslation() call replaces the language of the one before, so the same wire text is
// read three times. German follows English and must still give English. The last call puts English
// back after Chinese, so the language does not carry over into later tests.
void tst_ReadableText::texts()
{
    QFETCH(QString, wire);
    QFETCH(QString, english);
    QFETCH(QString, chinese);
    installTranslation(QLocale(QStringLiteral("en_US")));
    QCOMPARE(readableText(wire), english);
    installTranslation(QLocale(QStringLiteral("de_DE"))); // no translation: English
    QCOMPARE(readableText(wire), english);
    installTranslation(QLocale(QStringLiteral("zh_TW")));
    QCOMPARE(readableText(wire), chinese);
    installTranslation(QLocale(QStringLiteral("en_US")));
}

void tst_ReadableText::rowsAffected_data()
{
    QTest::addColumn<QString>("wire");
    // The rows below mark a text without a count with -2, because -1 is itself a count that one of
    // them expects.
    QTest::addColumn<qint64>("rows"); // -1: not the rows-affected text
    QTest::newRow("plain") << rowsAffectedText(7) << qint64(7);
    // One line end after the text is accepted. A further line, as in the last row, means there is
    // no count at all, even though the first line alone would give 7.
    QTest::newRow("with the wire's line end") << rowsAffectedText(7) + QStringLiteral("\r\n") << qint64(7);
    QTest::newRow("negative") << rowsAffectedText(-1) << qint64(-1);
    QTest::newRow("another text") << QStringLiteral("syntax error") << qint64(-2);
    QTest::newRow("a second line") << rowsAffectedText(7) + QStringLiteral("\r\nmore\r\n") << qint64(-2);
}

void tst_ReadableText::rowsAffected()
{
    QFETCH(QString, wire);
    QFETCH(qint64, rows);
    // The qualifier is needed: inside the class, the plain name finds this test slot and hides the
    // free function.
    const std::optional<qint64> got = remotesql::rowsAffected(wire);
    // For the other rows the whole optional is compared, so a missing count fails the check
    // instead of being dereferenced.
    if (rows == -2)
        QVERIFY(!got);
    else
        QCOMPARE(got, std::optional<qint64>(rows));
}

// This main creates a QCoreApplication but no GUI. Qt installs translators on that object, so it
// has to exist before texts() runs.
QTEST_GUILESS_MAIN(tst_ReadableText)
#include "tst_readabletext.moc"
