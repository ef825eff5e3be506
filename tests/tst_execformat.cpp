// What `remotesql exec` prints, read back by parsers: JSON, CSV and TSV keep every value and
// column, the table lines up in terminal columns and lets nothing from the far end reach the
// terminal as a control character; streams and exit statuses; a reader that goes away.
#include "ServeProcess.h"
#include "TestDatabases.h"
#include "TestNet.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <clocale>
#include <cwchar>

using namespace remotesql;

namespace {
// Every awkward value in one row: repeated names, '' beside NULL beside 'NULL', bytes, CJK and
// emoji, a line break, an escape sequence, an infinity.
const QString Awkward = QStringLiteral(
        "select 2 as b, 1 as a, 3 as a, '' as empty, null as nul, 'NULL' as word, x'00ff' as bin, "
        "'中文😀' as wide, 'line1' || char(10) || 'line2' as nl, char(27) || '[31m' as esc, "
        "1e308 * 10 as inf");

// quoted is kept beside the text because it is all that tells an empty string, written as "", from
// a NULL, written as nothing.
struct Field {
    QString text;
    bool quoted = false;
};

// RFC 4180, with CR LF or LF line ends.
QList<QList<Field>> parseCsv(const QString &text)
{
    // A small state machine over the characters. Finished fields go to record and finished records
    // to records; for example 1,"" and a line end give one record of two fields, the second empty
    // but quoted.
    QList<QList<Field>> records;
    QList<Field> record;
    Field field;
    // any notes that the current line has begun, which decides at the end of the text whether an
    // unfinished record is still to be stored.
    bool inQuotes = false, any = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (inQuotes) {
            // Inside quotes a doubled quote stands for one, so "a""b" reads as a"b. This must be
            // tested before the closing quote, or the field would end at the first of the pair.
            if (c == u'"' && i + 1 < text.size() && text.at(i + 1) == u'"') {
                field.text += u'"';
                ++i;
            } else if (c == u'"') {
                inQuotes = false;
            } else {
                field.text += c;
            }
            // Inside quotes commas and line breaks are text and must not reach the separator tests
            // below.
            continue;
        }
        if (c == u'"') {
            // quoted outlasts the closing quote and is cleared only with the whole field. any is
            // set as well, so that a lone "" at the end of the text still makes a record.
            inQuotes = field.quoted = any = true;
        } else if (c == u',') {
            record << field;
            field = {};
        } else if (c == u'\r' || c == u'\n') {
            // CR LF is one line end; without skipping the LF each record would be followed by
            // another holding one empty field.
            if (c == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n')
                ++i;
            record << field;
            records << record;
            record.clear();
            field = {};
            any = false;
        } else {
            field.text += c;
            any = true;
        }
    }
    // Stores a last line that has no line end. After a line end any is false and record empty, so
    // no extra record appears.
    if (any || !record.isEmpty()) {
        record << field;
        records << record;
    }
    return records;
}

// The width on a terminal, where a character such as 中 takes two columns. wcswidth goes by
// LC_CTYPE, which initTestCase sets, and returns -1 for text with a character it cannot print.
int terminalColumns(const QString &text)
{
    const std::wstring w = text.toStdWString();
    return ::wcswidth(w.c_str(), w.size());
}
} // namespace

class tst_ExecFormat : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void json();
    void csv();
    void tsv();
    void table();
    void tableOptions();
    void readerGoneLeavesNothing();
    void maxRows_data();
    void maxRows();

private:
    struct Run {
        // Stays -1 when the program did not start or finish, a value that no test expects.
        int status = -1;
        QString out, err;
    };
    Run exec(const QStringList &args);

    // Members are destroyed in reverse order, so the server goes before the temporary directory
    // that holds its run path, and the aliases go last.
    std::unique_ptr<test::TestAliases> m_aliases;
    QTemporaryDir m_tmp;
    quint16 m_port = 0;
    QHostAddress m_a, m_b;
    std::unique_ptr<test::ServeProcess> m_server;
};

void tst_ExecFormat::initTestCase()
{
    // Has to come before any width is measured: in the default "C" locale wcswidth cannot measure
    // the Chinese text.
    QVERIFY(std::setlocale(LC_CTYPE, "C.UTF-8"));
    m_aliases = std::make_unique<test::TestAliases>();
    m_port = test::randomPort();
    // Server and client share the port number but not the address: the server gets m_b, and exec
    // binds to m_a. Each also has a run directory of its own, runB and runA.
    m_a = test::randomLoopback();
    m_b = test::randomLoopback();
    m_server = std::make_unique<test::ServeProcess>(m_b, m_port, QStringList{QStringLiteral("--timeout"), QStringLiteral("5000")},
                                                    test::machineEnvironment(m_tmp.filePath(QStringLiteral("runB"))));
    QVERIFY2(m_server->started(), qPrintable(m_server->output()));
}

