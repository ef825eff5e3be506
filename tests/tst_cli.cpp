// The command line as a person and a script use it, through real processes against a served
// machine: arguments anywhere before "--", HOST:PORT and the REMOTESQL_* environment, help,
// scripts cut into statements with the failing one's line, the channel's texts in English and
// in Traditional Chinese, JSON for rows affected, --null in every text format, expanded
// display, line breaks in values, timing, and a write that fails; and what each command opens
// or creates at start.
#include "ServeProcess.h"
#include "TestDatabases.h"
#include "TestNet.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <map>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace remotesql;

// One server process, started once in initTestCase() for address m_b, answers the rows of these
// tests, while run() and statementSizes() start a fresh client for each statement and compare its
// exit status and two output streams. Qt Test runs the slots in declaration order and the data
// rows in the order they were added. That order matters: tables made through the server outlast
// the row that made them, and later rows count on their contents.
class tst_Cli : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this before the first test. If a check in it fails, the tests are not run, so
    // they may take the server, the addresses and the files as ready.
    void initTestCase();
    void exec_data();
    void exec();
    void statementSizes_data();
    void statementSizes();
    void writeFailureIsReported();
    void projectTextsWithoutDisplay_data();
    void projectTextsWithoutDisplay();
    void startTouchesOnlyWhatItUses_data();
    void startTouchesOnlyWhatItUses();

private:
    // A process that did not start or did not end within run()'s limit leaves status at -1. One
    // that crashed gets 1000 plus its code. Ordinary exit codes lie between 0 and 255, so neither
    // can pass for a status that a row expects.
    struct Run {
        int status = -1;
        QString out, err;
    };
    Run run(const QStringList &args, const QStringList &env = {}, const QByteArray &input = {},
            const QString &outputFile = {});
    // Expands the {…} marks that rows carry for values chosen at run time. run() applies it to
    // arguments and to environment values, but not to standard input or to the expected patterns,
    // which is why those match an address with \S+.
    QString fill(QString text) const;

    std::unique_ptr<test::TestAliases> m_aliases;
    // Members are destroyed in reverse order, so the server declared below is gone before this
    // folder, which holds the server's files, is removed.
    QTemporaryDir m_tmp;
    // The same port number serves every address here. Picking {B}, {SILENT} or {NOBODY} as the
    // host therefore chooses between an answer, a time-out and a refusal without any change of
    // port.
    quint16 m_port = 0;
    QHostAddress m_a, m_b, m_silent;
    QHostAddress m_nobody; // nothing holds the port there
    QUdpSocket m_hole; // holds the port on m_silent and never answers
    std::unique_ptr<test::ServeProcess> m_server;
    QString m_script;
};

