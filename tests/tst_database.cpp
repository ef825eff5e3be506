// The database layer once per driver: SQLite in a temporary folder, PostgreSQL where the test
// script started a server.
#include "ClientDataSet.h"
#include "ResultSetReader.h"
#include "Database.h"
#include "SampleDatabase.h"
#include "TestDatabases.h"

#include <QDate>
#include <QDateTime>
#include <QSqlQuery>
#include <QFile>
#include <QSqlRecord>
#include <QSqlError>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QTest>
#include <QTime>

using namespace remotesql;

// Most tests name an alias, give the TDatabase a name and let a TQuery find it by that name. The
// driver-specific tests skip without a PostgreSQL server. Several tests append sections to the
// shared aliases file and leave them there, so a new section needs a name no other test uses.
class tst_Database : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    // Shares the two driver rows with readOnly, so both tests run once for each alias.
    void typedResultSet_data() { drivers(); }
    void typedResultSet();
    void postgresValuesKeepWhatTheServerWrote_data();
    void postgresValuesKeepWhatTheServerWrote();
    void statements_data();
    void statements();
    void sampleDatabase();
    void sampleLoadsIntoPostgres();
    void parameterMarkersPerAlias();
    void sqliteErrorOffset_data();
    void sqliteErrorOffset();
    void readOnly_data() { drivers(); }
    void readOnly();
    void passwordIsNeverShown();
    void unknownAlias();
    void aliasValuesKeptAsWritten_data();
    void aliasValuesKeptAsWritten();
    void readableAliasFileWithPasswordWarns();
    void misspeltAliasSettingIsNamedOnce();
    void missingSqliteFileIsNamed();

private:
    void drivers();
    // Opens the alias and creates the typed table afresh; nullptr with a skip when unavailable.
    std::unique_ptr<TDatabase> open(const QString &alias);

    // Lives from initTestCase to the end of the run, because the tests keep asking it for the
    // aliases file, the SQLite file and the data folder.
    std::unique_ptr<test::TestAliases> m_aliases;
};

namespace {
// An aliases file in `dir` holding `text`; its path, or nothing when it could not be written.
QString writeAliasesFile(const QTemporaryDir &dir, const QByteArray &text)
{
    // The fixed name means a second call with the same folder overwrites the first file, and the
    // misspelt-setting test matches this name in the warning.
    const QString path = dir.filePath(QStringLiteral("aliases.ini"));
    QFile file(path);
    // A short write counts as a failure. On success the QFile closes when the function returns, so
    // the text is on disk before a caller looks up an alias.
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        return QString();
    return path;
}
} // namespace

// Qt Test calls this once before the other tests, so the aliases exist by the time the first
// database opens.
void tst_Database::initTestCase()
{
    m_aliases = std::make_unique<test::TestAliases>();
}

void tst_Database::drivers()
{
    QTest::addColumn<QString>("alias");
    QTest::newRow("sqlite") << QStringLiteral("sqlitetest");
    QTest::newRow("postgres") << QStringLiteral("pgtest");
}

// Each call leaves the same three rows: 1 with a value in every column, 2 with NULL in all but the
// id, 3 with empty or zero values. The tests count on exactly these.
std::unique_ptr<TDatabase> tst_Database::open(const QString &alias)
{
    if (alias == QLatin1String("pgtest") && !test::postgresUnavailable().isEmpty())
        return nullptr;
    auto db = std::make_unique<TDatabase>();
    db->setAliasName(alias);
    // Queries reach this database by the name set here, for example db-sqlitetest, so callers hold
    // on to the returned object while they run them.
    db->setDatabaseName(QStringLiteral("db-") + alias);
    const Status s = db->Open();
    if (!s)
        qWarning() << s.errorString();
    if (!s)
        return nullptr;
    const bool pg = alias == QLatin1String("pgtest");
    QSqlQuery q(db->connection());
    // The table outlives a single test and some tests change its rows, so it is dropped and made
    // again each time.
    q.exec(QStringLiteral("DROP TABLE IF EXISTS typed"));
    // The same nine columns in each database's own type names: BYTEA against BLOB, TIMESTAMP
    // against DATETIME. The order has to match the positional INSERT below.
    const QString create = pg
            ? QStringLiteral("CREATE TABLE typed (id INTEGER PRIMARY KEY, f DOUBLE PRECISION, "
                             "d NUMERIC(12,2), t VARCHAR(40), b BYTEA, o BOOLEAN, da DATE, "
                             "ti TIME, dt TIMESTAMP)")
            : QStringLiteral("CREATE TABLE typed (id INTEGER PRIMARY KEY, f REAL, d DECIMAL(12,2), "
                             "t VARCHAR(40), b BLOB, o BOOLEAN, da DATE, ti TIME, dt DATETIME)");
    if (!q.exec(create))
        return nullptr;
    q.prepare(QStringLiteral("INSERT INTO typed VALUES (?,?,?,?,?,?,?,?,?)"));
    // Awkward values on purpose: a trailing zero in the decimal, non-ASCII text, a leap day, and
    // bytes given with their length because the first of them is 0.
    const QVariantList first{1, 2.5, QStringLiteral("1234.50"), QStringLiteral("臺北"),
                             QByteArray("\x00\xff", 2), true, QDate(2024, 2, 29),
                             QTime(13, 14, 15), QDateTime(QDate(2024, 3, 1), QTime(8, 0), Qt::UTC)};
    for (const QVariant &v : first)
        q.addBindValue(v);
    q.exec();
    // After exec() the binding starts over at the first marker, so the prepared INSERT serves all
    // three rows.
    q.addBindValue(2);
    // An invalid QVariant is bound as NULL; eight of them fill the columns after the id.
    for (int i = 0; i < 8; ++i)
        q.addBindValue(QVariant());
    q.exec();
    q.addBindValue(3);
    q.addBindValue(0.0);
    q.addBindValue(QStringLiteral("0"));
    // QString("") is empty but not null. A default-constructed QString would be bound as NULL and
    // make this row like the second.
    q.addBindValue(QString(""));
    q.addBindValue(QByteArray(""));
    q.addBindValue(false);
    q.addBindValue(QDate(1900, 1, 1));
    q.addBindValue(QTime(0, 0));
    q.addBindValue(QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::UTC));
    q.exec();
    return db;
}