// Runs the program to its end and collects both streams. args follow the fixed options, so a
// caller adds its own options, then the server's address and the statement.
tst_ExecFormat::Run tst_ExecFormat::exec(const QStringList &args)
{
    QProcess p;
    p.setProcessEnvironment(test::machineEnvironment(m_tmp.filePath(QStringLiteral("runA"))));
    p.start(test::programPath(QStringLiteral("cli/remotesql")),
            QStringList{QStringLiteral("exec"), QStringLiteral("--bind"), m_a.toString(), QStringLiteral("--port"),
                        QString::number(m_port)} + args);
    Run r;
    // After 20 seconds the Run goes back with status -1, and the caller's status check fails.
    if (!p.waitForFinished(20000))
        return r;
    r.status = p.exitCode();
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

void tst_ExecFormat::json()
{
    const Run r = exec({QStringLiteral("--format"), QStringLiteral("json"), m_b.toString(), Awkward});
    QCOMPARE(r.status, 0);
    QCOMPARE(r.err, QString());
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(r.out.toUtf8(), &error);
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
    const QJsonArray columns = doc.object().value(QStringLiteral("columns")).toArray();
    QStringList names, types;
    // Columns come as an array of objects, which keeps their order and both columns named "a"; an
    // object keyed by name would hold only one of them.
    for (const QJsonValue &c : columns) {
        names << c.toObject().value(QStringLiteral("name")).toString();
        types << c.toObject().value(QStringLiteral("type")).toString();
    }
    QCOMPARE(names, (QStringList{"b", "a", "a", "empty", "nul", "word", "bin", "wide", "nl", "esc", "inf"}));
    QCOMPARE(types.at(6), QStringLiteral("bytes"));
    QCOMPARE(types.at(10), QStringLiteral("float"));
    const QJsonArray rows = doc.object().value(QStringLiteral("rows")).toArray();
    QCOMPARE(rows.size(), 1);
    // A row is an array matched to the columns by position, so the two "a" values, 1 and 3, both
    // survive.
    const QJsonArray row = rows.at(0).toArray();
    QCOMPARE(row.at(0).toInteger(), 2);
    QCOMPARE(row.at(1).toInteger(), 1);
    QCOMPARE(row.at(2).toInteger(), 3);
    // Three look-alikes must stay apart: an empty string, a JSON null and the text "NULL".
    QVERIFY(row.at(3).isString() && row.at(3).toString().isEmpty());
    QVERIFY(row.at(4).isNull());
    QCOMPARE(row.at(5).toString(), QStringLiteral("NULL"));
    // Bytes travel as base64, 00 ff being "AP8=". The expected value needs its length because it
    // begins with a NUL.
    QCOMPARE(QByteArray::fromBase64(row.at(6).toString().toLatin1()), QByteArray("\x00\xff", 2));
    QCOMPARE(row.at(7).toString(), QStringLiteral("中文😀"));
    QCOMPARE(row.at(8).toString(), QStringLiteral("line1\nline2"));
    QCOMPARE(row.at(9).toString(), QStringLiteral("\x1b[31m"));
    QCOMPARE(row.at(10).toString(), QStringLiteral("Infinity")); // not null
}

void tst_ExecFormat::csv()
{
    const Run r = exec({QStringLiteral("--format"), QStringLiteral("csv"), m_b.toString(), Awkward});
    QCOMPARE(r.status, 0);
    const QList<QList<Field>> records = parseCsv(r.out);
    // Header and one row: the line feed within the nl value is quoted and does not start a third
    // record.
    QCOMPARE(records.size(), 2);
    QCOMPARE(records[0].size(), 11);
    QCOMPARE(records[0][1].text, QStringLiteral("a"));
    QCOMPARE(records[0][2].text, QStringLiteral("a"));
    const QList<Field> &row = records[1];
    QCOMPARE(row.size(), 11);
    QVERIFY(row[3].text.isEmpty() && row[3].quoted);   // the empty string: ""
    QVERIFY(row[4].text.isEmpty() && !row[4].quoted);  // NULL: an empty field
    QCOMPARE(row[5].text, QStringLiteral("NULL"));
    QCOMPARE(row[7].text, QStringLiteral("中文😀"));
    QCOMPARE(row[8].text, QStringLiteral("line1\nline2"));
    QCOMPARE(row[10].text, QStringLiteral("Infinity"));
}

void tst_ExecFormat::tsv()
{
    const Run r = exec({QStringLiteral("--format"), QStringLiteral("tsv"), m_b.toString(), Awkward});
    QCOMPARE(r.status, 0);
    // Splitting on every line feed is right here, since TSV writes a line break within a value as
    // a backslash and an n, which keeps a row on one line.
    const QStringList lines = r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    const QStringList row = lines[1].split(QLatin1Char('\t'));
    QCOMPARE(row.size(), 11);
    // The reverse of CSV: here the empty field is the empty string, and NULL has the mark \N.
    QCOMPARE(row[3], QString());
    QCOMPARE(row[4], QStringLiteral("\\N"));
    QCOMPARE(row[8], QStringLiteral("line1\\nline2"));
}

void tst_ExecFormat::table()
{
    const Run r = exec({m_b.toString(), Awkward});
    QCOMPARE(r.status, 0);
    QVERIFY2(!r.out.contains(QChar(0x1b)), "an escape sequence reached the terminal");
    const QStringList lines = r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 4); // header, rule, one row on one line, count
    QCOMPARE(lines[3], QStringLiteral("(1 row)"));
    // The column separators stand at the same terminal column on every line.
    const auto separators = [](const QString &line) {
        QList<int> at;
        for (qsizetype i = 0; i < line.size(); ++i) {
            if (line.at(i) == u'|' || line.at(i) == u'+')
                at << terminalColumns(line.left(i));
        }
        return at;
    };
    // Eleven columns have ten separators between them.
    QCOMPARE(separators(lines[0]).size(), 10);
    QCOMPARE(separators(lines[1]), separators(lines[0]));
    QCOMPARE(separators(lines[2]), separators(lines[0]));
    const QStringList cells = lines[2].split(QLatin1Char('|'));
    // A real NULL is shown as (null), which sets it apart from the text NULL in the next cell.
    QCOMPARE(cells[4].trimmed(), QStringLiteral("(null)"));
    QCOMPARE(cells[5].trimmed(), QStringLiteral("NULL"));
    QCOMPARE(cells[8].trimmed(), QStringLiteral("line1↵line2")); // a line break has a sign of its own
    // The escape character is spelled out as the four characters \x1b, so the terminal shows it
    // and does not act on it.
    QCOMPARE(cells[9].trimmed(), QStringLiteral("\\x1b[31m"));
}