void tst_Cli::initTestCase()
{
    m_aliases = std::make_unique<test::TestAliases>();
    m_port = test::randomPort();
    m_a = test::randomLoopback();
    m_b = test::randomLoopback();
    m_silent = test::randomLoopback();
    m_nobody = test::randomLoopback();
    // The bind has to succeed for two groups of rows. A datagram sent to a bound port is accepted
    // and left unread, so the sender times out instead of being refused, and a client told to use
    // this address as its own finds the port taken.
    QVERIFY(m_hole.bind(m_silent, m_port));
    // The server gets the folder runB and the clients get runA, so the two behave as separate
    // machines even though they run on one.
    m_server = std::make_unique<test::ServeProcess>(m_b, m_port, QStringList{QStringLiteral("--timeout"), QStringLiteral("5000")},
                                                    test::machineEnvironment(m_tmp.filePath(QStringLiteral("runB"))));
    QVERIFY2(m_server->started(), qPrintable(m_server->output()));
    // The user's own defaults for exec, good and bad.
    const QList<std::pair<QString, QByteArray>> configs{
            {QStringLiteral("remotesql.conf"), "[exec]\nhost = " + m_b.toString().toUtf8() + "\nformat = csv\ntimeout = 5000\n"},
            {QStringLiteral("bad-format.conf"), "[exec]\nformat = xml\n"},
            {QStringLiteral("bad-port.conf"), "[exec]\nport = 0\n"},
            {QStringLiteral("typo.conf"), "[exec]\nhots = x\n[exce]\nformat = csv\n"},
            {QStringLiteral("huge.conf"), "[exec]\n; " + QByteArray(70000, 'x') + "\n"}};
    // Each QFile closes at the end of its pass, which flushes the text before a client reads it.
    // huge.conf comes to 7 + 2 + 70000 + 1 = 70010 bytes, past the 65536 that its row expects as
    // the limit.
    for (const auto &[name, text] : configs) {
        QFile f(m_tmp.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    m_script = m_tmp.filePath(QStringLiteral("script.sql"));
    QFile f(m_script);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The third statement has a semicolon inside a quoted string and runs over two lines. A
    // splitter that cut at each semicolon or line end would break it, and the row for a script
    // from a file looks for the value a;b to show that it did not.
    f.write("-- a script\nselect 1 as one;\nselect 2 as two;\n\nselect 'a;b'\n  as three_x;\n");
}

// The text is taken by value, so the caller's string keeps its marks. Replacement goes mark by
// mark over the whole text, so "{B}:{PORT}" becomes the server's address, a colon and the port
// number. An unknown mark stays as it is.
QString tst_Cli::fill(QString text) const
{
    text.replace(QLatin1String("{A}"), m_a.toString());
    text.replace(QLatin1String("{B}"), m_b.toString());
    text.replace(QLatin1String("{SILENT}"), m_silent.toString());
    text.replace(QLatin1String("{NOBODY}"), m_nobody.toString());
    text.replace(QLatin1String("{PORT}"), QString::number(m_port));
    text.replace(QLatin1String("{FILE}"), m_script);
    text.replace(QLatin1String("{TMP}"), m_tmp.path());
    return text;
}

// Runs remotesql on machine A: REMOTESQL_BIND and REMOTESQL_PORT say where, unless `env`
// (NAME=VALUE, or NAME= to remove) says otherwise.
tst_Cli::Run tst_Cli::run(const QStringList &args, const QStringList &env, const QByteArray &input,
                          const QString &outputFile)
{
    QProcessEnvironment e = test::machineEnvironment(m_tmp.filePath(QStringLiteral("runA")));
    e.insert(QStringLiteral("REMOTESQL_BIND"), m_a.toString());
    e.insert(QStringLiteral("REMOTESQL_PORT"), QString::number(m_port));
    // LC_ALL, LC_MESSAGES and LANGUAGE take precedence over LANG when the language of messages is
    // chosen. Unless they are removed, the settings of whoever runs the tests would decide between
    // English and Chinese, and a row that sets LANG would have no effect.
    e.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    e.remove(QStringLiteral("LC_ALL"));
    e.remove(QStringLiteral("LC_MESSAGES"));
    e.remove(QStringLiteral("LANGUAGE"));
    // A host inherited from the surrounding environment would turn the rows that expect "HOST is
    // needed" or "is no host" into ordinary runs.
    e.remove(QStringLiteral("REMOTESQL_HOST"));
    e.remove(QStringLiteral("REMOTESQL_TIMEOUT"));
    // The pairs come after the defaults above and are applied in order, so a row overrides a
    // default and a later pair overrides an earlier one of the same name.
    for (const QString &pair : env) {
        // Each entry must contain an '='. The first one splits it, so a value may hold more of
        // them. In "REMOTESQL_PORT=9" it is at 14 of 16 characters and the value is "9". In
        // "XDG_RUNTIME_DIR=" it is the last character, at 15 of 16, and the variable is removed
        // instead of being set to an empty text.
        const qsizetype eq = pair.indexOf(QLatin1Char('='));
        if (eq == pair.size() - 1)
            e.remove(pair.left(eq));
        else
            e.insert(pair.left(eq), fill(pair.mid(eq + 1)));
    }
    QStringList filled;
    for (const QString &a : args)
        filled << fill(a);
    QProcess p;
    p.setProcessEnvironment(e);
    // The redirection has to be set before start(). With it, the output goes to that file and
    // Run::out stays empty.
    if (!outputFile.isEmpty())
        p.setStandardOutputFile(outputFile);
    p.start(test::programPath(QStringLiteral("cli/remotesql")), filled);
    p.write(input);
    // The channel closes once the pending input is written, and the client then sees the end of
    // its standard input. Without this, a client that reads a script from there would wait for
    // more until the limit below. Empty input gives it an empty pipe, not a terminal.
    p.closeWriteChannel();
    Run r;
    // Covers both a start that failed and a client still running after 30 seconds. In the second
    // case the QProcess destructor kills the client on return.
    if (!p.waitForFinished(30000))
        return r;
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : 1000 + p.exitCode();
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

void tst_Cli::exec_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("env");
    QTest::addColumn<QByteArray>("input");
    // The rows use four values: 0 for success, 1 when the other machine cannot be reached or a
    // file cannot be read, 2 for wrong arguments or settings, and 3 when the far end or its
    // database refuses a statement.
    QTest::addColumn<int>("status");
    // Both patterns are searched for anywhere in the text, so a row that means the whole output
    // must anchor with ^ and $. They also use [\s\S] where a match has to cross lines, since a
    // plain dot stops at a line break.
    QTest::addColumn<QString>("out"); // a pattern standard output must match
    QTest::addColumn<QString>("err"); // a pattern standard error must match

    const QString none = QStringLiteral("^$");
    const QStringList noEnv;
    // Arguments.
    QTest::newRow("option after the statement") << QStringList{"exec", "{B}", "select 1 as one", "-t"} << noEnv << QByteArray()
                                                << 0 << "^ *1\\n$" << none;
    QTest::newRow("option between host and statement") << QStringList{"exec", "{B}", "--format", "csv", "select 1 as one"}
                                                       << noEnv << QByteArray() << 0 << "^one\\r\\n1\\r\\n$" << none;
    QTest::newRow("-- then a statement starting with a dash")
            << QStringList{"exec", "-t", "--", "{B}", "-- note\nselect 5 as five"} << noEnv << QByteArray() << 0 << "^ *5\\n$" << none;
    QTest::newRow("a statement opening with a comment is no option")
            << QStringList{"exec", "-t", "{B}", "-- note\nselect 5 as five"} << noEnv << QByteArray() << 0 << "^ *5\\n$" << none;
    QTest::newRow("without exec") << QStringList{"{B}", "select 6 as six"} << noEnv << QByteArray() << 0 << "six" << none;
    // Without exec, an address is accepted as the host, as in the row above, but a plain word is
    // taken for a command. The message has to name the way round that.
    QTest::newRow("a bare word is no host") << QStringList{"fly", "select 1"} << noEnv << QByteArray() << 2 << none
                                            << "no command 'fly' \\(a host of that name: remotesql exec fly\\)";
    QTest::newRow("help") << QStringList{"help"} << noEnv << QByteArray() << 0 << "remotesql exec" << none;
    QTest::newRow("help exec") << QStringList{"help", "exec"} << noEnv << QByteArray() << 0
                               << "own transaction[\\s\\S]*REMOTESQL_HOST[\\s\\S]*REMOTESQL_TIMEOUT" << none;
    QTest::newRow("help serve") << QStringList{"help", "serve"} << noEnv << QByteArray() << 0 << "remotesql serve" << none;
    QTest::newRow("help keygen") << QStringList{"help", "keygen"} << noEnv << QByteArray() << 0 << "remotesql keygen > FILE" << none;
    QTest::newRow("help of no command") << QStringList{"help", "nope"} << noEnv << QByteArray() << 2 << none << "no command 'nope'";
    QTest::newRow("two statements") << QStringList{"exec", "{B}", "select 1", "select 2"} << noEnv << QByteArray() << 2 << none
                                    << "one statement only";
    // One transaction: all of the script or nothing of it.
    QTest::newRow("one transaction applied")
            << QStringList{"exec", "-1", "-t", "{B}", "-"} << noEnv
            << QByteArray("create table if not exists onetx (a integer primary key);\ninsert into onetx values (1);\n"
                          "insert into onetx values (2);\nselect count(*) from onetx;\n")
            << 0 << "^SQL done: 0 rows affected.\\nSQL done: 1 row affected.\\nSQL done: 1 row affected.\\n *2\\n$" << none;
    QTest::newRow("one transaction rolled back at its failing line")
            << QStringList{"exec", "--single-transaction", "{B}", "-"} << noEnv
            << QByteArray("insert into onetx values (3);\n\ninsert into onetx values (1);\ninsert into onetx values (4);\n")
            << 3 << "^SQL done: 1 row affected.\\n$"
            << "^standard input:3: UNIQUE constraint failed: onetx.a\\nremotesql exec: the transaction was rolled back at "
               "standard input:3; none of its statements was applied\\n$";
    // Looks for both the value inserted before the failure and the one after it: 3 would remain if
    // the rollback had not happened, 4 if the script had gone on.
    QTest::newRow("nothing of the rolled back transaction stays")
            << QStringList{"exec", "-t", "{B}", "select count(*) from onetx where a in (3, 4)"} << noEnv << QByteArray() << 0
            << "^ *0\\n$" << none;
    // Standard output must be empty here, so not even the insert before the commit is reported.
    // That differs from the failing key above, where the first insert had already been printed.
    QTest::newRow("one transaction refuses a commit inside")
            << QStringList{"exec", "-1", "{B}", "-"} << noEnv << QByteArray("insert into onetx values (5);\ncommit;\n") << 3
            << none << "begins or ends a transaction";
    QTest::newRow("one transaction from an argument of two statements")
            << QStringList{"exec", "-1", "-t", "{B}", "insert into onetx values (6); select count(*) from onetx where a = 6"}
            << noEnv << QByteArray() << 0 << "^SQL done: 1 row affected.\\n *1\\n$" << none;
    QTest::newRow("one transaction and --continue") << QStringList{"exec", "-1", "--continue", "{B}", "-"} << noEnv
                                                    << QByteArray("select 1;") << 2 << none << "one or the other";
    // Connection defaults.
    QTest::newRow("HOST:PORT over the environment's port") << QStringList{"exec", "-t", "{B}:{PORT}", "select 7"}
                                                           << QStringList{"REMOTESQL_PORT=9"} << QByteArray() << 0 << "^7\\n$" << none;
    // The port in HOST:PORT silently wins over the environment, as the row above shows, but
    // against a port given on the same command line the two are a contradiction and nothing is
    // run.
    QTest::newRow("HOST:PORT against --port") << QStringList{"exec", "--port", "9", "{B}:{PORT}", "select 7"} << noEnv
                                              << QByteArray() << 2 << none << "two ports";
    QTest::newRow("host from the environment") << QStringList{"exec", "-t", "select 8"} << QStringList{"REMOTESQL_HOST={B}"}
                                               << QByteArray() << 0 << "^8\\n$" << none;
    QTest::newRow("a statement without exec, host from the environment") << QStringList{"-t", "select 9"}
                                            << QStringList{"REMOTESQL_HOST={B}"} << QByteArray() << 0 << "^9\\n$" << none;
    QTest::newRow("only a statement, host from the environment") << QStringList{"select 10 as ten"}
                                            << QStringList{"REMOTESQL_HOST={B}"} << QByteArray() << 0 << "ten" << none;
    // With the host known from elsewhere, the single argument left is the statement. Both "-" and
    // an empty text in that place mean a script on standard input.
    QTest::newRow("standard input, host from the environment") << QStringList{"exec", "-t", "-"}
                                            << QStringList{"REMOTESQL_HOST={B}"} << QByteArray("select 11;\n") << 0
                                            << "^11\\n$" << none;
    QTest::newRow("an empty statement, host from the environment") << QStringList{"exec", "-t", ""}
                                            << QStringList{"REMOTESQL_HOST={B}"} << QByteArray("select 12;\n") << 0
                                            << "^12\\n$" << none;
    // The file gives csv as the format as well as the host, so the header line and the \r\n line
    // ends show that both settings were taken.
    QTest::newRow("host and format from remotesql.conf") << QStringList{"exec", "select 1 as one"}
                                                         << QStringList{"REMOTESQL_CONFIG={TMP}/remotesql.conf"} << QByteArray()
                                                         << 0 << "^one\\r\\n1\\r\\n$" << none;
    QTest::newRow("a statement alone, host from remotesql.conf") << QStringList{"select 2 as two"}
                                                                 << QStringList{"REMOTESQL_CONFIG={TMP}/remotesql.conf"}
                                                                 << QByteArray() << 0 << "^two\\r\\n2\\r\\n$" << none;
    QTest::newRow("the command line over remotesql.conf") << QStringList{"exec", "--format", "json", "select 3 as three"}
                                                          << QStringList{"REMOTESQL_CONFIG={TMP}/remotesql.conf"}
                                                          << QByteArray() << 0 << "\"three\"" << none;
    // The host in the file is the server and would answer. The failure is thus the proof that the
    // host from the environment was used instead.
    QTest::newRow("the environment over remotesql.conf")
            << QStringList{"exec", "select 4"} << QStringList{"REMOTESQL_CONFIG={TMP}/remotesql.conf", "REMOTESQL_HOST={NOBODY}"}
            << QByteArray() << 1 << none << "cannot be reached";
    QTest::newRow("a bad format in remotesql.conf") << QStringList{"exec", "{B}", "select 1"}
                                                    << QStringList{"REMOTESQL_CONFIG={TMP}/bad-format.conf"} << QByteArray() << 2
                                                    << none << "bad-format.conf: format: table, csv, tsv, json or ndjson, not 'xml'";
    QTest::newRow("a bad port in remotesql.conf") << QStringList{"exec", "{B}", "select 1"}
                                                  << QStringList{"REMOTESQL_CONFIG={TMP}/bad-port.conf"} << QByteArray() << 2
                                                  << none << "bad-port.conf: port: not a port number: '0'";
    // Misspelt settings are reported on standard error, but the statement still runs and the exit
    // status stays 0. A value that is recognised but invalid ends with 2, as in the two rows
    // above.
    QTest::newRow("misspelt settings in remotesql.conf are named")
            << QStringList{"exec", "-t", "{B}", "select 5"} << QStringList{"REMOTESQL_CONFIG={TMP}/typo.conf"} << QByteArray() << 0
            << "^5\\n$" << "unknown setting 'hots' in \\[exec\\][\\s\\S]*section \\[exce\\] is not read";
    QTest::newRow("a remotesql.conf past 64 KiB") << QStringList{"exec", "{B}", "select 1"}
                                                 << QStringList{"REMOTESQL_CONFIG={TMP}/huge.conf"} << QByteArray() << 2
                                                 << none << "huge.conf is larger than 65536 bytes";
    QTest::newRow("a remotesql:// address") << QStringList{"exec", "-t", "remotesql://{B}:{PORT}/", "select 6"} << noEnv
                                            << QByteArray() << 0 << "^6\\n$" << none;
    QTest::newRow("a remotesql:// address without exec") << QStringList{"-t", "remotesql://{B}", "select 13"} << noEnv
                                                         << QByteArray() << 0 << "^13\\n$" << none;
    QTest::newRow("no host at all") << QStringList{"exec"} << noEnv << QByteArray() << 2 << none << "HOST is needed";
    // The same arguments succeed when REMOTESQL_HOST is set. Without a host from anywhere, the
    // single argument is read as the host and refused as one.
    QTest::newRow("a statement where the host goes") << QStringList{"exec", "select 8"} << noEnv << QByteArray() << 2 << none
                                                     << "'select 8' is no host";
    QTest::newRow("bad port in the environment") << QStringList{"exec", "{B}", "select 1"} << QStringList{"REMOTESQL_PORT=abc"}
                                                 << QByteArray() << 2 << none << "REMOTESQL_PORT: not a port number: 'abc'";
    // The setting is in milliseconds and the message in whole seconds, so 700 is shown as 1
    // second, in the singular.
    QTest::newRow("time-out from the environment, in English")
            << QStringList{"exec", "{SILENT}", "select 1"} << QStringList{"REMOTESQL_TIMEOUT=700"} << QByteArray() << 1 << none
            << "No answer from the other machine after 1 second\\.";
    QTest::newRow("time-out in Traditional Chinese")
            << QStringList{"exec", "{SILENT}", "select 1"} << QStringList{"REMOTESQL_TIMEOUT=700", "LANG=zh_TW.UTF-8"}
            << QByteArray() << 1 << none << "接收端經過 1 秒仍無回應\\.";
    // The channel's texts.
    QTest::newRow("rows affected in English") << QStringList{"exec", "{B}", "update orders set Freight = Freight where OrderNo = 1003"}
                                              << noEnv << QByteArray() << 0 << "^SQL done: 1 row affected\\.\\n$" << none;
    // Setting Freight to itself leaves the data as it was, yet SQLite counts each row that the
    // where matches as changed. These updates can therefore be repeated by any row without
    // upsetting the counts of 1 and 3.
    QTest::newRow("rows affected, plural") << QStringList{"exec", "{B}", "update orders set Freight = Freight where OrderNo < 1006"}
                                           << noEnv << QByteArray() << 0 << "^SQL done: 3 rows affected\\.\\n$" << none;
    QTest::newRow("rows affected in Traditional Chinese")
            << QStringList{"exec", "{B}", "update orders set Freight = Freight where OrderNo = 1003"} << QStringList{"LANG=zh_TW.UTF-8"}
            << QByteArray() << 0 << "^SQL 執行完成\\. 共有 1 筆資料受影響\\.\\n$" << none;
    QTest::newRow("rows affected under another locale: English")
            << QStringList{"exec", "{B}", "update orders set Freight = Freight where OrderNo = 1003"} << QStringList{"LANG=de_DE.UTF-8"}
            << QByteArray() << 0 << "^SQL done: 1 row affected\\.\\n$" << none;
    QTest::newRow("unreachable in English") << QStringList{"exec", "{NOBODY}", "select 1"} << noEnv << QByteArray() << 1 << none
                                            << "^remotesql: \\S+ port [0-9]+ cannot be reached: Connection refused\\n$";
    // LANG is still C.UTF-8 here, so this also shows that LC_MESSAGES outranks it. The system's
    // own reason, Connection refused, is expected untranslated inside the Chinese sentence.
    QTest::newRow("unreachable in Traditional Chinese") << QStringList{"exec", "{NOBODY}", "select 1"}
                                                        << QStringList{"LC_MESSAGES=zh_TW.UTF-8"} << QByteArray() << 1 << none
                                                        << "^remotesql: 無法連到 \\S+ 的埠 [0-9]+: Connection refused\\n$";
    // The statement is short and its result is what passes the limit, so the far end refuses it
    // and the status is 3. A statement that is itself too long is refused on this side with 1, as
    // statementSizes() checks.
    QTest::newRow("the far end's size text: exit 3") << QStringList{"exec", "{B}", "select randomblob(300000) as b"} << noEnv
                                                     << QByteArray() << 3 << none << "^The data is larger than 204800 bytes\\.\\n$";
    QTest::newRow("the far end's size text in Traditional Chinese")
            << QStringList{"exec", "{B}", "select randomblob(300000) as b"} << QStringList{"LANG=zh_TW.UTF-8"} << QByteArray() << 3
            << none << "^傳送之資料大小超過 204800 bytes\\n$";
    QTest::newRow("a database's own text passes through") << QStringList{"exec", "{B}", "selec 1"} << noEnv << QByteArray() << 3
                                                          << none << "syntax error";
    // Under it, where SQLite says it failed, as psql shows it.
    QTest::newRow("the place an SQLite error names") << QStringList{"exec", "{B}", "select OrderNo, nosuch from orders"} << noEnv
                                                     << QByteArray() << 3 << none
                                                     << "^no such column: nosuch\\nLINE 1: select OrderNo, nosuch from orders\\n {24}\\^\\n$";
    // The far end sends the place with the text: also where the text alone could name two.
    QTest::newRow("the place the far end sends") << QStringList{"exec", "{B}", "select nosuch, nosuch from orders"} << noEnv
                                                 << QByteArray() << 3 << none
                                                 << "^no such column: nosuch\\nLINE 1: select nosuch, nosuch from orders\\n {15}\\^\\n$";
    QTest::newRow("the place on a later line, past wide characters")
            << QStringList{"exec", "{B}", "select '中文' as a,\n  nosuch(2) from orders"} << noEnv << QByteArray() << 3 << none
            << "^no such function: nosuch\\nLINE 2:   nosuch\\(2\\) from orders\\n {10}\\^\\n$";
    // Formats.
    QTest::newRow("json rows affected") << QStringList{"exec", "--format", "json", "{B}", "update orders set Freight = Freight where OrderNo = 1003"}
                                        << noEnv << QByteArray() << 0 << "^\\{\"rows_affected\":1\\}\\n$" << none;
    // No order number is below zero, so the delete removes nothing and the count of 0 is still
    // written as an object.
    QTest::newRow("ndjson rows affected") << QStringList{"exec", "--format", "ndjson", "{B}", "delete from orders where OrderNo < 0"}
                                          << noEnv << QByteArray() << 0 << "^\\{\"rows_affected\":0\\}\\n$" << none;
    QTest::newRow("ndjson rows") << QStringList{"exec", "--format", "ndjson", "{B}", "select 1 as a, 'x' as b union all select 2, null"}
                                 << noEnv << QByteArray() << 0 << "^\\[1,\"x\"\\]\\n\\[2,null\\]\\n$" << none;
    // A null and an empty text have to stay apart: the null becomes the given word and the empty
    // text a pair of quotes.
    QTest::newRow("--null in csv") << QStringList{"exec", "--format", "csv", "--null", "NULL!", "{B}", "select null as a, '' as b"}
                                   << noEnv << QByteArray() << 0 << "^a,b\\r\\nNULL!,\"\"\\r\\n$" << none;
    // The "-" after --null is the option's value and must not be read as the sign for a script on
    // standard input.
    QTest::newRow("--null in tsv") << QStringList{"exec", "--format", "tsv", "--null", "-", "{B}", "select null as a, 'b' as b"}
                                   << noEnv << QByteArray() << 0 << "^a\\tb\\n-\\tb\\n$" << none;
    QTest::newRow("--null in a table") << QStringList{"exec", "-t", "--null", "∅", "{B}", "select null as a"} << noEnv << QByteArray()
                                       << 0 << "^∅\\n$" << none;
    QTest::newRow("expanded") << QStringList{"exec", "-x", "{B}", "select 1 as id, 'ab' as name"} << noEnv << QByteArray() << 0
                              << "^-\\[ RECORD 1 \\]-*\\nid   \\| 1\\nname \\| ab\\n\\(1 row\\)\\n$" << none;
    // The first value holds a real line break and is shown with an arrow. The second holds a
    // backslash followed by the letter n and comes out unchanged with its single backslash, so a
    // reader can tell the two apart.
    QTest::newRow("line break apart from a backslash-n") << QStringList{"exec", "-t", "{B}", "select 'a' || char(10) || 'b' as x, 'a\\nb' as y"}
                                                         << noEnv << QByteArray() << 0 << "^a↵b \\| a\\\\nb\\n$" << none;
    // The value without milliseconds must not gain any, and the year 0999 must keep its leading
    // zero. The delete empties the table first, so earlier contents cannot add lines.
    QTest::newRow("date-times, with and without milliseconds")
            << QStringList{"exec", "--format", "csv", "-t", "{B}", "-"} << noEnv
            << QByteArray("create table if not exists stamps(d DATETIME); delete from stamps;\n"
                          "insert into stamps values ('2020-01-02 03:04:05.678'), ('0999-12-31 23:59:59');\n"
                          "select d from stamps order by d;")
            << 0 << "\\n0999-12-31 23:59:59\\r\\n2020-01-02 03:04:05\\.678\\r\\n$" << none;
    // The time goes to standard error, which leaves standard output exactly as it would be without
    // the option.
    QTest::newRow("timing") << QStringList{"exec", "--timing", "-t", "{B}", "select 1"} << noEnv << QByteArray() << 0 << "^1\\n$"
                            << "^Time: [0-9]+\\.[0-9]{3} ms\\n$";
    // Scripts.
    QTest::newRow("script from a file") << QStringList{"exec", "{B}", "-f", "{FILE}"} << noEnv << QByteArray() << 0
                                        << "one[\\s\\S]*two[\\s\\S]*three_x[\\s\\S]*a;b" << none;
    const QByteArray failing("select 1 as first;\nselect 2 as second;\n\n  selec 3;\nselect 4 as fourth;\n");
    // The leading (?!…) rejects any output that contains "fourth", which shows that nothing ran
    // after the failure. Two statements had finished before it, hence the 2 in the message.
    QTest::newRow("script stops at its third statement") << QStringList{"exec", "{B}", "-"} << noEnv << failing << 3
                                                         << "^(?![\\s\\S]*fourth)[\\s\\S]*first[\\s\\S]*second" << "^standard input:4: .*syntax error[\\s\\S]*"
                                                            "stopped at standard input:4; the 2 statement\\(s\\) before it stay done "
                                                            "\\(each statement is its own transaction\\)";
    QTest::newRow("script goes on with --continue") << QStringList{"exec", "--continue", "{B}", "-"} << noEnv << failing << 3
                                                    << "first[\\s\\S]*second[\\s\\S]*fourth"
                                                    << "^standard input:4: .*syntax error[^\\n]*\\nLINE 1: selec 3\\n {8}\\^\\n$";
    QTest::newRow("standard input that is no terminal is a script") << QStringList{"exec", "-t", "{B}"} << noEnv
                                                                    << QByteArray("select 1;\nselect 2;") << 0 << "^1\\n2\\n$" << none;
    QTest::newRow("an empty statement with a script on standard input") << QStringList{"exec", "-t", "{B}", ""} << noEnv
                                                                        << QByteArray("select 7;") << 0 << "^7\\n$" << none;
    QTest::newRow("a script file that is not there") << QStringList{"exec", "{B}", "-f", "/nonexistent/x.sql"} << noEnv << QByteArray()
                                                     << 1 << none << "cannot read /nonexistent/x.sql";
}

void tst_Cli::exec()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, env);
    QFETCH(QByteArray, input);
    QFETCH(int, status);
    QFETCH(QString, out);
    QFETCH(QString, err);
    const Run r = run(args, env, input);
    // The status goes in first and the two outputs together in one call. Text that already
    // replaced a marker is not scanned again in that call, so a percent sign printed by the client
    // cannot be taken for a marker.
    QVERIFY2(r.status == status, qPrintable(QStringLiteral("status %1\nout: %2\nerr: %3").arg(r.status).arg(r.out, r.err)));
    QVERIFY2(QRegularExpression(out).match(r.out).hasMatch(), qPrintable(r.out));
    QVERIFY2(QRegularExpression(err).match(r.err).hasMatch(), qPrintable(r.err));
}