void tst_Database::typedResultSet()
{
    QFETCH(QString, alias);
    std::unique_ptr<TDatabase> db = open(alias);
    if (!db && alias == QLatin1String("pgtest"))
        QSKIP(qPrintable(test::postgresUnavailable()));
    QVERIFY(db);

    // Declared after db and therefore destroyed before it: the query, provider and data set go
    // while the connection still exists.
    QObject owner;
    auto *query = new TQuery(&owner);
    query->DatabaseName = db->DatabaseName();
    // The list holds the lines of one statement. Without the ordering PostgreSQL promises no row
    // order, and the checks below go by row position.
    query->SQL = QStringList{QStringLiteral("select * from typed"), QStringLiteral("order by id")};
    auto *provider = new TDataSetProvider(&owner);
    provider->setObjectName(QStringLiteral("p"));
    provider->DataSet = query;
    auto *data = new TClientDataSet(&owner);
    // The name ties the chain together: the data set asks the provider whose object name is p, and
    // that one reads from the query.
    data->ProviderName = QStringLiteral("p");
    const Status s = data->Open();
    QVERIFY2(s.ok(), qPrintable(s.errorString()));

    const DataTable &t = data->table();
    // The decimal column is where the drivers part: PostgreSQL's NUMERIC arrives as Decimal,
    // SQLite's as Float.
    const QList<DataType> types{DataType::Integer, DataType::Float,
                                alias == QLatin1String("pgtest") ? DataType::Decimal : DataType::Float,
                                DataType::Text, DataType::Bytes, DataType::Boolean, DataType::Date,
                                DataType::Time, DataType::DateTime};
    QCOMPARE(t.columns.size(), types.size());
    for (qsizetype i = 0; i < types.size(); ++i)
        QCOMPARE(dataTypeName(t.columns[i].type), dataTypeName(types[i]));
    QCOMPARE(t.rows.size(), 3);
    const QVariantList &first = t.rows[0];
    QCOMPARE(first[0], QVariant(qint64(1)));
    QCOMPARE(first[1], QVariant(2.5));
    // As Decimal the value keeps its digits as text, trailing zero included; as Float it is the
    // number 1234.5.
    if (alias == QLatin1String("pgtest"))
        QCOMPARE(first[2], QVariant(QStringLiteral("1234.50")));
    else
        QCOMPARE(first[2], QVariant(1234.5));
    QCOMPARE(first[3], QVariant(QStringLiteral("臺北")));
    QCOMPARE(first[4], QVariant(QByteArray("\x00\xff", 2)));
    QCOMPARE(first[5], QVariant(true));
    QCOMPARE(first[6], QVariant(QDate(2024, 2, 29)));
    QCOMPARE(first[7], QVariant(QTime(13, 14, 15)));
    // Date and time are compared separately, which leaves the time zone a driver attaches to the
    // value out of the check.
    QCOMPARE(first[8].toDateTime().date(), QDate(2024, 3, 1));
    QCOMPARE(first[8].toDateTime().time(), QTime(8, 0));
    // Starts at 1, because the id is the one column with a value in the second row.
    for (qsizetype i = 1; i < types.size(); ++i)
        QVERIFY2(!t.rows[1][i].isValid(), "NULL did not stay NULL");
    QCOMPARE(t.rows[2][3], QVariant(QString(""))); // empty, not NULL
    // Validity is what tells an empty value from NULL here, so it gets a check of its own.
    QVERIFY(t.rows[2][3].isValid());
    QCOMPARE(t.rows[2][4], QVariant(QByteArray("")));
    QCOMPARE(t.rows[2][5], QVariant(false));

    // Through a packet and back, nothing changes.
    const Result<DataTable> back = decodePacket(encodePacket(t));
    QVERIFY(back.ok());
    QCOMPARE(back->rows, t.rows);
    QCOMPARE(back->columns, t.columns);
}