void tst_ExecFormat::tableOptions()
{
    const Run r = exec({QStringLiteral("--null"), QStringLiteral("∅"), QStringLiteral("-t"), m_b.toString(),
                        QStringLiteral("select null as x, 1 as y")});
    QCOMPARE(r.status, 0);
    // With -t the header, the rule and the row count are gone and only the data line is left;
    // --null supplies the text shown for NULL.
    QCOMPARE(r.out, QStringLiteral("∅ | 1\n"));
}

void tst_ExecFormat::readerGoneLeavesNothing()
{
    const QString runtime = m_tmp.filePath(QStringLiteral("runA"));
    // Taken before the program runs, to be compared by name afterwards. QDir::System is needed to
    // list sockets and other special files, which entryList would otherwise leave out.
    const QStringList shm = QDir(QStringLiteral("/dev/shm")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    // In the bash command the program's path arrives as $0 and its arguments as $@, which spares
    // any quoting. PIPESTATUS[0] is the program's own status; the pipeline's would be that of
    // head.
    QProcess p;
    p.setProcessEnvironment(test::machineEnvironment(runtime));
    // `| head -c 1`: the reader of its output goes away after the first byte.
    p.start(QStringLiteral("bash"),
            {QStringLiteral("-c"), QStringLiteral("\"$0\" \"$@\" | head -c 1 >/dev/null; exit ${PIPESTATUS[0]}"),
             test::programPath(QStringLiteral("cli/remotesql")), QStringLiteral("exec"), QStringLiteral("--bind"),
             m_a.toString(), QStringLiteral("--port"), QString::number(m_port), m_b.toString(),
             QStringLiteral("select * from orders a, orders b limit 3000")});
    // The statement joins orders with itself for up to 3000 rows, so that there is still output to
    // write after head has gone.
    QVERIFY(p.waitForFinished(20000));
    // 141 is 128 + 13, the status a shell reports for a program ended by SIGPIPE.
    QCOMPARE(p.exitCode(), 141); // it saw EPIPE and ended in order
    // The same directory serves the runs made through exec, so this also fails on anything an
    // earlier test left there.
    QCOMPARE(QDir(runtime).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot), QStringList());
    QCOMPARE(QDir(QStringLiteral("/dev/shm")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot), shm);
}