// How a statement reaches exec: as an argument, in a file, through a pipe written at once, or
// through a pipe written in pieces with pauses between them (a writer that is slower than the
// reader). Whatever the way and the size, the statement runs whole or is refused before
// anything is sent.
void tst_Cli::statementSizes_data()
{
    QTest::addColumn<QString>("way");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("update"); // an update whose `where` lies at the end of the text
    const QStringList ways{"argument", "file", "pipe", "slow pipe"};
    // The sizes lie just below, at and just above 65536 and 204800, with 4095 and 200000 as
    // ordinary cases. Arguments drop out from 200000 on, since 128 * 1024 is 131072, which leaves
    // 25 rows from this loop.
    for (const int size : {4095, 65535, 65536, 65537, 200000, 204800, 204801}) {
        for (const QString &way : ways) {
            // The kernel takes no single argument over 128 KiB.
            if (way == QLatin1String("argument") && size >= 128 * 1024)
                continue;
            QTest::addRow("%s, %d bytes", qPrintable(way), size) << way << size << false;
        }
    }
    // The tail with the where is 27 bytes long, so it starts at byte 69973. SQLite lets an
    // unclosed block comment run to the end of the text, so a statement cut at 65536 would still
    // be valid, but without its where, and would change every order. The expected count of one row
    // rules that out.
    for (const QString &way : ways)
        QTest::addRow("%s, an update whose where is past 65536 bytes", qPrintable(way)) << way << 70000 << true;
}