// Each expression is selected as a column of its own. The type travels as an int, which the test
// casts back to DataType.
void tst_Database::postgresValuesKeepWhatTheServerWrote_data()
{
    QTest::addColumn<QString>("expression");
    QTest::addColumn<int>("type");
    QTest::addColumn<QVariant>("value");
    const auto text = [](const char *s) { return QVariant(QString::fromUtf8(s)); };
    // The session's zone is Asia/Taipei (+08): an offset the machine's own zone would not give.
    QTest::newRow("timestamptz: offset and microseconds")
            << "timestamptz '2024-01-01 07:34:56.789012+00'" << int(DataType::Text)
            << text("2024-01-01 15:34:56.789012+08");
    // For a date this early the zone has a local mean time of +08:06 instead of +08, so 12:00 UTC
    // reads 20:06. The era has to survive as well.
    QTest::newRow("timestamptz BC") << "timestamptz '0044-03-15 12:00:00+00 BC'" << int(DataType::Text)
                                    << text("0044-03-15 20:06:00+08:06 BC");
    // A time with its own offset is not moved to the session's zone: +05:30 stays as given.
    QTest::newRow("timetz") << "timetz '07:34:56.789012+05:30'" << int(DataType::Text)
                            << text("07:34:56.789012+05:30");
    QTest::newRow("interval") << "interval '1 year 2 days 03:04:05.678901'" << int(DataType::Text)
                              << text("1 year 2 days 03:04:05.678901");
    // 32 significant digits, far more than a double can hold, so a detour through a floating-point
    // number would show.
    QTest::newRow("numeric: every digit")
            << "12345678901234567890.123456789012::numeric" << int(DataType::Decimal)
            << text("12345678901234567890.123456789012");
    // The same SQL type as the row above but another result type: NaN has no digits to keep as a
    // Decimal, so the column falls back to Text.
    QTest::newRow("numeric NaN") << "'NaN'::numeric" << int(DataType::Text) << text("NaN");
    // No zone and no more than milliseconds, so a QDateTime holds it in full; the expected value
    // reads it as UTC.
    QTest::newRow("timestamp without zone: an instant to the millisecond")
            << "timestamp '2024-01-01 07:34:56.789'" << int(DataType::DateTime)
            << QVariant(QDateTime(QDate(2024, 1, 1), QTime(7, 34, 56, 789), Qt::UTC));
    // With no value to go by, the column still gets the type its declared SQL type leads to.
    QTest::newRow("NULL stays NULL") << "null::timestamptz" << int(DataType::Text) << QVariant();
}

// Values whose meaning the driver's own types would change travel as the server wrote them,
// read whole and in pages alike.
void tst_Database::postgresValuesKeepWhatTheServerWrote()
{
    QFETCH(QString, expression);
    QFETCH(int, type);
    QFETCH(QVariant, value);
    if (!test::postgresUnavailable().isEmpty())
        QSKIP(qPrintable(test::postgresUnavailable()));
    std::unique_ptr<TDatabase> db = open(QStringLiteral("pgtest"));
    QVERIFY(db);
    // The zone belongs to the session, so it is set on the very connection the statements run on,
    // and again for each test row.
    QSqlQuery zone(db->connection());
    QVERIFY2(zone.exec(QStringLiteral("set time zone 'Asia/Taipei'")), qPrintable(zone.lastError().text()));

    // Two equal rows, so that a value after the first is checked too.
    const QString statement = QStringLiteral("select %1 as v from generate_series(1, 2)").arg(expression);
    for (const bool paged : {false, true}) {
        QSqlQuery q(db->connection());
        // Has to come before exec() to take effect. Results are then read front to back, once,
        // which is why the statement runs anew for each way of reading.
        q.setForwardOnly(true);
        QVERIFY2(q.exec(statement), qPrintable(q.lastError().text()));
        // Just a starting value; both branches replace it.
        Result<DataTable> read = DataTable();
        if (paged) {
            ResultPager pager(q);
            // The limit is far beyond two rows, so a single page must take the whole result and
            // leave the pager at its end.
            read = pager.next(1 << 20);
            QVERIFY(pager.atEnd());
        } else {
            read = readResultSet(q);
        }
        QVERIFY2(read.ok(), qPrintable(read.errorString()));
        const DataTable &t = read.value();
        QCOMPARE(dataTypeName(t.columns.at(0).type), dataTypeName(DataType(type)));
        QCOMPARE(t.rows.size(), 2);
        for (const QVariantList &row : t.rows) {
            // Compared first, so a NULL turned into an empty text fails here; for NULL there is no
            // value left to compare.
            QCOMPARE(row.at(0).isValid(), value.isValid());
            if (value.metaType().id() == QMetaType::QDateTime)
                QCOMPARE(row.at(0).toDateTime(), value.toDateTime());
            else if (value.isValid())
                QCOMPARE(row.at(0), value);
        }
        // Through a packet and back, nothing changes.
        const Result<DataTable> back = decodePacket(encodePacket(t));
        QVERIFY(back.ok());
        QCOMPARE(back->rows, t.rows);
    }
}