void tst_ExecFormat::maxRows_data()
{
    // The statement comes last in each list, because maxRows puts the server's address just before
    // it.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("lines"); // of standard output
    QTest::addColumn<QString>("err");
    // The order by fixes which rows are the first ones, and maxRows relies on that.
    const QString customers = QStringLiteral("select CustNo from customer order by CustNo");
    // Two rows and the CSV header make 3 lines. The run still counts as a success, and the cut is
    // told on standard error only.
    QTest::newRow("fewer than the result") << QStringList{QStringLiteral("--format"), QStringLiteral("csv"), QStringLiteral("--max-rows"), QStringLiteral("2"), customers}
                                           << 0 << 3 << QStringLiteral("remotesql: stopped after 2 rows (--max-rows)\n");
    QTest::newRow("none, the header alone") << QStringList{QStringLiteral("--format"), QStringLiteral("csv"), QStringLiteral("--max-rows=0"), customers}
                                            << 0 << 1 << QStringLiteral("remotesql: stopped after 0 rows (--max-rows)\n");
    // The limit equals the result's 55 rows, so nothing was cut and no note appears. ndjson has no
    // header, hence 55 lines.
    QTest::newRow("as many as the result") << QStringList{QStringLiteral("--format"), QStringLiteral("ndjson"), QStringLiteral("--max-rows"), QStringLiteral("55"), customers}
                                           << 0 << 55 << QString();
    // A table adds three lines, header, rule and count: 55 + 3 = 58, and 3 + 3 = 6 for the cut one
    // below.
    QTest::newRow("more than the result") << QStringList{QStringLiteral("--max-rows"), QStringLiteral("1000"), customers}
                                          << 0 << 58 << QString();
    QTest::newRow("a table, cut") << QStringList{QStringLiteral("--max-rows"), QStringLiteral("3"), customers}
                                  << 0 << 6 << QStringLiteral("remotesql: stopped after 3 rows (--max-rows)\n");
    // A bad option value ends with status 2 and no output at all.
    QTest::newRow("negative") << QStringList{QStringLiteral("--max-rows"), QStringLiteral("-1"), customers} << 2 << 0
                              << QStringLiteral("remotesql exec: --max-rows: not a number of rows: '-1'");
    QTest::newRow("not a number") << QStringList{QStringLiteral("--max-rows"), QStringLiteral("ten"), customers} << 2 << 0
                                  << QStringLiteral("remotesql exec: --max-rows: not a number of rows: 'ten'");
    // The window is a number of MiB.
    QTest::newRow("a window of none") << QStringList{QStringLiteral("--max-result-mb"), QStringLiteral("0"), customers} << 2 << 0
                                      << QStringLiteral("remotesql exec: --max-result-mb: not a number of MiB from 1 to 1048576: '0'");
    QTest::newRow("a window of 1 MiB") << QStringList{QStringLiteral("--max-result-mb"), QStringLiteral("1"), QStringLiteral("--format"),
                                                      QStringLiteral("csv"), customers}
                                       << 0 << 56 << QString();
}

void tst_ExecFormat::maxRows()
{
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(int, lines);
    QFETCH(QString, err);
    // Inserting before the last item turns --max-rows, 3, statement into --max-rows, 3, address,
    // statement.
    args.insert(args.size() - 1, m_b.toString());
    const Run r = exec(args);
    QCOMPARE(r.status, status);
    // Counting line feeds works for each format, as CSV's CR LF contains exactly one.
    QCOMPARE(r.out.count(QLatin1Char('\n')), lines);
    // On success standard error must match exactly, so an unexpected note fails the test; for
    // refused options only its beginning is compared.
    if (status == 0)
        QCOMPARE(r.err, err);
    else
        QVERIFY2(r.err.startsWith(err), qPrintable(r.err));
    // The rows kept are the first ones.
    if (status == 0 && lines > 1 && args.contains(QStringLiteral("csv")))
        QCOMPARE(r.out.split(QStringLiteral("\r\n")).value(1), QStringLiteral("1221"));
}

QTEST_GUILESS_MAIN(tst_ExecFormat)
#include "tst_execformat.moc"