void tst_Cli::statementSizes()
{
    QFETCH(QString, way);
    QFETCH(int, size);
    QFETCH(bool, update);
    // A tag that names this row in the serving log, whatever the statement's length.
    static int rowNumber = 0;
    // (Inside the text, where no splitter or log trims it.)
    const QByteArray tag = QByteArray("row") + QByteArray::number(++rowNumber) + ":";
    // The colon after the number keeps the tags distinct: "row1:" does not occur in "row12:". The
    // counter is static, so it goes on from row to row and no tag is used twice in the server's
    // log.
    QByteArray sql;
    if (update) {
        const QByteArray head = "update orders set Freight = Freight /*" + tag;
        const QByteArray tail = "*/ + 0 where OrderNo = 1003";
        sql = head + QByteArray(size - head.size() - tail.size(), 'x') + tail;
    } else {
        // The head without the tag is 15 bytes and the tail 7, which are the 22 taken off below.
        // The tag lies between the quotes and counts as letters, so a statement of 4095 bytes must
        // answer 4073 however many digits its number has.
        const QByteArray head = "select length('" + tag;
        const QByteArray tail = "') as n";
        sql = head + QByteArray(size - head.size() - tail.size(), 'a') + tail;
    }
    // The filler is worked out from the real lengths of head and tail, so the total must come out
    // exact. One byte off would move a row to the other side of the limit it is there to test.
    QCOMPARE(sql.size(), size);
    // What length() counts: everything between the quotes.
    const qsizetype letters = size - 22;

    // run() hands over its whole input in one write, which the slow pipe must not do, so this test
    // drives its own process with the same address, port and folder.
    QProcessEnvironment e = test::machineEnvironment(m_tmp.filePath(QStringLiteral("runA")));
    e.insert(QStringLiteral("REMOTESQL_BIND"), m_a.toString());
    e.insert(QStringLiteral("REMOTESQL_PORT"), QString::number(m_port));
    e.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    QStringList args{QStringLiteral("exec"), QStringLiteral("-t"), m_b.toString()};
    if (way == QLatin1String("argument")) {
        args << QString::fromUtf8(sql);
    } else if (way == QLatin1String("file")) {
        // The same file is used again by each row of this kind. Opening it truncated matters when
        // a shorter statement follows a longer one, or the old end would remain.
        const QString path = m_tmp.filePath(QStringLiteral("sized.sql"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(sql), qint64(sql.size()));
        f.close();
        args << QStringLiteral("-f") << path;
    } else {
        args << QStringLiteral("-");
    }
    QProcess p;
    p.setProcessEnvironment(e);
    p.start(test::programPath(QStringLiteral("cli/remotesql")), args);
    QVERIFY(p.waitForStarted());
    if (way == QLatin1String("pipe")) {
        p.write(sql);
    } else if (way == QLatin1String("slow pipe")) {
        // Pieces smaller than a pipe's buffer, each drained before the pause: the reader finds
        // the pipe empty many times before the text is whole.
        constexpr qsizetype Piece = 3000;
        for (qsizetype at = 0; at < sql.size(); at += Piece) {
            p.write(sql.mid(at, Piece));
            // write() only fills QProcess's own buffer. This loop pushes the piece into the pipe,
            // and the check of the state ends it if the client has already quit and will take no
            // more.
            while (p.bytesToWrite() > 0 && p.state() == QProcess::Running)
                p.waitForBytesWritten(1000);
            // A client may refuse a statement that is too long before it has read to the end.
            // Stopping here leaves the verdict to the checks of its status and message.
            if (p.state() != QProcess::Running)
                break;
            // The pauses are 20 ms for the first three pieces and for those near the end, and 1 ms
            // between, so both ends of the text meet a reader that waits, without making long rows
            // slow. For 204800 bytes there are 69 pieces, 6 with the long pause and 63 with the
            // short one, about 183 ms in all.
            QTest::qWait(at < 3 * Piece || at + 3 * Piece > sql.size() ? 20 : 1);
        }
    }
    // Also done for an argument or a file, which then see an empty standard input that has ended.
    // For the pipes it marks the end of the statement.
    p.closeWriteChannel();
    QVERIFY(p.waitForFinished(30000));
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    const QString err = QString::fromUtf8(p.readAllStandardError());
    const QString failure = QStringLiteral("status %1\nout: %2\nerr: %3").arg(p.exitCode()).arg(out.left(300), err.left(300));
    if (size > 204800) {
        QVERIFY2(p.exitCode() == 1, qPrintable(failure));
        QVERIFY2(err.contains(QStringLiteral("larger than 204800 bytes")), qPrintable(failure));
        // Nothing reached the far end: a statement sent after it is logged, and it is not.
        const Run marker = run({QStringLiteral("exec"), QStringLiteral("-t"), QStringLiteral("{B}"),
                                QStringLiteral("select 'after %1' as marker").arg(rowNumber)});
        // The marker has to succeed and show up in the log before the absence of the tag means
        // anything. The wait covers a log line that arrives later than the client's answer, and
        // since the marker was sent second, an earlier statement would have been logged by then.
        QCOMPARE(marker.status, 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->output().contains(QStringLiteral("after %1").arg(rowNumber)), 10000);
        QVERIFY2(!m_server->output().contains(QString::fromUtf8(tag)), qPrintable(m_server->output().right(500)));
        return;
    }
    // A statement of exactly 204800 bytes belongs here: the limit itself is allowed, and one byte
    // more is not.
    QVERIFY2(p.exitCode() == 0, qPrintable(failure));
    if (update)
        QVERIFY2(out == QLatin1String("SQL done: 1 row affected.\n"), qPrintable(failure));
    else
        QVERIFY2(out == QString::number(letters) + QLatin1Char('\n'), qPrintable(failure));
}

// The statement itself succeeds at the far end and only its rows cannot be written. The status
// must still be 1, so that a script does not take the missing output for an empty result.
void tst_Cli::writeFailureIsReported()
{
    // A full device is no closed pipe: a word on standard error, exit 1.
    const Run r = run({QStringLiteral("exec"), QStringLiteral("{B}"), QStringLiteral("select * from orders")}, {}, {},
                      QStringLiteral("/dev/full"));
    QCOMPARE(r.status, 1);
    QVERIFY2(r.err.contains(QStringLiteral("cannot write standard output: No space left on device")), qPrintable(r.err));
}

void tst_Cli::projectTextsWithoutDisplay_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("text");
    QTest::newRow("--help") << "--help" << "--sendto";
    QTest::newRow("--version") << "--version" << "Project1 ";
}