// The error column decides the path: when empty the statement must succeed with the given row
// count, otherwise its text must occur in the message.
void tst_Database::statements_data()
{
    QTest::addColumn<QString>("alias");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<qint64>("rows");      // affected rows, when it succeeds
    QTest::addColumn<QString>("error");    // part of the error text, when it fails

    // addRow puts the alias into the row's name, as in "sqlitetest: update", so a failure says
    // which driver it came from.
    for (const QString &alias : {QStringLiteral("sqlitetest"), QStringLiteral("pgtest")}) {
        const QByteArray a = alias.toUtf8();
        // open() inserts ids 1 to 3, so id < 3 matches two rows.
        QTest::addRow("%s: update", a.constData()) << alias << "update typed set t = 'x' where id < 3" << qint64(2) << "";
        QTest::addRow("%s: no rows", a.constData()) << alias << "delete from typed where id > 100" << qint64(0) << "";
        QTest::addRow("%s: syntax error", a.constData()) << alias << "updat typed set t = 1" << qint64(0) << "syntax error";
        // The drivers word this differently, but both name the table, so the name is what is
        // looked for.
        QTest::addRow("%s: missing table", a.constData()) << alias << "delete from nowhere" << qint64(0) << "nowhere";
        // Splits into two blank lines; the query must refuse them itself, with the same text for
        // both drivers.
        QTest::addRow("%s: empty", a.constData()) << alias << " \r\n " << qint64(0) << "No SQL statement available";
        // Markers are SQLite's by default; PostgreSQL gets the text as written.
        QTest::addRow("%s: parameter", a.constData()) << alias << "delete from typed where id = :num" << qint64(0)
                                                      << (alias == QLatin1String("pgtest") ? "syntax error" : "No value for parameter 'num'");
    }
}

void tst_Database::statements()
{
    QFETCH(QString, alias);
    QFETCH(QString, sql);
    QFETCH(qint64, rows);
    QFETCH(QString, error);
    // A fresh table for each test row, so an update made by one cannot alter the count another
    // expects.
    std::unique_ptr<TDatabase> db = open(alias);
    if (!db && alias == QLatin1String("pgtest"))
        QSKIP(qPrintable(test::postgresUnavailable()));
    QVERIFY(db);

    TQuery query;
    query.DatabaseName = db->DatabaseName();
    // Splitting at the line ends gives the query its SQL as a list of lines, as typedResultSet
    // does.
    query.SQL = sql.split(QStringLiteral("\r\n"));
    const Result<qint64> affected = query.ExecSQL();
    if (error.isEmpty()) {
        QVERIFY2(affected.ok(), qPrintable(affected.errorString()));
        QCOMPARE(affected.value(), rows);
    } else {
        QVERIFY(!affected.ok());
        QVERIFY2(affected.errorString().contains(error), qPrintable(affected.errorString()));
    }
}