void tst_Cli::projectTextsWithoutDisplay()
{
    QFETCH(QString, option);
    QFETCH(QString, text);
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    // No window system to be had.
    e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // With the xcb platform and no display, a Qt program that sets up its window system aborts. A
    // normal exit with 0 therefore shows that these options are answered before that point.
    e.remove(QStringLiteral("DISPLAY"));
    e.remove(QStringLiteral("WAYLAND_DISPLAY"));
    p.setProcessEnvironment(e);
    p.start(test::programPath(QStringLiteral("demo/Project1")), {option});
    QVERIFY(p.waitForFinished(20000));
    // Checked before the exit code, because the code has no meaning for a process that crashed.
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    QVERIFY(QString::fromUtf8(p.readAllStandardOutput()).contains(text));
}

namespace {
// Which of the files it watches have been opened since, by any process (inotify). A FIFO opened
// without O_NONBLOCK never gets that far: its open() waits for a writer, and the process does
// not end.
class OpenedFiles
{
public:
    // Non-blocking reads let opened() stop once the queue is empty, and close-on-exec keeps the
    // descriptor out of the clients started later. If this call fails, m_fd is -1, watch() returns
    // false and the test ends there.
    OpenedFiles() : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) { }
    ~OpenedFiles()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // The destructor closes the descriptor, so a copy would close it a second time.
    OpenedFiles(const OpenedFiles &) = delete;
    OpenedFiles &operator=(const OpenedFiles &) = delete;

    // The file must exist already, and only what happens after this call is seen. Setting the
    // watch does not open the file, so it leaves no event of its own.
    bool watch(const QString &path, const QString &name)
    {
        const int wd = ::inotify_add_watch(m_fd, QFile::encodeName(path).constData(), IN_OPEN | IN_ACCESS);
        if (wd < 0)
            return false;
        m_names[wd] = name;
        return true;
    }
    // Reading takes the events out of the kernel's queue. A second call reports only what has
    // happened since the first, although the method is const.
    QStringList opened() const
    {
        QStringList names;
        // The kernel writes whole inotify_event records into this buffer and they are read in
        // place, so it needs their alignment.
        alignas(inotify_event) char buffer[4096];
        ssize_t n;
        while ((n = ::read(m_fd, buffer, sizeof buffer)) > 0) {
            for (char *at = buffer; at < buffer + n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(at);
                // A file opened several times, or opened and then read, gives several events but
                // one name. An event without a known watch, such as the one for a full queue, is
                // passed over.
                if (const auto it = m_names.find(event->wd); it != m_names.end() && !names.contains(it->second))
                    names << it->second;
                // One read can return several records of different lengths. The next starts after
                // the fixed part and the len bytes that belong to this one.
                at += sizeof(inotify_event) + event->len;
            }
        }
        return names;
    }

private:
    int m_fd;
    std::map<int, QString> m_names;
};
} // namespace