// Checks the sample data three ways: through its alias, against a second copy made elsewhere, and
// for orders pointing at no customer.
void tst_Database::sampleDatabase()
{
    const QString path = m_aliases->dataHome() + QStringLiteral("/sample.sqlite");
    QVERIFY(ensureSampleDatabase(path).ok());
    QVERIFY(ensureSampleDatabase(path).ok()); // already there: left alone

    TDatabase db;
    db.setAliasName(QLatin1String(SampleAlias));
    db.setDatabaseName(QStringLiteral("sample"));
    const Status s = db.Open();
    QVERIFY2(s.ok(), qPrintable(s.errorString()));
    // The alias must lead into the test's own data folder, otherwise the test would be reading a
    // database of the user's.
    QVERIFY(db.alias()->databaseName.startsWith(m_aliases->dataHome()));
    QSqlQuery q(db.connection());
    // count(*) counts rows while count(ShipDate) leaves NULLs out, so a smaller second number
    // proves that some orders have no ship date.
    QVERIFY(q.exec(QStringLiteral("select count(*), count(ShipDate), sum(ItemsTotal) from orders")));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), SampleOrderCount);
    QVERIFY(q.value(1).toInt() < SampleOrderCount); // some orders not shipped: NULLs
    const double total = q.value(2).toDouble();
    // Generated deterministically: the same database in a second file.
    const QString other = m_aliases->dataHome() + QStringLiteral("/again.sqlite");
    QVERIFY(ensureSampleDatabase(other).ok());
    {
        // A connection of its own name beside the one TDatabase holds. The braces end `second` and
        // q2 before removeDatabase(), which wants no handle of the connection left in use.
        QSqlDatabase second = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("again"));
        second.setDatabaseName(other);
        QVERIFY(second.open());
        QSqlQuery q2(second);
        QVERIFY(q2.exec(QStringLiteral("select sum(ItemsTotal) from orders")));
        QVERIFY(q2.next());
        QCOMPARE(q2.value(0).toDouble(), total);
        // The left join keeps orders without a matching customer and fills the customer's columns
        // with NULL, so the count is that of the orphans.
        QVERIFY(q2.exec(QStringLiteral("select count(*) from orders o left join customer c on c.CustNo = o.CustNo where c.CustNo is null")));
        QVERIFY(q2.next());
        QCOMPARE(q2.value(0).toInt(), 0); // every order's customer exists
    }
    QSqlDatabase::removeDatabase(QStringLiteral("again"));
}

void tst_Database::sampleLoadsIntoPostgres()
{
    if (!test::postgresUnavailable().isEmpty())
        QSKIP(qPrintable(test::postgresUnavailable()));
    const QString path = m_aliases->dataHome() + QStringLiteral("/forpg.sqlite");
    // The script matches the SQLite database at this path, which is opened further down to compare
    // the two table by table.
    const Result<QString> script = samplePostgresScript(path);
    QVERIFY2(script.ok(), qPrintable(script.errorString()));
    TDatabase pg;
    pg.setAliasName(QStringLiteral("pgtest"));
    pg.setDatabaseName(QStringLiteral("samplepg"));
    QVERIFY(pg.Open().ok());
    QSqlQuery q(pg.connection());
    // A schema of its own, beside the other tests' tables.
    QVERIFY(q.exec(QStringLiteral("DROP SCHEMA IF EXISTS sample_load CASCADE")));
    QVERIFY(q.exec(QStringLiteral("CREATE SCHEMA sample_load")));
    // The script's unqualified table names then land in sample_load. The setting holds for this
    // connection, so everything below goes through pg.
    QVERIFY(q.exec(QStringLiteral("SET search_path TO sample_load")));
    // The whole script goes to the server in one call.
    QVERIFY2(q.exec(script.value()), qPrintable(q.lastError().text()));

    {
        QSqlDatabase lite = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("forpg"));
        lite.setDatabaseName(path);
        QVERIFY(lite.open());
        // Each statement must mean the same in both databases. round() takes the fraction off the
        // sum, which the two could print differently.
        for (const char *sql : {"select count(*) from customer", "select count(*) from employee",
                                "select count(*), count(ShipDate), round(sum(ItemsTotal)) from orders",
                                "select count(*), sum(Qty) from items",
                                "select Company from customer where CustNo = 1221"}) {
            QSqlQuery a(lite), b(pg.connection());
            QVERIFY(a.exec(QString::fromLatin1(sql)) && a.next());
            QVERIFY2(b.exec(QString::fromLatin1(sql)) && b.next(), sql);
            // The drivers return different types for the same column, so the values are compared
            // as text.
            for (int i = 0; i < a.record().count(); ++i)
                QCOMPARE(b.value(i).toString(), a.value(i).toString());
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("forpg"));
    QVERIFY(q.exec(QStringLiteral("DROP SCHEMA sample_load CASCADE")));
}

// Sends one statement through two aliases on the same SQLite file. The error tells who stopped it:
// the query's own marker check, or the driver once the text has passed through.
void tst_Database::parameterMarkersPerAlias()
{
    // parameters=off: ":v" reaches SQLite, which sees a parameter nobody binds, instead of
    // being refused as a marker.
    QFile ini(m_aliases->aliasesFile());
    // Append keeps the sections already there, sqlitetest among them, which is looked up below.
    QVERIFY(ini.open(QIODevice::Append));
    ini.write("\n[rawparams]\ndriver=QSQLITE\ndatabase=" + QFile::encodeName(m_aliases->sqliteFile())
              + "\nparameters=off\n[pgdefault]\ndriver=QPSQL\ndatabase=x\n[pgmarkers]\ndriver=QPSQL\ndatabase=x\nparameters=on\n");
    ini.close();
    // Off by default for PostgreSQL (casts and slices as written), on when asked for.
    QCOMPARE(findAlias(QStringLiteral("pgdefault"))->parameterMarkers, false);
    QCOMPARE(findAlias(QStringLiteral("pgmarkers"))->parameterMarkers, true);
    QCOMPARE(findAlias(QStringLiteral("sqlitetest"))->parameterMarkers, true);
    for (const auto &[alias, expected] : {std::pair{QStringLiteral("sqlitetest"), QStringLiteral("No value for parameter 'v'")},
                                          std::pair{QStringLiteral("rawparams"), QStringLiteral("Parameter count mismatch")}}) {
        TDatabase db;
        db.setAliasName(alias);
        db.setDatabaseName(alias);
        TQuery q;
        q.DatabaseName = alias;
        // The marker in the trailing comment is there to be passed over: the message expected with
        // markers on is about v.
        q.Text = QStringLiteral("select :v -- :w");
        const Result<bool> ran = q.Execute();
        QVERIFY(!ran.ok());
        QVERIFY2(ran.errorString().contains(expected), qPrintable(ran.errorString()));
    }
}

// Offsets count from the start of the statement. In the first row, "select * " takes 9 bytes, so
// the misspelt word begins at 9.
void tst_Database::sqliteErrorOffset_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("error");
    QTest::addColumn<qint64>("offset"); // UTF-8 bytes before the place; -1: none

    QTest::newRow("a syntax error") << "select * fro x" << "near \"fro\"" << qint64(9);
    // The line break counts as its two characters: 9 for the first line, 2 for the break and 2
    // blanks make 13.
    QTest::newRow("on a later line") << "select 1,\r\n  nosuch(2)" << "no such function: nosuch" << qint64(13);
    // Each of the two characters takes three bytes in UTF-8: 8 + 6 + 3 = 17. Counted in QChars the
    // place would be 13.
    QTest::newRow("after wide characters") << QStringLiteral("select '中文', nosuch(2)") << "no such function: nosuch"
                                           << qint64(17);
    QTest::newRow("no such column") << "select nosuch from (select 1 as a)" << "no such column: nosuch" << qint64(7);
    // A doubled colon goes to SQLite as one (parameter markers are on): it stops there.
    QTest::newRow("at a doubled colon") << "select 1 :: 2" << "unrecognized token" << qint64(9);
    // The smallest 64-bit integer has no positive counterpart. The statement is well formed and
    // fails during execution, so there is no place in the text to point to.
    QTest::newRow("while running: nowhere") << "select abs(-9223372036854775807 - 1)" << "integer overflow" << qint64(-1);
}

void tst_Database::sqliteErrorOffset()
{
    QFETCH(QString, sql);
    QFETCH(QString, error);
    QFETCH(qint64, offset);
    // Open() is not called: registering the name is enough, and Execute() opens the database when
    // it needs it.
    TDatabase db;
    db.setAliasName(QStringLiteral("sqlitetest"));
    db.setDatabaseName(QStringLiteral("offsets"));
    TQuery q;
    q.DatabaseName = QStringLiteral("offsets");
    q.Text = sql;
    const Result<bool> ran = q.Execute();
    QVERIFY(!ran.ok());
    QVERIFY2(ran.errorString().contains(error), qPrintable(ran.errorString()));
    // An absent offset becomes -1, the data table's mark for "none".
    QCOMPARE(q.ErrorOffset.value_or(-1), offset);
    // The next statement starts without it.
    q.Text = QStringLiteral("select 1");
    QVERIFY(q.Execute().ok());
    // An offset left behind from the failed statement would point into the wrong text.
    QVERIFY(!q.ErrorOffset);
}