// What each command reads or makes at start, seen from outside: the files it may read are
// FIFOs, which hold a blocking open() and are seen opened otherwise, and the folders it may make
// are missing. A command touches those it uses and no other: --version, help and keygen none;
// exec its key file only when it has one, and the runtime folder only when another process
// holds its machine's port (and so has to pass its answers on to it).
void tst_Cli::startTouchesOnlyWhatItUses_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("env");
    QTest::addColumn<QStringList>("fifos"); // the rest: missing files (the key file: none named)
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out"); // a pattern standard output must match
    QTest::addColumn<QStringList>("touched");

    // These names must match the table in the test function letter for letter. One that does not
    // match would quietly be set up as a missing file instead of a FIFO.
    const QStringList allFifos{"remotesql.conf", "channel.ini", "aliases.ini", "key file"};
    const QStringList noEnv, nothing;
    const QString version = QStringLiteral("^remotesql \\S+\\n$");
    QTest::newRow("--version") << QStringList{"--version"} << noEnv << allFifos << 0 << version << nothing;
    QTest::newRow("help") << QStringList{"help"} << noEnv << allFifos << 0 << "remotesql exec" << nothing;
    QTest::newRow("help exec") << QStringList{"help", "exec"} << noEnv << allFifos << 0 << "REMOTESQL_HOST" << nothing;
    QTest::newRow("exec --version") << QStringList{"exec", "--version"} << noEnv << allFifos << 0 << version << nothing;
    // 43 base64 characters and one '=' make 44, which stand for 32 bytes.
    QTest::newRow("keygen") << QStringList{"keygen"} << noEnv << allFifos << 0 << "^[A-Za-z0-9+/]{43}=\\n$" << nothing;
    QTest::newRow("exec holding its machine's port") << QStringList{"exec", "-t", "{B}", "select 1"} << noEnv
                                                     << QStringList{"aliases.ini"} << 0 << "^1\\n$" << nothing;
    // Status 2, not -1, shows that exec opened the FIFO without waiting for a writer and then
    // refused it. The watch shows that it was opened at all.
    QTest::newRow("exec with a key file") << QStringList{"exec", "-t", "{B}", "select 1"} << noEnv
                                          << QStringList{"aliases.ini", "key file"} << 2 << "^$"
                                          << QStringList{"key file"};
    // {SILENT} is held by this test's own socket, so exec cannot take the port as its machine's
    // and makes the runtime folder. Nobody there passes an answer on, so it gives up after 300 ms
    // with status 1.
    QTest::newRow("exec where another process holds the port")
            << QStringList{"exec", "-t", "--timeout", "300", "{B}", "select 1"} << QStringList{"REMOTESQL_BIND={SILENT}"}
            << QStringList{"aliases.ini"} << 1 << "^$" << QStringList{"runtime folder"};
}