// Prepares the table through a writable connection, then tries to change it through a read-only
// one. The server check comes first because this test does not go through open().
void tst_Database::readOnly()
{
    QFETCH(QString, alias);
    if (alias == QLatin1String("pgtest") && !test::postgresUnavailable().isEmpty())
        QSKIP(qPrintable(test::postgresUnavailable()));
    {
        // A table to read (and try to change), made through an ordinary connection.
        TDatabase rw;
        rw.setAliasName(alias);
        rw.setDatabaseName(QStringLiteral("rw"));
        QVERIFY(rw.Open().ok());
        QSqlQuery q(rw.connection());
        q.exec(QStringLiteral("DROP TABLE IF EXISTS ro_probe"));
        // Created anew with a single row, so the count at the end shows whether any of the refused
        // statements had an effect.
        QVERIFY(q.exec(QStringLiteral("CREATE TABLE ro_probe (a INTEGER)")));
        QVERIFY(q.exec(QStringLiteral("INSERT INTO ro_probe VALUES (1)")));
    }
    TDatabase db;
    db.setAliasName(alias);
    db.setDatabaseName(QStringLiteral("ro"));
    // Set before Open(), so the connection is read-only from its first statement.
    db.setReadOnly(true);
    QVERIFY(db.Open().ok());
    for (const char *sql : {"insert into ro_probe values (2)", "delete from ro_probe", "create table ro_other (a int)"}) {
        TQuery q;
        q.DatabaseName = QStringLiteral("ro");
        q.Text = QString::fromLatin1(sql);
        const Result<bool> ran = q.Execute();
        QVERIFY2(!ran.ok(), sql);
        // The drivers phrase the refusal differently; "read", as in readonly and read-only, is
        // common to both.
        QVERIFY2(ran.errorString().contains(QStringLiteral("read"), Qt::CaseInsensitive), qPrintable(ran.errorString()));
    }
    TQuery q;
    q.DatabaseName = QStringLiteral("ro");
    q.Text = QStringLiteral("select count(*) from ro_probe");
    QVERIFY(q.Execute().ok());
    QVERIFY(q.result().next());
    // Reading still works, and the one row shows that neither the insert nor the delete went
    // through.
    QCOMPARE(q.result().value(0).toInt(), 1);
}

void tst_Database::passwordIsNeverShown()
{
    QFile ini(m_aliases->aliasesFile());
    QVERIFY(ini.open(QIODevice::Append));
    // Port 1 on the local machine makes the connection fail without a server, and a failed
    // connection is when an error text might quote its settings.
    ini.write("\n[secret]\ndriver=QPSQL\nhost=127.0.0.1\nport=1\ndatabase=none\nuser=u\npassword=Hunter2-pw\n");
    ini.close();
    const Result<AliasConfig> alias = findAlias(QStringLiteral("secret"));
    QVERIFY(alias.ok());
    // Looking for just the beginning of the password also catches a text that shows it cut short.
    QVERIFY(!alias->describe().contains(QStringLiteral("Hunter2")));
    TDatabase db;
    db.setAliasName(QStringLiteral("secret"));
    const Status s = db.Open(); // nothing listens there
    QVERIFY(!s.ok());
    QVERIFY2(!s.errorString().contains(QStringLiteral("Hunter2")), qPrintable(s.errorString()));
}

void tst_Database::unknownAlias()
{
    TDatabase db;
    db.setAliasName(QStringLiteral("nosuchalias"));
    const Status s = db.Open();
    QVERIFY(!s.ok());
    // The exact text is compared: it names both the alias and the file searched, so a wrong file
    // can be told from a wrong name.
    QCOMPARE(s.errorString(), QStringLiteral("Unknown database alias: nosuchalias (not in %1)").arg(m_aliases->aliasesFile()));
}

// Each line goes into the file as it stands, next to the value that must come out. The characters
// chosen are ones an ini reader might take for a list, a comment or a second separator.
void tst_Database::aliasValuesKeptAsWritten_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("password");
    QTest::newRow("comma") << QByteArray("password=pa,ss") << "pa,ss";
    QTest::newRow("semicolon") << QByteArray("password=pa;ss") << "pa;ss";
    // The blanks around the equals sign are dropped, and the hash starts no comment.
    QTest::newRow("hash") << QByteArray("password = pa#ss") << "pa#ss";
    // The first equals sign separates name and value; the later ones belong to the password.
    QTest::newRow("equals") << QByteArray("password=a=b==") << "a=b==";
    // Quotes that do not enclose the whole value are ordinary characters.
    QTest::newRow("quotes inside") << QByteArray("password=it's \"x\"") << "it's \"x\"";
    // Enclosing quotes are removed and protect the blanks at both ends.
    QTest::newRow("blanks kept in quotes") << QByteArray("password=\"  sp ace  \"") << "  sp ace  ";
    QTest::newRow("escaped quote") << QByteArray("password=\"a\\\"b\"") << "a\"b";
    QTest::newRow("non-ASCII") << QByteArray("password=密碼ü") << QStringLiteral("密碼ü");
    // Two settings in one row: the test also checks the options when the line contains them.
    QTest::newRow("options with semicolons")
            << QByteArray("password=x\noptions=connect_timeout=3;application_name=x") << "x";
}