void tst_Cli::startTouchesOnlyWhatItUses()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, env);
    QFETCH(QStringList, fifos);
    QFETCH(int, status);
    QFETCH(QString, out);
    QFETCH(QStringList, touched);

    // Each row gets a new folder, so whatever is found in it afterwards was made by that row's
    // client.
    QTemporaryDir where;
    QVERIFY(where.isValid());
    const QString home = where.filePath(QStringLiteral("home"));
    const QString missing = where.filePath(QStringLiteral("missing"));
    const QString runtime = where.filePath(QStringLiteral("run"));
    const QStringList userFolders{where.filePath(QStringLiteral("config")), where.filePath(QStringLiteral("data")),
                                  where.filePath(QStringLiteral("state"))};
    QVERIFY(QDir().mkpath(home));
    QStringList environment = env;
    // run() applies these after the row's own pairs, so they win. The empty XDG_RUNTIME_DIR takes
    // that variable away and leaves the runtime folder named next to it. Home exists but is empty,
    // while the other folders are left missing, so both a new file and a new folder can be
    // noticed.
    environment << QStringLiteral("HOME=") + home << QStringLiteral("XDG_CONFIG_HOME=") + userFolders.at(0)
                << QStringLiteral("XDG_DATA_HOME=") + userFolders.at(1) << QStringLiteral("XDG_STATE_HOME=") + userFolders.at(2)
                << QStringLiteral("XDG_RUNTIME_DIR=") << QStringLiteral("REMOTESQL_RUNTIME_DIR=") + runtime;
    OpenedFiles opened;
    const std::pair<const char *, const char *> files[] = {{"remotesql.conf", "REMOTESQL_CONFIG"},
                                                           {"channel.ini", "REMOTESQL_SETTINGS"},
                                                           {"aliases.ini", "REMOTESQL_ALIASES"},
                                                           {"key file", "REMOTESQL_KEY_FILE"}};
    for (const auto &[name, variable] : files) {
        const QString file = QString::fromLatin1(name);
        const QString setting = QString::fromLatin1(variable) + QLatin1Char('=');
        // The watch is set directly after the FIFO is made and before the client starts, so no
        // opening can be missed. The file for "key file" is named key.file, but it is reported
        // under the name from the table.
        if (fifos.contains(file)) {
            const QString path = where.filePath(QString(file).replace(QLatin1Char(' '), QLatin1Char('.')));
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
            QVERIFY(opened.watch(path, file));
            environment << setting + path;
        } else {
            // For the key file the pair ends in '=', so run() removes the variable and none is
            // named. The others point into a folder that does not exist, so a client that created
            // one of them would have to make that folder too.
            environment << setting + (file == QLatin1String("key file") ? QString() : missing + QLatin1Char('/') + file);
        }
    }

    const Run r = run(args, environment);
    QVERIFY2(r.status == status, qPrintable(QStringLiteral("status %1\nout: %2\nerr: %3").arg(r.status).arg(r.out, r.err)));
    QVERIFY2(QRegularExpression(out).match(r.out).hasMatch(), qPrintable(r.out));
    // Asked after the client has ended, when its openings are already queued. A client stuck in a
    // blocking open() has failed the status check above with -1.
    QStringList seen = opened.opened();
    if (QFileInfo::exists(runtime))
        seen << QStringLiteral("runtime folder");
    if (QFileInfo::exists(missing))
        seen << QStringLiteral("a missing file's folder");
    // The home folder is checked with hidden and system entries included, since a dot file, a
    // socket or a FIFO would otherwise leave it looking empty.
    if (std::any_of(userFolders.begin(), userFolders.end(), [](const QString &f) { return QFileInfo::exists(f); })
        || !QDir(home).isEmpty(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot))
        seen << QStringLiteral("user folders");
    // Names are collected in the order of events and then of the folder checks, so both lists are
    // sorted to compare what was touched and not when.
    seen.sort();
    touched.sort();
    QVERIFY2(seen == touched, qPrintable(QStringLiteral("touched: %1\nerr: %2").arg(seen.join(QLatin1String(", ")), r.err)));
}

// Gives the tests a QCoreApplication, enough for processes, sockets and timed waits, so they run
// without a window system.
QTEST_GUILESS_MAIN(tst_Cli)
#include "tst_cli.moc"