void tst_Database::aliasValuesKeptAsWritten()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, password);
    QTemporaryDir dir;
    // The file opens with a real comment line, so a semicolon is tried in both roles: starting a
    // comment here, part of a value in the rows.
    const QString file = writeAliasesFile(dir, "; awkward values\n[awk]\ndriver=QPSQL\n" + line + "\n");
    QVERIFY(!file.isEmpty());
    // Readable by its owner alone, so the warning about a password others can read does not come
    // into play.
    QVERIFY(QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    const QByteArray saved = qgetenv("REMOTESQL_ALIASES");
    qputenv("REMOTESQL_ALIASES", QFile::encodeName(file));
    const Result<AliasConfig> alias = findAlias(QStringLiteral("awk"));
    // Put back before the first check: a failing QVERIFY leaves the function at once, and later
    // tests would then look for aliases in a folder already deleted.
    qputenv("REMOTESQL_ALIASES", saved);
    QVERIFY2(alias.ok(), qPrintable(alias.errorString()));
    QCOMPARE(alias->password, password);
    if (line.contains("options"))
        QCOMPARE(alias->options, QStringLiteral("connect_timeout=3;application_name=x"));
}

// A setting the alias does not know (read-only for read_only) is named, not ignored in silence,
// and once: an alias is looked up for every statement.
void tst_Database::misspeltAliasSettingIsNamedOnce()
{
    QTemporaryDir dir;
    const QString file = writeAliasesFile(dir, "[typo]\ndriver=QSQLITE\ndatabase=x.sqlite\nread-only=yes\n");
    QVERIFY(!file.isEmpty());
    const QByteArray saved = qgetenv("REMOTESQL_ALIASES");
    qputenv("REMOTESQL_ALIASES", QFile::encodeName(file));
    // Announced before the lookup that causes it. It also works as a check, since Qt Test fails
    // the test when the expected message does not come.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
            "^alias typo in .*aliases.ini: unknown setting read-only is not read \\(known: .*read_only.*\\)$")));
    const Result<AliasConfig> first = findAlias(QStringLiteral("typo"));
    // From here on the same warning fails the test, so the second lookup has to be silent. Placed
    // earlier, it would catch the first warning as well.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("unknown setting")));
    const Result<AliasConfig> second = findAlias(QStringLiteral("typo"));
    qputenv("REMOTESQL_ALIASES", saved);
    QVERIFY2(first.ok(), qPrintable(first.errorString()));
    QVERIFY(second.ok());
    // The near miss is reported but not applied: the alias stays writable.
    QVERIFY(!first->readOnly);
}

void tst_Database::readableAliasFileWithPasswordWarns()
{
    QTemporaryDir dir;
    // The bad line is the fifth and stands in another section than the alias asked for, yet the
    // lookup of that alias must fail.
    const QString file = writeAliasesFile(dir, "[open]\ndriver=QPSQL\npassword=secret\n[badline]\nthis is not ini\n");
    QVERIFY(!file.isEmpty());
    QFile ini(file);
    // Lets group and others read the file, which the warning below depends on.
    QVERIFY(ini.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                               | QFileDevice::ReadOther));
    const QByteArray saved = qgetenv("REMOTESQL_ALIASES");
    qputenv("REMOTESQL_ALIASES", QFile::encodeName(file));
    // The file is refused as a whole for its bad line, naming the file and the line.
    const Result<AliasConfig> bad = findAlias(QStringLiteral("open"));
    QVERIFY(!bad.ok());
    QVERIFY2(bad.errorString().contains(file) && bad.errorString().contains(QStringLiteral("line 5")),
             qPrintable(bad.errorString()));
    // Rewriting the existing file empties it but keeps its permissions, so it is still readable by
    // others.
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write("[open]\ndriver=QPSQL\npassword=secret\n");
    ini.close();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("holds a password and is readable by others")));
    const Result<AliasConfig> open = findAlias(QStringLiteral("open"));
    qputenv("REMOTESQL_ALIASES", saved);
    // The permissions lead to a warning, not a refusal: the alias can be used.
    QVERIFY(open.ok());
}

// SQLite creates a missing file but not its folders, so a path through folders that do not exist
// makes the open fail.
void tst_Database::missingSqliteFileIsNamed()
{
    QTemporaryDir dir;
    const QString missing = dir.filePath(QStringLiteral("no/such/folder/x.sqlite"));
    const QString file = writeAliasesFile(dir, "[gone]\ndriver=QSQLITE\ndatabase=" + QFile::encodeName(missing) + "\n");
    QVERIFY(!file.isEmpty());
    const QByteArray saved = qgetenv("REMOTESQL_ALIASES");
    qputenv("REMOTESQL_ALIASES", QFile::encodeName(file));
    TDatabase db;
    db.setAliasName(QStringLiteral("gone"));
    const Status s = db.Open();
    // Restored after Open(), which is what looks the alias up, and before the checks that may end
    // the test.
    qputenv("REMOTESQL_ALIASES", saved);
    QVERIFY(!s.ok());
    QVERIFY2(s.errorString().contains(missing), qPrintable(s.errorString()));
}

QTEST_GUILESS_MAIN(tst_Database)
#include "tst_database.moc"
